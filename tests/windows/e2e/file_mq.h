// A broker client that writes each message to a file: the outbox (with its disk store) in
// front of a sink that appends "<acceptedMs> <topic> <payload>" lines, each confirmed once
// written. Held, it never takes a message off the outbox, so everything published waits in the
// store for the next run.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "conn/mq/mq.h"
#include "conn/mq/outbox.h"

namespace e2e {

class FileMQ final : public mq::MQ, private mq::Sink {
 public:
  static utils::Result<std::shared_ptr<FileMQ>> Open(const std::filesystem::path& file,
                                                     mq::OutboxOptions opts, bool hold);
  ~FileMQ() override;

  void Callback(std::shared_ptr<mq::Callback>) override {}
  utils::Status Consume(const utils::Context&, const std::vector<std::string>&, int,
                        mq::Handler) override;
  utils::Status Publish(const utils::Context& ctx, const std::vector<std::string>& topic,
                        std::string_view payload) override;
  utils::Status UnSubscription(const utils::Context&, const std::vector<std::string>&) override;
  mq::Stats GetStats() const override;
  bool Flush(std::chrono::milliseconds timeout) override;

  // Stops the outbox; what it holds stays in the store. Idempotent.
  void Close();

 private:
  FileMQ() = default;
  Result Send(const mq::Envelope& m) override;

  std::mutex mu_;
  std::ofstream out_;
  std::unique_ptr<mq::Outbox> outbox_;
};

}  // namespace e2e
