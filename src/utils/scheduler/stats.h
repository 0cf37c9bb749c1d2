// Figures of every scheduler of the process: how late runs start, and slots left out.
#pragma once

#include "utils/stats.h"

namespace scheduler {

struct TimingStats {
  // How late each run started against its due time.
  utils::Histogram lateness;
  // Runs left out because the job's previous run had not finished (or the timer was held up
  // past a whole interval).
  utils::Counter runsSkipped;
};

// Never destroyed, so late threads may still count.
TimingStats& ProcessTimingStats();

}  // namespace scheduler
