#include "logger/rotating_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "platform/file.h"

namespace fs = std::filesystem;

namespace logger::detail {

namespace {

constexpr std::int64_t kMegabyte = std::int64_t{1024} * 1024;
constexpr std::string_view kGz = ".gz";
constexpr std::size_t kStampLen = 23;  // 2024-01-02T03-04-05.678

using platform::OpenAppend;
using platform::WriteAll;
void CloseFd(int fd) { platform::CloseFile(fd); }

// Pads with zeros on the left, so 7 at width 3 gives 007; a number wider than width is written in
// full.
void AppendNum(std::string& out, int v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) out.append(width - s.size(), '0');
  out += s;
}

std::string Stamp(SysClock::time_point t) {
  using namespace std::chrono;
  // Rounding down to whole milliseconds first leaves a fraction of 0 to 999, which fits the three
  // digits at the end.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  std::string s;
  AppendNum(s, static_cast<int>(ymd.year()), 4);
  s += '-';
  AppendNum(s, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
  s += '-';
  AppendNum(s, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
  s += 'T';
  AppendNum(s, static_cast<int>(hms.hours().count()), 2);
  s += '-';
  AppendNum(s, static_cast<int>(hms.minutes().count()), 2);
  s += '-';
  AppendNum(s, static_cast<int>(hms.seconds().count()), 2);
  s += '.';
  AppendNum(s, static_cast<int>(hms.subseconds().count()), 3);
  return s;
}

// Does not check bounds: the caller must know that s reaches pos + len. Signs and spaces are
// refused.
bool ParseNum(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  out = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<SysClock::time_point> ParseStamp(std::string_view s) {
  using namespace std::chrono;
  // The length is tested first, which keeps the fixed indexes here and in ParseNum within the
  // string.
  if (s.size() != kStampLen || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, se, ms;
  if (!ParseNum(s, 0, 4, y) || !ParseNum(s, 5, 2, mo) || !ParseNum(s, 8, 2, d) ||
      !ParseNum(s, 11, 2, h) || !ParseNum(s, 14, 2, mi) || !ParseNum(s, 17, 2, se) ||
      !ParseNum(s, 20, 3, ms)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 2023-02-29. A second of 60 passes and adds up to the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + milliseconds{ms};
  return time_point_cast<SysClock::duration>(t);
}

struct Rotated {
  fs::path path;
  SysClock::time_point time;
  bool compressed;
};

// For app.log, the name app-2024-01-02T03-04-05.678.log.gz loses "app-" and ".log.gz", and what is
// left must be a stamp. Names like app-old.log fail that test, so clean-up does not touch them. A
// directory that cannot be read gives an empty list.
std::vector<Rotated> ListRotated(const fs::path& file) {
  std::vector<Rotated> out;
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = file.stem().string() + "-";
  const std::string ext = file.extension().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code, so an entry that cannot be queried is skipped without ending the loop
    // through ec.
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string name = it->path().filename().string();
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    bool gz = false;
    // The gzip ending must be tried first: for a log without an extension, ext is empty and the
    // other test matches every name.
    if (rest.ends_with(ext + std::string(kGz))) {
      gz = true;
      rest.remove_suffix(ext.size() + kGz.size());
    } else if (rest.ends_with(ext)) {
      rest.remove_suffix(ext.size());
    } else {
      continue;
    }
    if (auto t = ParseStamp(rest)) out.push_back(Rotated{it->path(), *t, gz});
  }
  // Newest first; CleanRotated counts backups in this order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Rotated& a, const Rotated& b) { return a.time > b.time; });
  return out;
}

// Writes src gzipped to dst (through a temporary name, so dst is whole or absent), then
// removes src.
bool Gzip(const fs::path& src, const fs::path& dst) {
  fs::path tmp = dst;
  tmp += ".tmp";
  std::ifstream in(src, std::ios::binary);
  if (!in) return false;
  // Opened by us, so the name may hold any character the system allows.
  const int fd = platform::OpenTruncate(tmp);
  if (fd < 0) return false;
  gzFile gz = gzdopen(fd, "wb");
  if (gz == nullptr) {
    platform::CloseFile(fd);
    return false;
  }
  std::vector<char> buf(std::size_t{64} * 1024);
  bool ok = true;
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<unsigned>(in.gcount());
    if (n > 0 && gzwrite(gz, buf.data(), n) != static_cast<int>(n)) ok = false;
  }
  if (in.bad()) ok = false;
  if (gzclose(gz) != Z_OK) ok = false;
  in.close();
  std::error_code ec;
  if (ok) fs::rename(tmp, dst, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::remove(src, ec);
  return true;
}

// Cleaners still running at process exit are stopped and joined then.
struct CleanerRegistry {
  std::mutex mu;
  std::set<Cleaner*> live;
};

CleanerRegistry& Registry() {
  static CleanerRegistry* reg = [] {
    // Never deleted, so cleaners destroyed late in process exit still find it.
    auto* r = new CleanerRegistry();
    std::atexit([] {
      CleanerRegistry& g = Registry();
      std::lock_guard lk(g.mu);
      // The lock stays held during the joins, so a cleaner being destroyed on another thread waits
      // in its destructor until Stop is done with it. Run never takes this lock, so the join
      // cannot deadlock on it.
      for (Cleaner* c : g.live) c->Stop();
    });
    return r;
  }();
  return *reg;
}

}  // namespace

std::int64_t RotationBytes(std::int64_t megabytes) {
  if (megabytes <= 0) return 100 * kMegabyte;
  // Dividing the limit avoids an overflowing multiplication; anything above 8796093022207
  // megabytes is capped.
  if (megabytes > std::numeric_limits<std::int64_t>::max() / kMegabyte) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return megabytes * kMegabyte;
}

fs::path RotatedName(const fs::path& path, SysClock::time_point t) {
  std::string name = path.stem().string() + "-" + Stamp(t) + path.extension().string();
  return path.parent_path() / name;
}

// Deletes by count, then by age, and compresses last, so no work goes into files about to be
// removed.
void CleanRotated(const RotationOptions& opt, SysClock::time_point now) {
  std::vector<Rotated> files = ListRotated(opt.path);
  std::vector<Rotated> keep;
  std::error_code ec;
  if (opt.maxBackups > 0) {
    // A file and its compressed copy count once.
    std::set<SysClock::time_point> seen;
    for (Rotated& f : files) {
      seen.insert(f.time);
      // With maxBackups 2 and times 5, 4, 4 (gzipped) and 3, seen grows to 1, 2, 2 and 3, so only
      // the last file is removed.
      if (seen.size() > opt.maxBackups) {
        fs::remove(f.path, ec);
      } else {
        keep.push_back(std::move(f));
      }
    }
    files = std::move(keep);
    keep.clear();
  }
  if (opt.maxAgeDays > 0) {
    auto cutoff = now - std::chrono::hours(24) * opt.maxAgeDays;
    for (Rotated& f : files) {
      if (f.time < cutoff) {
        fs::remove(f.path, ec);
      } else {
        keep.push_back(std::move(f));
      }
    }
    files = std::move(keep);
  }
  for (const Rotated& f : files) {
    // A file whose compression failed is still listed as uncompressed, so the next pass tries it
    // again.
    if (f.compressed) continue;
    fs::path dst = f.path;
    dst += kGz;
    Gzip(f.path, dst);
  }
}

Cleaner::Cleaner(RotationOptions opt) : opt_(std::move(opt)) {
  CleanerRegistry& reg = Registry();
  std::lock_guard lk(reg.mu);
  reg.live.insert(this);
}

Cleaner::~Cleaner() {
  {
    CleanerRegistry& reg = Registry();
    std::lock_guard lk(reg.mu);
    reg.live.erase(this);
  }
  Stop();
}

// pending_ is a flag, not a count: requests made during one pass are served together by the next.
void Cleaner::Request() {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  pending_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      pending_ = false;  // no thread to be had; the next rotation tries again
      return;
    }
  }
  cv_.notify_all();
}

void Cleaner::WaitIdle() {
  std::unique_lock lk(mu_);
  // Stopping can leave pending_ set with nobody to serve it, hence the second way out.
  cv_.wait(lk, [this] { return !running_ && (!pending_ || stopping_); });
}

void Cleaner::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Taking the handle under the lock lets just one caller join. The join itself runs unlocked
    // because Run needs mu_ to finish; a pass already under way is completed first.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  cv_.notify_all();
}

void Cleaner::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return pending_ || stopping_; });
    if (stopping_) break;
    // Cleared before the pass, so a request arriving meanwhile causes another one. The lock is
    // released during the pass to keep Request from waiting on compression.
    pending_ = false;
    running_ = true;
    lk.unlock();
    CleanRotated(opt_, SysClock::now());
    lk.lock();
    running_ = false;
    cv_.notify_all();
  }
  running_ = false;
  cv_.notify_all();
}

