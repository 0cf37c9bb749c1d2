// The command-line forms for the plant engineer at the host: "browse" and "servers". They use
// the backend and simulation file of the configuration and need neither platform nor broker.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

#include "opcda/services/browse.h"
#include "opcda/services/settings.h"
#include "utils/error.h"

namespace opcda::services {

struct ToolArgs {
  enum class Command { Browse, Servers } command = Command::Browse;
  BrowseQuery query;  // for Servers only its host
  bool flat = false;  // browse: one item id per line instead of JSON
  std::string configDir = "./etc/";
};

// None when the first word names no tool command; an error for bad arguments.
std::optional<utils::Result<ToolArgs>> ParseToolArgs(int argc, const char* const* argv);

// Runs the command: the answer to out, one line to err on failure. Returns the exit status.
int RunTool(const ToolArgs& args, const Settings& settings, std::ostream& out, std::ostream& err);

}  // namespace opcda::services
