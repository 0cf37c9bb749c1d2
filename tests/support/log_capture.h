// The process's log in memory for one test: JSON records from the given level up, from every
// thread, until the capture ends and the logger that was in place is the default again.
// Captures nest: the inner one puts back the outer one. With OD_KEEP_TEST_DIRS set, what was
// captured is written to a folder that is kept, named on standard error, for reading.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "support/files.h"
#include "support/wait.h"

namespace testing_support {

class LogCapture {
 public:
  using Json = nlohmann::json;

  explicit LogCapture(logger::LogLevel level = logger::DebugLevel) : saved_(logger::SaveDefault()) {
    logger::Config cfg;
    cfg.Level = level;
    cfg.Format = "json";
    logger::InitLogger(cfg, buffer_);
  }
  ~LogCapture() {
    logger::RestoreDefault(saved_);
    Keep();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record so far, one line each.
  std::string Text() const { return buffer_->Text(); }
  bool Contains(std::string_view text) const { return Text().find(text) != std::string::npos; }
  std::vector<Json> Records() const {
    std::vector<Json> out;
    const std::string text = Text();
    for (std::size_t from = 0; from < text.size();) {
      std::size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      auto j = Json::parse(text.begin() + static_cast<std::ptrdiff_t>(from),
                           text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
      from = end + 1;
    }
    return out;
  }
  // The records whose "msg" is msg.
  std::vector<Json> WithMsg(const std::string& msg) const {
    std::vector<Json> out;
    for (auto& r : Records()) {
      if (r.value("msg", "") == msg) out.push_back(std::move(r));
    }
    return out;
  }
  // The messages, of one level ("INFO") or of all.
  std::vector<std::string> Messages(const std::string& level = "") const {
    std::vector<std::string> out;
    for (const auto& r : Records()) {
      if (level.empty() || r.value("level", "") == level) out.push_back(r.value("msg", ""));
    }
    return out;
  }
  std::size_t Count(const std::string& msg) const { return WithMsg(msg).size(); }

  // Checks pred against the records every 10 ms until it holds; false when the time is up.
  bool WaitUntil(const std::function<bool(const std::vector<Json>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return PollUntil([&] { return pred(Records()); }, timeout, std::chrono::milliseconds(10));
  }
  // Until n records with this "msg" are there.
  bool WaitMsg(const std::string& msg, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitUntil(
        [&](const std::vector<Json>& rs) {
          std::size_t k = 0;
          for (const auto& r : rs) k += r.value("msg", "") == msg ? 1 : 0;
          return k >= n;
        },
        timeout);
  }
  // Until text shows anywhere in the records.
  bool WaitText(std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return PollUntil([&] { return Contains(text); }, timeout, std::chrono::milliseconds(10));
  }

 private:
  void Keep() const {
    if (std::getenv("OD_KEEP_TEST_DIRS") == nullptr) return;
    const std::string text = Text();
    if (text.empty()) return;
    try {
      const TempDir dir("od-log");
      WriteFile(dir / "log.json", text);
      std::fprintf(stderr, "log kept: %s\n", (dir / "log.json").string().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log not kept: %s\n", e.what());
    }
  }

  class Buffer final : public logger::RecordSink {
   public:
    void Write(std::string_view record) override {
      std::lock_guard lk(mu_);
      text_.append(record);
    }
    std::string Text() const {
      std::lock_guard lk(mu_);
      return text_;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };

  logger::SavedDefault saved_;
  std::shared_ptr<Buffer> buffer_ = std::make_shared<Buffer>();
};

}  // namespace testing_support
