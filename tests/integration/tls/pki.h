// A private certificate authority made for one test run with the openssl command, and what
// it signed: a server certificate for localhost and 127.0.0.1, one for another name only, and
// a client certificate whose key is encrypted. A second authority signed none of them.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.h"

namespace testing_tls {

class TestPKI {
 public:
  // Throws std::runtime_error with openssl's output when a step fails.
  TestPKI();
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  std::string ca() const { return File("ca.crt"); }
  std::string otherCa() const { return File("other-ca.crt"); }
  std::string serverCert() const { return File("server.crt"); }
  std::string serverKey() const { return File("server.key"); }
  std::string misnamedCert() const { return File("misnamed.crt"); }  // for elsewhere.invalid
  std::string misnamedKey() const { return File("misnamed.key"); }
  std::string clientCert() const { return File("client.crt"); }
  std::string clientKey() const { return File("client-encrypted.key"); }
  static constexpr const char* kClientKeyPassword = "k3y-pa55-7f1c";

 private:
  void Run(const std::string& args) const;
  void Sign(const std::string& name, const std::string& subject, const std::string& ext) const;

  testing_support::TempDir dir_{"od-pki"};
};

}  // namespace testing_tls
