// A plain HTTP/1.1 client for tests: one request per connection (Connection: close), to a
// loopback port, within one time limit for connecting, sending and the whole answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field of that name (any case), or "".
  std::string Header(const std::string& name) const;
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : port_(port), timeout_(timeout) {}
  void Timeout(std::chrono::milliseconds t) { timeout_ = t; }

  // The answer; none when the connection failed, the time ran out or the answer was broken
  // (Error() says which).
  std::optional<HttpAnswer> Get(const std::string& target);
  std::optional<HttpAnswer> Post(const std::string& target, const std::string& body,
                                 const std::string& contentType);
  const std::string& Error() const { return error_; }

 private:
  std::optional<HttpAnswer> request(const std::string& head, const std::string& body);

  int port_;
  std::chrono::milliseconds timeout_;
  std::string error_;
};

}  // namespace testing_support
