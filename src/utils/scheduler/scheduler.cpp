#include "utils/scheduler/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "utils/scheduler/stats.h"

namespace scheduler {

namespace {

// The standard heap functions put the largest element in front; this reversed order puts the
// earliest due time there.
bool Later(const auto& a, const auto& b) { return a.due > b.due; }

}  // namespace

TimingStats& ProcessTimingStats() {
  // Never deleted, so threads still running while the process exits can use it.
  static auto* stats = new TimingStats;
  return *stats;
}

// Fixed, not by the cores: the runs mostly wait on their servers, a slow one gets a stand-in,
// and a thread count that follows the machine's cores is one nobody sized.
std::size_t DefaultWorkers() { return 8; }

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options opts)
    : spread_(opts.spreadFirstRuns),
      clock_(utils::OrSteady(std::move(opts.clock))),
      pool_(opts.workers == 0 ? DefaultWorkers() : opts.workers, clock_) {
  clock_->Attach(mu_, cv_);
}

// Example: an interval of 1000 ms has 40 steps. Id 1 has phase 0.618 and lands on step 24, due
// after 600 ms; id 2 has phase 0.236 and lands on step 9, due after 225 ms. The product is meant
// to wrap at 64 bits, which keeps just the fraction.
TimePoint Scheduler::FirstDue(const Job& job, TimePoint now) const {
  if (!spread_) return now;
  // Phases fall on a coarse grid, so that runs still go out in small batches: one wake-up per
  // step rather than per job. Consecutive ids land far apart and evenly over the steps
  // (golden-ratio steps), without knowing how many jobs there will be.
  constexpr std::chrono::milliseconds kStep{25};
  const auto steps = static_cast<std::uint64_t>(job.interval / kStep);
  if (steps < 2) return now;
  constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
  const double phase = static_cast<double>(job.id * kGolden) / 18446744073709551616.0;
  // A product close to 2^64 can round up to a phase of exactly 1.0; the remainder brings that back
  // to step 0.
  const auto step = static_cast<std::uint64_t>(phase * static_cast<double>(steps)) % steps;
  return now + job.interval * static_cast<std::int64_t>(step) / static_cast<std::int64_t>(steps);
}

Scheduler::~Scheduler() {
  // Joins the timer first, so nothing waits on cv_ when it is detached.
  Stop();
  clock_->Detach(mu_, cv_);
}

utils::Result<JobId> Scheduler::Every(std::int64_t intervalMs, std::string tag,
                                      std::function<void()> fn) {
  // NextDue divides by the interval, so zero must not get through.
  if (intervalMs <= 0) {
    return utils::Error(fmt::format("interval must be greater than 0 ms, got {} ms", intervalMs));
  }
  if (!fn) return utils::Error("job function is empty");
  auto job = std::make_shared<Job>();
  job->tag = std::move(tag);
  job->interval = std::chrono::milliseconds(intervalMs);
  job->fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    job->id = nextId_++;
    jobs_.emplace(job->id, job);
    if (running_) PushLocked(Entry{FirstDue(*job, clock_->Now()), job});
  }
  // The new job may be due before the time the timer is sleeping towards.
  cv_.notify_all();
  return job->id;
}

void Scheduler::PushLocked(Entry e) {
  heap_.push_back(std::move(e));
  std::push_heap(heap_.begin(), heap_.end(), Later<Entry, Entry>);
}

void Scheduler::StartAsync() {
  std::lock_guard ctl(ctlMu_);
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  const TimePoint now = clock_->Now();
  heap_.clear();
  for (auto& [id, job] : jobs_) {
    job->busy = false;  // runs dropped by Stop never cleared it
    heap_.push_back(Entry{FirstDue(*job, now), job});
  }
  std::make_heap(heap_.begin(), heap_.end(), Later<Entry, Entry>);
  timer_ = std::thread(&Scheduler::TimerLoop, this);
}

void Scheduler::Stop() {
  std::lock_guard ctl(ctlMu_);
  {
    std::lock_guard lk(mu_);
    if (running_) stopping_ = true;
  }
  cv_.notify_all();
  // Joined without mu_, which the timer needs in order to see stopping_ and leave its loop. The
  // pool is shut down only afterwards, when the timer can no longer post to it.
  if (timer_.joinable()) timer_.join();
  {
    std::lock_guard lk(mu_);
    running_ = false;
    stopping_ = false;
    heap_.clear();
  }
  pool_.Shutdown();
}

