#include "opcda/services/tool.h"

#include <fmt/format.h>

#include <charconv>
#include <ostream>
#include <string_view>

#include "opcda/access/browse.h"
#include "utils/json/json.h"

namespace opcda::services {

namespace {

constexpr const char* kBrowseUsage =
    "usage: opcda-driver browse --progId P [--clsid C] [--host H] [--path BRANCH] [--depth N] "
    "[--flat] [--config DIR]";
constexpr const char* kServersUsage = "usage: opcda-driver servers [--host H] [--config DIR]";

utils::Error Usage(const ToolArgs& a, std::string_view what) {
  return utils::Error(fmt::format(
      "{}; {}", what, a.command == ToolArgs::Command::Browse ? kBrowseUsage : kServersUsage));
}

// The answer as indented JSON.
utils::Result<std::string> Indented(const utils::Any& v) {
  auto compact = utils::json::Encode(v);
  if (!compact) return compact.error();
  auto tree = utils::json::Parse(*compact);
  if (!tree) return tree.error();
  return tree->dump(2);
}

}  // namespace

std::optional<utils::Result<ToolArgs>> ParseToolArgs(int argc, const char* const* argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view word = argv[1];
  ToolArgs a;
  if (word == "browse") {
    a.command = ToolArgs::Command::Browse;
  } else if (word == "servers") {
    a.command = ToolArgs::Command::Servers;
  } else {
    return std::nullopt;
  }
  const bool browse = a.command == ToolArgs::Command::Browse;
  for (int i = 2; i < argc; ++i) {
    std::string_view flag = argv[i];
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      hasValue = true;
    }
    if (browse && flag == "--flat") {
      if (hasValue) return Usage(a, "--flat takes no value");
      a.flat = true;
      continue;
    }
    std::string* field = nullptr;
    bool depth = false;
    if (flag == "--host") {
      field = &a.query.host;
    } else if (flag == "--config") {
      field = &a.configDir;
    } else if (browse && flag == "--progId") {
      field = &a.query.progId;
    } else if (browse && flag == "--clsid") {
      field = &a.query.clsid;
    } else if (browse && flag == "--path") {
      field = &a.query.path;
    } else if (browse && flag == "--depth") {
      depth = true;
    } else {
      return Usage(a, fmt::format("unknown argument {}", flag));
    }
    if (!hasValue) {
      if (i + 1 >= argc) return Usage(a, fmt::format("{} needs a value", flag));
      value = argv[++i];
    }
    if (depth) {
      int n = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        return Usage(a, fmt::format("--depth must be a whole number, not \"{}\"", value));
      }
      a.query.depth = n;
    } else {
      field->assign(value);
    }
  }
  if (browse) {
    if (a.query.Server().empty()) return Usage(a, "browse needs --progId or --clsid");
    if (auto bad = access::CheckBrowseRequest(a.query.Request())) return Usage(a, bad->Text());
  }
  return a;
}

int RunTool(const ToolArgs& args, const Settings& settings, std::ostream& out, std::ostream& err) {
  access::Options ao;
  ao.backend = settings.Access;
  ao.simFile = settings.SimFile;
  ao.updateRate = kDefaultSyncInterval;
  auto made = access::NewAccess(ao);
  if (!made) {
    err << "opcda-driver " << (args.command == ToolArgs::Command::Browse ? "browse" : "servers")
        << ": " << made.error().Text() << std::endl;
    return 1;
  }
  access::Access& acc = **made;
  const auto& ctx = utils::Context::Background();
  utils::Result<utils::Any> answer = utils::Any();
  if (args.command == ToolArgs::Command::Servers) {
    auto servers = acc.Servers(ctx, args.query.host);
    if (!servers) {
      err << "opcda-driver servers: " << WithHint(servers.error()) << std::endl;
      return 1;
    }
    answer = ServersAnswer(args.query.host, *servers);
  } else {
    auto r = BrowseOnce(ctx, acc, args.query);
    if (!r) {
      err << "opcda-driver browse " << args.query.Server() << ": " << WithHint(r.error())
          << std::endl;
      return 1;
    }
    if (args.flat) {
      out << FlatItemIds(*r) << std::flush;
      if (r->truncated) {
        err << "opcda-driver browse: more than " << args.query.maxItems
            << " items, the rest left out" << std::endl;
      }
      return 0;
    }
    answer = BrowseAnswer(args.query, *r);
  }
  auto text = Indented(*answer);
  if (!text) {
    err << "opcda-driver: " << text.error().Text() << std::endl;
    return 1;
  }
  out << *text << std::endl;
  return 0;
}

}  // namespace opcda::services
