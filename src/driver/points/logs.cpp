// Driver log records: one JSON record per call under "logs", project, level, table, device.
#include <ctime>
#include <string>

#include "driver/points/points.h"
#include "logger/logger.h"
#include "platform/local_time.h"
#include "utils/json/json.h"

namespace driver {
namespace {

// The host's local time as "2024-05-06 07:08:09".
std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  const std::tm tm = platform::ToLocalTime(now).tm;
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

void PointWriter::PublishLog(std::string_view level, const std::string& table,
                             const std::string& id, const utils::Any& msg) {
  std::string payload;
  utils::json::Writer w(payload);
  w.BeginObject();
  w.Key("message");
  w.Value(msg);
  w.Key("time");
  w.String(LocalTimeText());
  w.EndObject();
  // A message JSON cannot express is dropped without a word, as the callers expect.
  if (w.Err()) return;
  if (auto err = mq_->Publish(utils::Context::Background(),
                              {"logs", project_, std::string(level), table, id}, payload)) {
    logger::Warnf("driver log record not published: {}", *err);
  }
}

}  // namespace driver
