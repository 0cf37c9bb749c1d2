// Browsing the automation stand-in's address space and listing the servers it names, through
// real COM calls.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/access/com/com_access.h"
#include "stand_in.h"
#include "test_flags.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using opcda::access::BrowseBranch;
using opcda::access::BrowseRequest;
using opcda::access::BrowseResult;
using opcda::access::Connection;
using opcda::access::com::ComOptions;
using standin::BrowseSpace;
using standin::World;
namespace com = opcda::access::com;

constexpr const char* kServer = "Sim.OPC.1";

// One line per branch ("+" browsed, "-" at the depth limit) and item, indented by level.
void Outline(const BrowseBranch& b, int level, std::string& out) {
  const std::string pad(static_cast<std::size_t>(level) * 2, ' ');
  for (const auto& child : b.branches) {
    out += pad + (child.expanded ? "+ " : "- ") + child.name + " [" + child.path + "]\n";
    Outline(child, level + 1, out);
  }
  for (const auto& it : b.items) {
    out += pad + it.name + " = " + it.itemId + " " + it.dataType + " " + (it.readable ? "r" : "") +
           (it.writable ? "w" : "");
    if (!it.units.empty()) out += " " + it.units;
    if (!it.description.empty()) out += " (" + it.description + ")";
    out += "\n";
  }
}

std::string Outline(const BrowseResult& r) {
  std::string out = r.truncated ? "truncated\n" : "";
  Outline(r.root, 0, out);
  return out;
}

constexpr const char* kWholeSample =
    "+ Plant [Plant]\n"
    "  + Line1 [Plant.Line1]\n"
    "    Running = Plant.Line1.Running VT_BOOL r\n"
    "    Speed = Plant.Line1.Speed VT_R8 rw m/s (belt speed)\n"
    "  + Line2 [Plant.Line2]\n"
    "    + Motor [Plant.Line2.Motor]\n"
    "      Current = Plant.Line2.Motor.Current VT_R4 r A (motor current)\n"
    "    Setpoint = Plant.Line2.Setpoint VT_I2 w (write only)\n"
    "    Speed = Plant.Line2.Speed VT_R8 rw m/s\n"
    "  Name = Plant.Name VT_BSTR r\n"
    "Status = Status VT_I4 r\n";

class ComBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World::Get().Reset();
    World::Get().SetKnownServer(kServer);
    BrowseSpace::Get().Reset();
    BrowseSpace::Get().SetSample();
    opts_.openTimeout = 5s;
    opts_.callTimeout = 5s;
    opts_.closeTimeout = 5s;
  }

  void TearDown() override {
    conn_.reset();
    BrowseSpace::Get().Reset();
    EXPECT_TRUE(World::Get().WaitLive(0, 5s))
        << "stand-in objects still alive: " << World::Get().Live();
  }

  utils::Result<BrowseResult> Browse(const BrowseRequest& request) {
    if (!conn_) {
      auto r = com::NewAccess(opts_)->Open(ctx_, kServer, {""}, {});
      if (!r) return r.error();
      conn_ = r.value();
    }
    return conn_->Browse(ctx_, request);
  }

  ComOptions opts_;
  utils::Context ctx_ = utils::Context::Background();
  std::shared_ptr<Connection> conn_;
};

TEST_F(ComBrowseTest, BranchesAndItemsByPathDepthAndLimit) {
  struct Case {
    BrowseRequest request;
    std::string want;  // the outline, or the error
  };
  const Case cases[] = {
      {{"", 16, 100}, kWholeSample},
      {{"", 1, 100}, "- Plant [Plant]\nStatus = Status VT_I4 r\n"},
      {{"Plant.Line2", 1, 100},
       "- Motor [Plant.Line2.Motor]\n"
       "Setpoint = Plant.Line2.Setpoint VT_I2 w (write only)\n"
       "Speed = Plant.Line2.Speed VT_R8 rw m/s\n"},
      {{"Plant.Line2.Motor", 1, 100},
       "Current = Plant.Line2.Motor.Current VT_R4 r A (motor current)\n"},
      // Depth first, each branch's own items before its branches': the limit (of items, and
      // of branches) keeps those met first and names the branches not browsed.
      {{"", 16, 3},
       "truncated\n"
       "+ Plant [Plant]\n"
       "  + Line1 [Plant.Line1]\n"
       "    Running = Plant.Line1.Running VT_BOOL r\n"
       "  - Line2 [Plant.Line2]\n"
       "  Name = Plant.Name VT_BSTR r\n"
       "Status = Status VT_I4 r\n"},
      {{"Plant.Nope", 1, 100}, "unknown branch: Plant.Nope"},
      {{"Pla", 1, 100}, "unknown branch: Pla"},
      {{"Plant.Line1.Speed", 1, 100}, "Plant.Line1.Speed is an item, not a branch"},
      {{"Plant.Line1.Sp", 1, 100}, "unknown branch: Plant.Line1.Sp"},
  };
  for (const auto& c : cases) {
    auto r = Browse(c.request);
    EXPECT_EQ(r.ok() ? Outline(r.value()) : r.error().Text(), c.want)
        << "path \"" << c.request.path << "\" depth " << c.request.depth << " limit "
        << c.request.maxItems;
  }
  EXPECT_FALSE(Browse({"", 0, 100}).ok()) << "depth out of bounds";
}