// opt_ is declared before cleaner_, so it is already filled when the cleaner copies it.
RotatingFile::RotatingFile(RotationOptions opt) : opt_(std::move(opt)), cleaner_(opt_) {}

RotatingFile::~RotatingFile() {
  cleaner_.Stop();
  std::lock_guard lk(mu_);
  CloseLocked();
}

bool RotatingFile::OpenLocked() {
  std::error_code ec;
  fs::path dir = opt_.path.parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  const std::error_code folder = ec;
  fd_ = OpenAppend(opt_.path);
  if (fd_ < 0) {
    lastErrno_ = errno;
    // A folder that could not be made (a read-only file system) is the reason, not that the
    // file's folder is missing.
    if (folder && lastErrno_ == ENOENT && folder.category() == std::generic_category()) {
      lastErrno_ = folder.value();
    }
    return false;
  }
  auto size = fs::file_size(opt_.path, ec);
  size_ = ec ? 0 : static_cast<std::int64_t>(size);
  return true;
}

void RotatingFile::CloseLocked() {
  if (fd_ >= 0) CloseFd(fd_);
  fd_ = -1;
}

// Closes first, since a platform may refuse to rename an open file. False with fd_ open means the
// rename failed and the old file is in use again; false with fd_ at -1 means nothing could be
// opened.
bool RotatingFile::RotateLocked() {
  CloseLocked();
  // Never move onto an earlier rotated file: names must stay unique and ordered.
  auto t = std::chrono::floor<std::chrono::milliseconds>(SysClock::now());
  // Covers a clock set back and two rotations in one millisecond: after .678 the next stamp is at
  // least .679.
  if (t <= lastRotation_)
    t = std::chrono::floor<std::chrono::milliseconds>(lastRotation_) + std::chrono::milliseconds(1);
  std::error_code ec;
  fs::path target = RotatedName(opt_.path, t);
  for (;;) {
    fs::path gz = target;
    gz += kGz;
    // The gzipped name counts as taken too, because the plain file is removed after compression.
    if (!fs::exists(target, ec) && !fs::exists(gz, ec)) break;
    t += std::chrono::milliseconds(1);
    target = RotatedName(opt_.path, t);
  }
  lastRotation_ = t;
  fs::rename(opt_.path, target, ec);
  bool opened = OpenLocked();
  if (ec) return false;  // still the old file; try again on the next record
  cleaner_.Request();
  return opened;
}

