// The simulation file: simulated OPC DA servers and their items, read from YAML.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcda/access/variant.h"
#include "utils/error.h"

namespace opcda::access::sim {

enum class GeneratorKind { Constant, Ramp, Sine, Random, Counter, Toggle };

// A value that changes by itself, one step every stepMs: ramp and sine run from min to max
// over periodS, random draws in [min, max], counter counts from min by step (wrapping after
// max when max > min), toggle flips between false and true.
struct Generator {
  GeneratorKind kind = GeneratorKind::Constant;
  double min = 0;
  double max = 100;
  double periodS = 60;
  double step = 1;
  std::int64_t stepMs = 1000;
  friend bool operator==(const Generator&, const Generator&) = default;
};

// Engineering units and description of an item, shared by the items of a range.
struct ItemText {
  std::string units;
  std::string description;
  friend bool operator==(const ItemText&, const ItemText&) = default;
};
struct SharedItemText {
  std::shared_ptr<const ItemText> text;  // null: none
  friend bool operator==(const SharedItemText& a, const SharedItemText& b) {
    if (!a.text || !b.text) return !a.text && !b.text;
    return *a.text == *b.text;
  }
};

struct ItemDef {
  std::string id;
  VarType type = VarType::Empty;
  Variant value;  // of `type`, or VT_EMPTY for an empty item
  bool writable = true;
  bool addFails = false;
  std::uint16_t quality = 0xC0;  // OPC quality word a read gives
  bool readFails = false;        // a read of the item fails, as for a removed or broken item
  std::optional<Generator> generator;
  SharedItemText text;
  friend bool operator==(const ItemDef&, const ItemDef&) = default;
};

struct ServerDef {
  std::string progId;
  std::string clsid;
  std::string host;  // empty: answers on any node
  std::string description;
  // A browse fails, as on a server without a browsable address space.
  bool browseFails = false;
  bool running = true;
  std::int64_t connectDelayMs = 0;
  std::int64_t readDelayMs = 0;
  // For this long after each connect, reads give every item "waiting for initial data"
  // (quality 0x20, no value, no time), as real servers do until their first update.
  std::int64_t initialDataMs = 0;
  // Reads do not return until the reader gives up (its context ends) or the file lifts this:
  // a server that hangs.
  bool readHangs = false;
  // Asked whether it is connected, it does not answer until the connection is closed, the file
  // lifts this or the real backends' status limit (3 s) passes, and then says no.
  bool statusHangs = false;
  // A close takes this long, as one that waits out a hung server's call does.
  std::int64_t closeDelayMs = 0;
  // A subscription gets no reports, but those a refresh asks for: a server whose change
  // reports have stopped while it still answers.
  bool reportsSilent = false;
  std::vector<ItemDef> items;
};

struct SimFile {
  std::vector<ServerDef> servers;
};

// Servers with the same identity (ProgID, CLSID and host, letter case ignored) are the same
// server across reloads of the file.
std::string ServerIdentity(const ServerDef& s);

// Most items a file may define, ranges included: a few lines must not ask for unbounded memory.
inline constexpr std::uint64_t kMaxSimItems = 10'000'000;

// Parses the YAML text. An entry of a server's items with a "pattern" instead of an "id" is a
// range of items alike but for their ids: {n} in the pattern becomes first, first + stride, ...
// (count ids; first 0 and stride 1 unless given). Errors name the file and the line: "sim file
// <name> line <n>: <what>".
// `maxItems` lowers the limit (a fuzzer's inputs must not take gigabytes).
utils::Result<SimFile> ParseSimFile(const std::string& text, const std::string& fileName,
                                    std::uint64_t maxItems = kMaxSimItems);
// Largest simulation file read.
inline constexpr std::uintmax_t kMaxSimFileBytes = 256u << 20;

// Reads and parses the file. Anything but a regular file of at most kMaxSimFileBytes (a FIFO,
// a device, a folder) is refused before it is opened.
utils::Result<SimFile> LoadSimFile(const std::string& path);

// The value a simulated server stores when `in` is written to an item of kind `to`, as a
// server's type coercion would: numbers rounded and range-checked, text parsed, empty stays
// empty. Fails with "type mismatch" or "overflow" texts.
utils::Result<Variant> Coerce(const Variant& in, VarType to);

// ISO 8601 text of a date-time ("2024-05-01T12:00:00.25Z") and back (a trailing Z or an
// offset such as +08:00 are accepted; no zone means UTC).
std::string FormatIsoTime(const utils::DateTime& t);
bool ParseIsoTime(std::string_view text, utils::DateTime& out);

}  // namespace opcda::access::sim