// A server whose positions join names with '/': its own paths and dotted ones reach the same
// branch, which the answer names as the server does.
TEST_F(ComBrowseTest, APathFindsItsBranchWhateverSeparatesTheNames) {
  BrowseSpace::Get().SetSeparator('/');
  for (const char* path : {"Plant/Line2", "Plant.Line2"}) {
    auto r = Browse({path, 1, 100});
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().Text();
    EXPECT_EQ(r->root.path, "Plant/Line2") << path;
    EXPECT_EQ(Outline(r.value()),
              "- Motor [Plant/Line2/Motor]\n"
              "Setpoint = Plant/Line2/Setpoint VT_I2 w (write only)\n"
              "Speed = Plant/Line2/Speed VT_R8 rw m/s\n")
        << path;
  }
}

TEST_F(ComBrowseTest, AFlatNameSpaceIsSplitIntoBranchesAtItsDots) {
  BrowseSpace::Get().SetFlat(true);
  auto whole = Browse({"", 16, 100});
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  EXPECT_EQ(Outline(whole.value()), kWholeSample);

  auto part = Browse({"Plant", 1, 100});
  ASSERT_TRUE(part.ok()) << part.error().Text();
  EXPECT_EQ(Outline(part.value()),
            "- Line1 [Plant.Line1]\n- Line2 [Plant.Line2]\nName = Plant.Name VT_BSTR r\n");
  auto item = Browse({"Plant.Name", 1, 100});
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().Text(), "Plant.Name is an item, not a branch");
}

TEST_F(ComBrowseTest, AServerThatCannotBrowseSaysSoAndStillReads) {
  BrowseSpace::Get().FailBrowse(E_NOTIMPL);
  World::Get().SetItem("Status", standin::ItemSetup{com::Variant::Int(7)});
  auto r = Browse({"", 1, 100});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind(
                "the server cannot be browsed: OPCServer.CreateBrowser failed: 0x80004001 ", 0),
            0u)
      << r.error().Text();
  ASSERT_FALSE(conn_->AddItems({"Status"}).has_value());
  EXPECT_EQ(conn_->ReadAll(ctx_).at("Status").value, utils::Any(std::int32_t{7}));
}

// With a slow server, a read asked for during a browse comes between two of its steps
// instead of after the whole browse.
TEST_F(ComBrowseTest, AReadDuringABrowseWaitsForOneStepOnly) {
  World::Get().SetItem("Status", standin::ItemSetup{com::Variant::Int(7)});
  opts_.browseChunk = 2;
  ASSERT_TRUE(Browse({"", 1, 1}).ok());  // opens the connection
  ASSERT_FALSE(conn_->AddItems({"Status"}).has_value());
  BrowseSpace::Get().SetCallDelay(20ms);
  const int before = BrowseSpace::Get().BrowserCalls();
  auto browse = std::async(std::launch::async, [&] { return conn_->Browse(ctx_, {"", 16, 100}); });
  while (BrowseSpace::Get().BrowserCalls() < before + 3) std::this_thread::sleep_for(1ms);
  const auto read = conn_->ReadAll(ctx_);
  const int callsAtRead = BrowseSpace::Get().BrowserCalls() - before;
  auto r = browse.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const int callsInAll = BrowseSpace::Get().BrowserCalls() - before;
  EXPECT_EQ(read.at("Status").value, utils::Any(std::int32_t{7}));
  EXPECT_LT(callsAtRead, callsInAll / 2) << "the read waited for most of the browse";
  EXPECT_EQ(Outline(r.value()), kWholeSample);
}

TEST_F(ComBrowseTest, ABrowseGivenUpOnReleasesItsBrowser) {
  ASSERT_TRUE(Browse({"", 1, 1}).ok());  // opens the connection
  const long open = World::Get().Live();
  BrowseSpace::Get().SetCallDelay(20ms);
  auto [ctx, cancel] = ctx_.WithCancel();
  const int before = BrowseSpace::Get().BrowserCalls();
  auto browse = std::async(std::launch::async, [&, c = ctx] {
    return conn_->Browse(c, {"", 16, 100});
  });
  while (BrowseSpace::Get().BrowserCalls() < before + 3) std::this_thread::sleep_for(1ms);
  cancel();
  auto r = browse.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "browse abandoned: the request ended");
  EXPECT_TRUE(conn_->IsConnected()) << "a step given up on leaves the connection taken for lost";
  EXPECT_TRUE(World::Get().WaitLive(open, 5s)) << "the browser is still alive";
}