void Scheduler::Clear() {
  {
    std::lock_guard lk(mu_);
    // Runs already posted hold their own reference to the job and check this flag before calling
    // its function; a call already under way is not interrupted.
    for (auto& [id, job] : jobs_) job->removed = true;
    jobs_.clear();
    heap_.clear();
  }
  cv_.notify_all();
}

std::size_t Scheduler::RemoveByTag(std::string_view tag) {
  std::size_t n = 0;
  std::lock_guard lk(mu_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->second->tag == tag) {
      it->second->removed = true;
      it = jobs_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  // Entries of removed jobs are dropped lazily by the timer.
  return n;
}

std::size_t Scheduler::Len() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

bool Scheduler::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

scheduler::Stats Scheduler::Stats() const {
  // The counters are read one by one without a lock, so finished can briefly exceed dispatched.
  scheduler::Stats s;
  s.threads = pool_.Threads();
  s.dispatched = dispatched_.load();
  s.finished = finished_.load();
  s.thrown = thrown_.load();
  s.skipped = skipped_.load();
  return s;
}

// Keeps the job on its original grid and returns a time strictly after now, so one pass of the
// timer cannot take the same job twice. With due 0, interval 100 and now 350, next starts at 100,
// behind is 3, and the result is 400 with 3 added to missed.
TimePoint Scheduler::NextDue(TimePoint due, Duration interval, TimePoint now,
                             std::uint64_t& missed) {
  TimePoint next = due + interval;
  if (next <= now) {
    const auto behind = (now - next) / interval + 1;
    missed += static_cast<std::uint64_t>(behind);
    next += interval * behind;
  }
  return next;
}

WorkerPool::Task Scheduler::MakeRun(std::shared_ptr<Job> job, TimePoint due) {
  // A read run takes well under a millisecond; one that holds its worker for longer than this
  // (or than its interval) is waiting on something and should not keep others waiting.
  constexpr std::chrono::milliseconds kRunTimeLimit{100};
  const Duration limit = std::min<Duration>(job->interval, kRunTimeLimit);
  auto fn = [this, job = std::move(job), due] {
    if (!job->removed) {
      ProcessTimingStats().lateness.Observe(clock_->Now() - due);
      try {
        job->fn();
      } catch (...) {
        // A throwing job must not take the worker (and the process) down.
        thrown_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // Reached after a throw or a removal too; a flag left set would make the timer skip the job
    // from then on. The release pairs with the exchange in TimerLoop, so the next run sees what
    // this one wrote.
    job->busy.store(false, std::memory_order_release);
    finished_.fetch_add(1, std::memory_order_relaxed);
  };
  return WorkerPool::Task{std::move(fn), limit};
}

void Scheduler::TimerLoop() {
  std::unique_lock lk(mu_);
  std::vector<WorkerPool::Task> batch;
  while (!stopping_) {
    const TimePoint now = clock_->Now();
    while (!heap_.empty() && heap_.front().due <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), Later<Entry, Entry>);
      Entry e = std::move(heap_.back());
      heap_.pop_back();
      if (e.job->removed) continue;
      std::uint64_t missed = 0;
      if (e.job->busy.exchange(true, std::memory_order_acq_rel)) {
        ++missed;  // the previous run still holds the job: this slot is left out
      } else {
        batch.push_back(MakeRun(e.job, e.due));
      }
      e.due = NextDue(e.due, e.job->interval, now, missed);
      if (missed > 0) {
        skipped_.fetch_add(missed, std::memory_order_relaxed);
        ProcessTimingStats().runsSkipped.Inc(missed);
      }
      PushLocked(std::move(e));
    }
    if (!batch.empty()) {
      dispatched_.fetch_add(batch.size(), std::memory_order_relaxed);
      lk.unlock();
      pool_.Post(std::move(batch));
      batch.clear();
      lk.lock();
      continue;
    }
    const auto check = pool_.Supervise();
    TimePoint wake = heap_.empty() ? TimePoint::max() : heap_.front().due;
    if (check && *check < wake) wake = *check;
    clock_->WaitUntil(lk, cv_, wake);
  }
}

}  // namespace scheduler
