#include "file_mq.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "conn/mq/connection_stats.h"

namespace e2e {

utils::Result<std::shared_ptr<FileMQ>> FileMQ::Open(const std::filesystem::path& file,
                                                    mq::OutboxOptions opts, bool hold) {
  std::shared_ptr<FileMQ> c(new FileMQ);
  c->out_.open(file, std::ios::app | std::ios::binary);
  if (!c->out_) return utils::Error(fmt::format("cannot open {}", file.string()));
  opts.name = "FILE";
  auto outbox = mq::Outbox::Open(std::move(opts), *c);
  if (!outbox) return outbox.error();
  c->outbox_ = std::move(*outbox);
  if (!hold) c->outbox_->Resume();
  // The file is this program's broker: up while it is open, as a broker client reports.
  mq::ProcessConnectionStats().connected.Set(1);
  return c;
}

FileMQ::~FileMQ() { Close(); }

void FileMQ::Close() {
  if (outbox_) outbox_->Stop();
  mq::ProcessConnectionStats().connected.Set(0);
}

utils::Status FileMQ::Consume(const utils::Context&, const std::vector<std::string>&, int,
                              mq::Handler) {
  return utils::Error("the file sink has nothing to consume");
}

utils::Status FileMQ::Publish(const utils::Context&, const std::vector<std::string>& topic,
                              std::string_view payload) {
  return outbox_->Accept(fmt::format("{}", fmt::join(topic, "/")), {}, payload);
}

utils::Status FileMQ::UnSubscription(const utils::Context&, const std::vector<std::string>&) {
  return std::nullopt;
}

mq::Stats FileMQ::GetStats() const {
  mq::Stats s;
  s.outbox = outbox_->Stats();
  s.published = s.outbox.confirmed;
  s.buffered = s.outbox.accepted;
  s.dropped = s.outbox.dropped;
  return s;
}

bool FileMQ::Flush(std::chrono::milliseconds timeout) { return outbox_->Flush(timeout); }

mq::Sink::Result FileMQ::Send(const mq::Envelope& m) {
  {
    std::lock_guard lk(mu_);
    out_ << m.acceptedMs << ' ' << m.topic << ' ' << m.payload << '\n';
    out_.flush();
    if (!out_) return Result::Later;
  }
  outbox_->Confirm(m.seq);
  return Result::Handed;
}

}  // namespace e2e
