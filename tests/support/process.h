// A child process for tests: a program started in a process group of its own, its output
// appended to a file or read through pipes, and ended with the group when the test is done.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct ProcessOptions {
  std::filesystem::path cwd;  // empty: the test's own
  // NAME=value entries added to (or replacing theirs in) the test's environment, or with cleanEnv
  // set, all the child gets besides PATH (so variables of the test run cannot feed a
  // configuration).
  std::vector<std::string> env;
  bool cleanEnv = false;
  // Both streams are appended to this file; when empty, they are read through pipes.
  std::filesystem::path output;
  // With pipes: stderr is the test's own instead of read.
  bool inheritStderr = false;

  static ProcessOptions ToFile(std::filesystem::path output, std::filesystem::path cwd = {}) {
    ProcessOptions o;
    o.output = std::move(output);
    o.cwd = std::move(cwd);
    return o;
  }
};

class Process {
 public:
  // argv[0] is looked up in PATH unless it holds a '/'. Throws when the child cannot start.
  explicit Process(std::vector<std::string> argv, ProcessOptions opts = {});
  // Kills the group when still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // Waits for the exit (with pipes: and the end of the output); the wait status, or nullopt
  // when the time is up first.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends the signal and waits for the exit; nullopt when the process did not end in time (it
  // is then killed). Whatever the process left in its group is killed.
  std::optional<int> Stop(int sig, std::chrono::milliseconds timeout);
  // Ends the group at once, as a crash would, and reaps the process.
  void Kill();

  // The output file, or what the pipes gave so far.
  std::string Output() const;
  // With pipes: reads until needle shows in either stream (or with needle empty, until both
  // end); false when the time is up first.
  bool ReadUntil(const std::string& needle, std::chrono::milliseconds timeout);
  // With pipes: the next line of stdout without its newline; empty at its end or on timeout.
  std::string NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  bool readSome(std::chrono::milliseconds timeout);
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  std::filesystem::path output_;
  int pid_ = -1;
  std::optional<int> status_;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t lineStart_ = 0;
};

// The exit code of a wait status; -1 for none or an end by a signal.
int ExitCode(std::optional<int> status);

}  // namespace testing_support
