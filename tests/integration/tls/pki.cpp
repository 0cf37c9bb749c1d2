/*
 * Runs the openssl command line to fill a temporary directory with keys and certificates. The
 * constructor's order matters: Sign() needs the files of "ca", the encrypted client key is made
 * from the plain one, and the permissions come last so that they cover every file.
 */
#include "pki.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_tls {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEcKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestPKI::TestPKI() {
  for (const char* ca : {"ca", "other-ca"}) {
    Run(std::string("req -x509 ") + kEcKey + " -days 2 -subj /CN=od-test-" + ca + " -keyout " +
        File(std::string(ca) + ".key") + " -out " + File(std::string(ca) + ".crt"));
  }
  Sign("server", "/CN=localhost",
       "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  Sign("misnamed", "/CN=elsewhere.invalid",
       "subjectAltName=DNS:elsewhere.invalid\nextendedKeyUsage=serverAuth\n");
  Sign("client", "/CN=od-test-driver", "extendedKeyUsage=clientAuth\n");
  Run("pkey -in " + File("client.key") + " -aes256 -passout pass:" + kClientKeyPassword + " -out " +
      File("client-encrypted.key"));
  // The brokers drop to their own users: they must read the folder and the files.
  fs::permissions(dir_, fs::perms(0755));
  for (const auto& e : fs::directory_iterator(dir_)) fs::permissions(e.path(), fs::perms(0644));
}

TestPKI::~TestPKI() = default;

// The shell splits args, so a value in it must hold no spaces or special characters. Each run
// overwrites the log, so the exception carries the failing step's output alone.
void TestPKI::Run(const std::string& args) const {
  const std::string log = File("openssl.log");
  const std::string cmd = "openssl " + args + " >" + log + " 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    throw std::runtime_error("openssl " + args + " failed: " + testing_support::ReadFile(log));
  }
}

void TestPKI::Sign(const std::string& name, const std::string& subject,
                   const std::string& ext) const {
  // The temporary stream closes at the end of this statement, so the extensions are written out
  // before openssl reads them.
  std::ofstream(File(name + ".ext")) << "basicConstraints=CA:FALSE\n" << ext;
  Run(std::string("req ") + kEcKey + " -subj " + subject + " -keyout " + File(name + ".key") +
      " -out " + File(name + ".csr"));
  Run("x509 -req -days 2 -in " + File(name + ".csr") + " -CA " + ca() + " -CAkey " +
      File("ca.key") + " -CAcreateserial -extfile " + File(name + ".ext") + " -out " +
      File(name + ".crt"));
}

}  // namespace testing_tls
