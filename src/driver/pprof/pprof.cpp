#include "driver/pprof/pprof.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "logger/logger.h"
#include "platform/http_listener.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace driver {

namespace {

constexpr const char* kUnavailable = "not available on this platform";

[[maybe_unused]] std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Index() {
  return "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<p>/debug/pprof/</p>\n<ul>\n"
         "<li><a href=\"cmdline\">cmdline</a>: the command line of this process</li>\n"
         "<li><a href=\"threads\">threads</a>: the threads of this process</li>\n"
         "<li><a href=\"heap\">heap</a>: memory allocator and process memory statistics</li>\n"
         "<li><a href=\"profile\">profile</a>: CPU profile</li>\n"
         "<li><a href=\"symbol\">symbol</a>: symbol lookup</li>\n"
         "<li><a href=\"trace\">trace</a>: execution trace</li>\n"
         "</ul>\n</body></html>\n";
}

// Arguments separated by NUL bytes.
std::string Cmdline() {
#ifdef __linux__
  std::string s = ReadWhole("/proc/self/cmdline");
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
#else
  return std::string(kUnavailable) + "\n";
#endif
}

// One line per thread: id, name, state.
std::string Threads() {
#ifdef __linux__
  namespace fs = std::filesystem;
  std::vector<std::pair<long, std::string>> rows;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    const std::string tid = e.path().filename().string();
    std::string name = ReadWhole(e.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The state follows the parenthesised name in stat.
    std::string stat = ReadWhole(e.path().string() + "/stat");
    std::string state = "?";
    if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size()) {
      state = stat.substr(p + 2, 1);
    }
    rows.emplace_back(std::strtol(tid.c_str(), nullptr, 10), fmt::format("{} {}", name, state));
  }
  std::sort(rows.begin(), rows.end());
  std::string out = fmt::format("threads: {}\n", rows.size());
  for (const auto& [tid, rest] : rows) out += fmt::format("{} {}\n", tid, rest);
  return out;
#else
  return std::string(kUnavailable) + "\n";
#endif
}

std::string Heap() {
  std::string out;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 mi = mallinfo2();
  out += fmt::format(
      "# allocator\narena: {}\nordblks: {}\nhblks: {}\nhblkhd: {}\nuordblks: {}\n"
      "fordblks: {}\nkeepcost: {}\n",
      mi.arena, mi.ordblks, mi.hblks, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost);
#endif
#ifdef __linux__
  out += "# process\n";
  std::istringstream status(ReadWhole("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) {
      out += line + "\n";
    }
  }
#endif
  return out.empty() ? std::string(kUnavailable) + "\n" : out;
}

}  // namespace

struct ProfilingServer::Impl {
  platform::HttpListener listener{platform::HttpListener::Limits{4}};
};

ProfilingServer::ProfilingServer(const std::string& host, int port)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  auto& l = impl->listener;
  const std::string prefix = "/debug/pprof/";
  using platform::HttpRequest;
  using platform::HttpResponse;
  l.Handle("GET", "/debug/pprof",
           [](const HttpRequest&, HttpResponse& res) { res.Redirect("/debug/pprof/"); });
  l.Handle("GET", prefix, [](const HttpRequest&, HttpResponse& res) {
    res.contentType = "text/html; charset=utf-8";
    res.body = Index();
  });
  l.Handle("GET", prefix + "cmdline",
           [](const HttpRequest&, HttpResponse& res) { res.body = Cmdline(); });
  l.Handle("GET", prefix + "threads",
           [](const HttpRequest&, HttpResponse& res) { res.body = Threads(); });
  l.Handle("GET", prefix + "heap",
           [](const HttpRequest&, HttpResponse& res) { res.body = Heap(); });
  for (const char* name : {"profile", "symbol", "trace"}) {
    l.Handle("GET", prefix + name, [](const HttpRequest&, HttpResponse& res) {
      res.status = 501;
      res.body = std::string(kUnavailable) + "\n";
    });
  }
  l.Handle("GET", prefix + "*", [](const HttpRequest&, HttpResponse& res) {
    res.status = 404;
    res.body = "Unknown profile\n";
  });

  const std::string bindHost = host.empty() ? "0.0.0.0" : host;
  auto bound = impl->listener.Bind(bindHost, port);
  if (!bound.ok()) {
    logger::Errorln(fmt::format("listen tcp {}:{}: {}", host, port, bound.error().Text()));
    return;
  }
  const auto failed = impl->listener.Serve([impl] {
    logger::Errorln(fmt::format("profiling server on port {} ended", impl->listener.Port()));
  });
  if (failed) logger::Errorln(fmt::format("profiling server cannot start: {}", failed->Text()));
}

void ProfilingServer::Stop() { impl_->listener.Stop(); }

ProfilingServer::~ProfilingServer() { Stop(); }

int ProfilingServer::Port() const { return impl_->listener.Port(); }

}  // namespace driver