TEST_F(ComBrowseTest, ServersOfThisMachineComeWithClsidAndDescription) {
  const wchar_t* kA = L"{6D1B7E51-6E0A-4C61-9E0B-3B0C2F1A0001}";
  const wchar_t* kB = L"{6D1B7E51-6E0A-4C61-9E0B-3B0C2F1A0002}";
  auto set = [](const std::wstring& key, const wchar_t* text) {
    const std::wstring path = L"Software\\Classes\\" + key;
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), nullptr, REG_SZ, text,
                           static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
  };
  // A's description is its ProgID's; B's ProgID has none, its class has one.
  ASSERT_EQ(set(L"Vendor.A.1", L"Vendor A server"), ERROR_SUCCESS);
  ASSERT_EQ(set(L"Vendor.A.1\\CLSID", kA), ERROR_SUCCESS);
  ASSERT_EQ(set(L"Vendor.B.1\\CLSID", kB), ERROR_SUCCESS);
  ASSERT_EQ(set(std::wstring(L"CLSID\\") + kB, L"Vendor B by class"), ERROR_SUCCESS);
  struct Cleanup {
    std::vector<std::wstring> keys;
    ~Cleanup() {
      for (const auto& k : keys)
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\" + k).c_str());
    }
  } cleanup{{L"Vendor.A.1", L"Vendor.B.1", std::wstring(L"CLSID\\") + kB}};

  BrowseSpace::Get().SetServers({"Vendor.B.1", "Vendor.A.1", "Vendor.Gone.1", "Vendor.A.1"});
  BrowseSpace::Get().RefuseServersOn("far-host");
  auto access = com::NewAccess(opts_);
  auto local = access->Servers(ctx_, "");
  ASSERT_TRUE(local.ok()) << local.error().Text();
  ASSERT_EQ(local->size(), 3u);
  EXPECT_EQ((*local)[0].progId, "Vendor.A.1");
  EXPECT_EQ((*local)[0].clsid, com::Narrow(kA));
  EXPECT_EQ((*local)[0].description, "Vendor A server");
  EXPECT_EQ((*local)[1].progId, "Vendor.B.1");
  EXPECT_EQ((*local)[1].clsid, com::Narrow(kB));
  EXPECT_EQ((*local)[1].description, "Vendor B by class");
  EXPECT_EQ((*local)[2].progId, "Vendor.Gone.1") << "listed though not registered here";
  EXPECT_EQ((*local)[2].clsid, "");

  // Another host's servers: this machine's registry does not speak for them.
  auto remote = access->Servers(ctx_, "plant-host");
  ASSERT_TRUE(remote.ok()) << remote.error().Text();
  ASSERT_EQ(remote->size(), 3u);
  EXPECT_EQ((*remote)[0].progId, "Vendor.A.1");
  EXPECT_EQ((*remote)[0].clsid, "");
  EXPECT_EQ((*remote)[0].description, "");

  auto refused = access->Servers(ctx_, "far-host");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(),
            "listing the OPC servers of far-host failed: 0x800706BA The RPC server is unavailable");
  EXPECT_EQ(BrowseSpace::Get().ServerHosts(),
            (std::vector<std::string>{"", "plant-host", "far-host"}));
}

std::wstring BesideSelf(const wchar_t* name) {
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  std::wstring path(buf.data(), n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// The browser's calls and the property arrays across a process boundary, as with a real
// server: each organisation of the sample, and one that cannot be browsed.
TEST(ComBrowseAcrossProcesses, TheSampleBrowsesAlikeInEachOrganisation) {
  struct Case {
    const wchar_t* mode;
    std::string want;
  };
  const Case cases[] = {
      {L"hierarchical", kWholeSample},
      {L"flat", kWholeSample},
      {L"fail", "the server cannot be browsed: OPCServer.CreateBrowser failed: 0x80004001"},
  };
  for (const auto& c : cases) {
    std::string why;
    const std::wstring args = std::wstring(L"--browse ") + c.mode + L" --idle-ms 500" +
                              (testflags::HighAddress() ? L" --high-address" : L"");
    ASSERT_TRUE(standin::RegisterLocalServer(BesideSelf(L"stand_in_server.exe"), args, why)) << why;
    struct Unregister {
      ~Unregister() { standin::UnregisterLocalServer(); }
    } unregister;
    auto open = com::NewAccess(ComOptions{})->Open(utils::Context::Background(), kServer, {""}, {});
    ASSERT_TRUE(open.ok()) << open.error().Text();
    auto r = open.value()->Browse(utils::Context::Background(), {"", 16, 100});
    const std::string got = r.ok() ? Outline(r.value()) : r.error().Text();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << com::Narrow(c.mode);
    open.value()->Close();
  }
  EXPECT_EQ(World::Get().Live(), 0) << "served by the other process, not this one";
}

}  // namespace
