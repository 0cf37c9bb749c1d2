/*
 * Starts a child with fork and execve in its own process group, then collects its output and its
 * wait status. The constructor prepares arguments, environment and descriptors; with pipes the
 * parent keeps the read ends, and readSome moves what arrives into out_ and err_ for ReadUntil and
 * NextLine. status_ is set once the child has been reaped, and later calls check it first, because
 * the kernel may reuse the pid after that.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "support/files.h"
#include "support/wait.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The program's path from PATH, looked up before fork (execve wants a path).
std::string Which(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return name;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions opts)
    : output_(std::move(opts.output)) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls
  // are allowed, and this process has threads.
  argv.at(0) = Which(argv[0]);
  // These pointers refer to the strings in argv, which must not change from here until execve.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envText;
  if (opts.cleanEnv) {
    const char* path = std::getenv("PATH");
    envText.push_back(std::string("PATH=") + (path != nullptr ? path : ""));
  } else {
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  }
  for (auto& e : opts.env) {
    // A variable given here replaces the test's own of that name.
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(envText, [&](const std::string& t) { return t.starts_with(name); });
    envText.push_back(std::move(e));
  }
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  const std::string dir = opts.cwd.string();

  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (!output_.empty()) {
    out[1] = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out[1] < 0) throw std::runtime_error("cannot open " + output_.string());
    err[1] = out[1];
  } else if (::pipe2(out, O_CLOEXEC) != 0 ||
             (!opts.inheritStderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  } else if (opts.inheritStderr) {
    // dup2(2, 2) then changes nothing in the child, and err[0] stays -1, so readSome skips stderr.
    err[1] = 2;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // A blocked signal stays blocked across fork and execve; with an empty mask the child can
    // receive what Signal and Stop send.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A failure in the child shows in its exit code, not as an exception: 126 when the directory
    // cannot be entered, 127 when execve fails.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent drops its write ends, or the pipes would never report their end. The conditions
  // avoid closing the shared output file twice and closing the test's own stderr.
  if (err[1] != out[1] && err[1] != 2) ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  // The destructor does not run when the constructor throws, so the read ends are closed by hand.
  if (pid_ < 0) {
    CloseFd(outFd_);
    CloseFd(errFd_);
    throw std::runtime_error("fork failed");
  }
}

Process::~Process() {
  Kill();
  CloseFd(outFd_);
  CloseFd(errFd_);
}

bool Process::Running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

void Process::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // A pidfd becomes readable when the process exits, so poll wakes at once; where it cannot be
  // opened, Running is polled instead.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
    if (ready <= 0) return std::nullopt;
  } else if (!PollUntil([&] { return !Running(); }, timeout)) {
    return std::nullopt;
  }
  // The pidfd reports the exit but does not reap the child; in the fallback, Running has already
  // stored the status.
  if (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
  }
  return status_;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  // The pipes are drained first, since a child blocked on a full pipe would not exit. With 5 s
  // given and the output ended after 2 s, waitExit gets the remaining 3 s; the floor of 0 matters
  // because a negative timeout makes poll wait without limit.
  if ((outFd_ >= 0 || errFd_ >= 0) && !ReadUntil("", timeout)) return std::nullopt;
  return waitExit(
      std::max(std::chrono::milliseconds(0),
               std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())));
}

std::optional<int> Process::Stop(int sig, std::chrono::milliseconds timeout) {
  if (status_) return status_;
  ::kill(pid_, sig);
  auto st = waitExit(timeout);
  ::kill(-pid_, SIGKILL);  // anything the process left in its group
  if (!st) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
    return std::nullopt;
  }
  return st;
}

void Process::Kill() {
  // The group is killed first, then the pid itself, because the child may not have reached setpgid
  // yet and the group would not exist.
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
}

std::string Process::Output() const { return output_.empty() ? out_ + err_ : ReadFile(output_); }

// One read from whichever pipe has something; false when the time is up first.
bool Process::readSome(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return true;
  if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[4096];
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    const bool isOut = fds[i].fd == outFd_;
    if (got > 0) {
      (isOut ? out_ : err_).append(buf, static_cast<std::size_t>(got));
    } else {
      CloseFd(isOut ? outFd_ : errFd_);
    }
  }
  return true;
}

bool Process::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    // An empty needle would match at once, so it skips the search and waits for both streams to
    // end.
    if (!needle.empty() &&
        (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos)) {
      return true;
    }
    if (outFd_ < 0 && errFd_ < 0) return needle.empty();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    readSome(left);
  }
}

std::string Process::NextLine(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    // With out_ "a\nb" and lineStart_ 0, the newline is at 1: "a" is returned and lineStart_
    // becomes 2. The "b" is held back until its newline arrives.
    if (const auto nl = out_.find('\n', lineStart_); nl != std::string::npos) {
      std::string line = out_.substr(lineStart_, nl - lineStart_);
      lineStart_ = nl + 1;
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (outFd_ < 0 || left.count() <= 0) return "";
    readSome(left);
  }
}

int ExitCode(std::optional<int> status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace testing_support
