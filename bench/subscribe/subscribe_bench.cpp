// What a subscription's change report costs the client (DaServerClient's report path: judging
// the items, the failing and bad counts, the cache), by the number of items the client reads
// and the items a report carries. A backend of its own hands the reports in on this thread.
// Usage: subscribe_bench [reports=20000]
// Prints one Markdown row per client size and report size: the mean time per report.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/lib/da_server_client.h"

namespace {

namespace access = opcda::access;
using Steady = std::chrono::steady_clock;

// Reads nothing; keeps the subscription's callback for the bench to call.
class Pushed : public access::Access {
 public:
  explicit Pushed(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  struct Conn : access::Connection {
    explicit Conn(const std::vector<std::string>& ids) : ids(ids) {}
    utils::Status AddItems(const std::vector<std::string>&) override { return {}; }
    std::vector<std::string> ReadIds() override { return ids; }
    void ReadInto(const utils::Context&, access::ReadStates& out) override { out.clear(); }
    utils::Status Write(const std::string&, const utils::Any&) override { return {}; }
    utils::Status Subscribe(const access::SubscribeOptions& so) override {
      onChange = so.onChange;
      return {};
    }
    utils::Status Refresh() override { return {}; }
    bool IsConnected() override { return true; }
    void Close() override { onChange = nullptr; }
    std::vector<std::string> ids;
    access::ChangeCallback onChange;
  };
  utils::Result<std::shared_ptr<access::Connection>> Open(
      const utils::Context&, const std::string&, const std::vector<std::string>&,
      const std::vector<std::string>&) override {
    conn = std::make_shared<Conn>(ids_);
    return std::shared_ptr<access::Connection>(conn);
  }
  std::shared_ptr<Conn> conn;

 private:
  std::vector<std::string> ids_;
};

}  // namespace

int main(int argc, char** argv) {
  const long reports = argc > 1 ? std::max(1L, std::atol(argv[1])) : 20000;
  std::printf("| items read | items per report | per report |\n|---|---|---|\n");
  for (const std::size_t n : {1000u, 10000u, 50000u}) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back("Plant.Line.Item." + std::to_string(i));
    auto backend = std::make_shared<Pushed>(ids);
    opcda::lib::DaServerClientOptions opts;
    opts.readMode = opcda::lib::ReadMode::kSubscribe;
    opts.syncInterval = std::chrono::hours(1);  // no refresh during the run
    auto client = opcda::lib::NewDaServerClient(backend, "bench", "", "Bench.Server", ids, opts);
    if (auto err = client->Connect()) {
      std::fprintf(stderr, "connect: %s\n", err->Text().c_str());
      return 1;
    }
    for (const std::size_t k : {std::size_t{1}, n / 100}) {
      std::vector<access::ItemChange> changes(k);
      const auto t0 = Steady::now();
      for (long r = 0; r < reports; ++r) {
        for (std::size_t j = 0; j < k; ++j) {
          changes[j].position = (static_cast<std::size_t>(r) * k + j) % n;
          changes[j].state = access::ItemState{
              utils::Any(static_cast<double>(r)), access::kQualityGood, std::nullopt, {}};
        }
        backend->conn->onChange(changes);
      }
      const double us =
          std::chrono::duration<double, std::micro>(Steady::now() - t0).count() / reports;
      std::printf("| %zu | %zu | %.2f µs |\n", n, k, us);
    }
    client->Disconnect();
  }
  return 0;
}
