// What the process sets up first and keeps for its lifetime. On Windows: console output in
// UTF-8 (the log's Chinese text), the main thread in COM's multithreaded apartment, and COM
// security suited to a DCOM client of remote OPC servers. Nothing elsewhere.
#pragma once

#include "utils/error.h"

namespace platform {

class ProcessSetup {
 public:
  ProcessSetup();
  ~ProcessSetup();
  ProcessSetup(const ProcessSetup&) = delete;
  ProcessSetup& operator=(const ProcessSetup&) = delete;

  // What could not be set up (the process may still run: COM calls then fail one by one).
  utils::Status status() const { return error_; }

 private:
  [[maybe_unused]] bool comJoined_ = false;  // used on Windows only
  utils::Status error_;
};

}  // namespace platform
