#include "status/server.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "platform/http_listener.h"
#include "status/figures.h"
#include "status/report.h"

namespace status {

utils::Result<std::pair<std::string, int>> ParseListen(const std::string& listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    return utils::Error(fmt::format("status listen address {:?} has no port", listen));
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string portText = listen.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return utils::Error(fmt::format("status listen address {:?} has no valid port", listen));
  }
  return std::make_pair(host.empty() ? std::string("0.0.0.0") : host, port);
}

namespace {
// Listeners running in the process; per-device detail is kept while there is one.
std::atomic<int>& Listeners() {
  static std::atomic<int> n{0};
  return n;
}
void ListenerUp() {
  // Only the step from 0 to 1 turns detail on, and only the step from 1 to 0 turns it off, so one
  // of two listeners can end without cutting off the other.
  if (Listeners().fetch_add(1) == 0) KeepDetail(true);
}
void ListenerDown() {
  if (Listeners().fetch_sub(1) == 1) KeepDetail(false);
}
}  // namespace

struct Server::Impl {
  // Limits of the listener: 128 connections, a whole request within 2 s.
  platform::HttpListener listener;
  std::shared_ptr<mq::MQ> broker;

  std::optional<mq::Stats> Broker() const {
    if (!broker) return std::nullopt;
    return broker->GetStats();
  }
};

Server::Server(const std::string& listen, std::shared_ptr<mq::MQ> broker,
               std::chrono::seconds deliveryLag)
    : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->broker = std::move(broker);
  auto parsed = ParseListen(listen);
  if (!parsed) {
    logger::Errorln(parsed.error().Text());
    return;
  }
  const auto& [host, port] = *parsed;
  using platform::HttpRequest;
  using platform::HttpResponse;
  auto& l = impl->listener;
  l.Handle("GET", "/healthz", [impl, deliveryLag](const HttpRequest&, HttpResponse& res) {
    const Health h = CheckHealth(Collect(false), utils::SteadyNowNs(), impl->Broker(), deliveryLag);
    res.status = h.ok ? 200 : 503;
    res.contentType = "application/json";
    res.body = HealthJson(h);
  });
  l.Handle("GET", "/metrics", [impl](const HttpRequest&, HttpResponse& res) {
    res.contentType = "text/plain; version=0.0.4; charset=utf-8";
    res.body = Exposition(Collect(false), impl->Broker());
  });
  l.Handle("GET", "/status", [](const HttpRequest&, HttpResponse& res) {
    res.contentType = "text/html; charset=utf-8";
    res.body = StatusPage();
  });
  l.Handle("GET", "/status.json", [impl](const HttpRequest&, HttpResponse& res) {
    res.headers.emplace_back("Cache-Control", "no-store");
    res.contentType = "application/json";
    res.body = StatusJson(Collect(true), impl->Broker(), utils::SteadyNowNs());
  });
  l.Handle("GET", "/", [](const HttpRequest&, HttpResponse& res) { res.Redirect("/status"); });

  auto bound = impl->listener.Bind(host, port);
  if (!bound.ok()) {
    logger::Errorln(fmt::format("listen tcp {}: {}", listen, bound.error().Text()));
    return;
  }
  ListenerUp();
  const auto failed = impl->listener.Serve([impl] {
    logger::Errorln(fmt::format("status server on port {} ended", impl->listener.Port()));
  });
  if (failed) {
    logger::Errorln(fmt::format("status server cannot start: {}", failed->Text()));
    ListenerDown();
  }
}

void Server::Stop() {
  if (!impl_->listener.Serving()) return;
  impl_->listener.Stop();
  ListenerDown();
}

// The handlers hold a raw pointer to the Impl, so serving has to end before impl_ is destroyed.
Server::~Server() { Stop(); }

int Server::Port() const { return impl_->listener.Port(); }

}  // namespace status
