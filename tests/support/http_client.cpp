#include "support/http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "support/ports.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Status line, fields and body of a whole answer (Content-Length or up to the close).
std::optional<HttpAnswer> Parse(const std::string& raw, std::string& error) {
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
    error = "no answer";
    return std::nullopt;
  }
  HttpAnswer a;
  const auto sp = raw.find(' ');
  a.status = std::atoi(raw.c_str() + sp + 1);
  std::size_t at = raw.find("\r\n") + 2;
  while (at < headEnd) {
    const auto eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace_back(line.substr(0, colon), value);
    }
    at = eol + 2;
  }
  a.body = raw.substr(headEnd + 4);
  const std::string length = a.Header("Content-Length");
  if (!length.empty()) {
    const auto n = static_cast<std::size_t>(std::stoull(length));
    if (a.body.size() < n) {
      error = "answer cut short";
      return std::nullopt;
    }
    a.body.resize(n);
  }
  return a;
}

}  // namespace

std::string HttpAnswer::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (SameName(n, name)) return v;
  }
  return {};
}

std::optional<HttpAnswer> HttpClient::Get(const std::string& target) {
  return request("GET " + target + " HTTP/1.1\r\n", {});
}

std::optional<HttpAnswer> HttpClient::Post(const std::string& target, const std::string& body,
                                           const std::string& contentType) {
  return request("POST " + target + " HTTP/1.1\r\nContent-Type: " + contentType +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                 body);
}

std::optional<HttpAnswer> HttpClient::request(const std::string& head, const std::string& body) {
  error_.clear();
  const auto end = Clock::now() + timeout_;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return std::nullopt;
  }
  auto fail = [&](const std::string& why) -> std::optional<HttpAnswer> {
    error_ = why;
    ::close(fd);
    return std::nullopt;
  };
  sockaddr_in addr = LoopbackAddress(port_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    return fail(std::strerror(errno));
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, MsLeft(end)) != 1) return fail("connect timed out");
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return fail(std::strerror(err));

  const std::string out = head + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < out.size();) {
    p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, MsLeft(end)) != 1) return fail("send timed out");
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return fail(std::strerror(errno));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  for (;;) {
    p = {fd, POLLIN, 0};
    if (::poll(&p, 1, MsLeft(end)) != 1) return fail("read timed out");
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN) continue;
      if (!raw.empty()) break;  // a reset after the answer
      return fail(std::strerror(errno));
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Parse(raw, error_);
}

}  // namespace testing_support
