#include "support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/wait.h"

namespace opcda::services::testing {

LogCapture::LogCapture(const TempDir& dir) : path_(dir.File("driver.log")) {
  logger::Config cfg;
  cfg.Level = logger::DebugLevel;
  cfg.Format = "json";
  cfg.Output = "file";
  cfg.OutputFile = path_;
  logger::InitLogger(cfg);
}

std::vector<Json> LogCapture::Records() const {
  std::ifstream in(path_);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<Json> LogCapture::WithMsg(const std::string& msg) const {
  std::vector<Json> out;
  for (auto& r : Records())
    if (r.value("msg", "") == msg) out.push_back(r);
  return out;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (auto& r : Records()) out.push_back(r.value("msg", ""));
  return out;
}

bool LogCapture::WaitUntil(const std::function<bool(const std::vector<Json>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  return testing_support::PollUntil([&] { return pred(Records()); }, timeout, 10ms);
}

bool LogCapture::WaitMsg(const std::string& msg, std::size_t n,
                         std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&](const std::vector<Json>& rs) {
        std::size_t k = 0;
        for (const auto& r : rs) k += r.value("msg", "") == msg ? 1 : 0;
        return k >= n;
      },
      timeout);
}

utils::Context RequestContext() {
  utils::Context c = utils::Context::Background();
  c = logger::NewProjectContext(c, "p1");
  c = logger::NewGroupContext(c, "g1");
  c = logger::NewServiceContext(c, "svc1");
  c = logger::NewModuleContext(c, "request");
  return c;
}

}  // namespace opcda::services::testing
