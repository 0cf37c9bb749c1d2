// platform-sim: stand-in driver-management service for the demo, tests and users.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "http.h"
#include "sim.h"

// Exits with 0 after the help text or a stop signal, 1 when either server cannot start, 2 for an
// unknown health name, and CLI11's own code for a bad command line.
int main(int argc, char** argv) {
  std::string grpcAddress = "127.0.0.1:9224";
  std::string httpAddress = "127.0.0.1:9225";
  std::string startFile;
  std::string health = "SERVING";
  platformsim::TLSOptions tls;

  CLI::App cli("platform-sim");
  // Called without a name, this removes CLI11's built-in help flag, so that --help can be the
  // plain flag below and print the endpoint list.
  cli.set_help_flag();
  bool help = false;
  cli.add_flag("--help", help, "show the help text");
  cli.add_option("--grpc", grpcAddress, "gRPC address HOST:PORT (port 0 picks one)");
  cli.add_option("--http", httpAddress, "HTTP address HOST:PORT (port 0 picks one)");
  cli.add_option("--start", startFile, "start configuration file");
  cli.add_option("--health", health, "initial health answer");
  cli.add_option("--tls-cert", tls.certFile, "serve gRPC over TLS with this PEM certificate");
  cli.add_option("--tls-key", tls.keyFile, "PEM private key of --tls-cert");
  cli.add_option("--tls-client-ca", tls.clientCAFile,
                 "ask for client certificates signed by these PEM authorities");
  cli.add_flag("--tls-require-client-cert", tls.requireClientCert,
               "refuse clients without a certificate (with --tls-client-ca)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (help) {
    std::cout << platformsim::HttpFront::Help();
    return 0;
  }

  // The numbers are those HealthSetting documents; ERROR has no number and makes the call itself
  // fail instead.
  platformsim::HealthSetting h;
  if (health == "ERROR") {
    h.fail = true;
  } else if (health == "UNKNOWN") {
    h.status = 0;
  } else if (health == "SERVING") {
    h.status = 1;
  } else if (health == "NOT_SERVING") {
    h.status = 2;
  } else if (health == "SERVICE_UNKNOWN") {
    h.status = 3;
  } else {
    std::cerr << "unknown --health " << health << "\n";
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so the servers' threads block these
  // signals too and sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  platformsim::Sim sim({grpcAddress, startFile}, tls);
  sim.SetHealth(h);
  if (auto err = sim.Start()) {
    std::cerr << err->Text() << "\n";
    return 1;
  }
  // Holds a reference to sim, so it is declared after it and destroyed before it on the early
  // return as well.
  platformsim::HttpFront http(sim);
  auto httpPort = http.Start(httpAddress);
  if (!httpPort) {
    std::cerr << httpPort.error().Text() << "\n";
    return 1;
  }
  const auto host = [](const std::string& a) { return a.substr(0, a.rfind(':')); };
  std::printf("platform-sim gRPC %s:%d\nplatform-sim HTTP %s:%d\n", host(grpcAddress).c_str(),
              sim.Port(), host(httpAddress).c_str(), *httpPort);
  // Output to a pipe is buffered; without the flush a parent process would not see the ports while
  // this one waits.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  http.Stop();
  sim.Stop();
  return 0;
}
