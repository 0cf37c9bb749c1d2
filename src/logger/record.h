// Record layout pieces shared by the logger and its tests: times, quoting, field rendering.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace logger::detail {

using SysClock = std::chrono::system_clock;

// Where and how records go.
enum class Form { Json, Text, PreInit };

// The clock records read; tests pin it. nullptr restores the system clock.
using NowFunc = SysClock::time_point (*)();
void SetNowForTest(NowFunc now);
SysClock::time_point Now();

std::string_view LevelName(Level level);

// 2024-01-02T15:04:05.123456789+08:00 (fraction trimmed, dropped when zero; Z at UTC).
void AppendTimeNano(std::string& out, SysClock::time_point t);
// 2024-01-02T15:04:05.123+08:00 (always three digits, truncated).
void AppendTimeMillis(std::string& out, SysClock::time_point t);
// 2024/01/02 15:04:05
void AppendTimePreInit(std::string& out, SysClock::time_point t);

// A text-form key or value: bare, or quoted with backslash escapes when it must be.
bool NeedsQuoting(std::string_view s);
void AppendTextString(std::string& out, std::string_view s);

// One pre-rendered field: `,"k":v` for JSON, ` k=v` for the text forms.
void AppendField(std::string& out, Form form, const Field& field);

// A record sink; Write takes one whole record and writes it in one piece.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view record) = 0;
  virtual void Flush() {}
};

// Process-wide stdout / stderr sinks, shared so every logger on a stream uses one lock.
std::shared_ptr<Output> StdoutOutput();
std::shared_ptr<Output> StderrOutput();

}  // namespace logger::detail