namespace {

std::string Reason(int err) { return std::generic_category().message(err); }

}  // namespace

utils::Status RotatingFile::Open() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0 || OpenLocked()) return {};
  return utils::Error("log file " + opt_.path.string() +
                      " cannot be written: " + Reason(lastErrno_));
}

void RotatingFile::FallBackLocked(std::string_view record, const std::string& reason) {
  CloseLocked();
  fallback_ = StderrOutput();
  fallback_->Write("log file " + opt_.path.string() + " cannot be written (" + reason +
                   "); logging to standard error from here on\n");
  fallback_->Write(record);
}

void RotatingFile::Write(std::string_view record) {
  handover_.Write(
      record,
      [this](std::string_view r) {
        std::lock_guard lk(mu_);
        WriteLocked(r);
      },
      [] {});
}

void RotatingFile::Flush() { handover_.WaitIdle(); }

void RotatingFile::WriteLocked(std::string_view record) {
  if (fallback_) return fallback_->Write(record);
  const auto len = static_cast<std::int64_t>(record.size());
  if (len > opt_.maxBytes) return;
  if (fd_ < 0 && !OpenLocked()) return FallBackLocked(record, Reason(lastErrno_));
  // A rotation that could not move the file aside goes on in the same file.
  if (size_ + len > opt_.maxBytes && !RotateLocked() && fd_ < 0) {
    return FallBackLocked(record, Reason(lastErrno_));
  }
  const std::size_t written = WriteAll(fd_, record);
  if (written < record.size()) {
    const int err = errno;
    return FallBackLocked(record.substr(written), Reason(err != 0 ? err : EIO));
  }
  size_ += static_cast<std::int64_t>(written);
}

std::shared_ptr<Output> NewFileOutput(RotationOptions opt) {
  return std::make_shared<RotatingFile>(std::move(opt));
}

}  // namespace logger::detail
