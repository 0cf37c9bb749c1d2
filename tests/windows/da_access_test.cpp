// The da backend against the custom-interface stand-in: in this process (direct calls) and as
// a local server of its own (every call through the proxy/stub built from our IDL).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "da_local_server.h"
#include "da_stand_in.h"
#include "opcda/access/access.h"
#include "opcda/access/da/da_access.h"
#include "test_flags.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using opcda::access::Connection;
using opcda::access::ReadResult;
using opcda::access::com::ComOptions;
namespace ds = dastandin;
namespace com = opcda::access::com;
namespace da = opcda::access::da;
using Clock = std::chrono::steady_clock;
using dalocal::LocalServer;
using dalocal::UnderWine;

const std::string kProgId = com::Narrow(ds::kProgId);
const std::string kUnknownItem =
    "0xC0040007 The item ID is not defined in the server address space";
const std::wstring kReadOnlyText = L"stand-in: the item is read-only";

ds::Item Item(VARTYPE vt, double x, WORD quality = 0xC0, FILETIME time = {0, 0}) {
  ds::Item item;
  item.value.get()->vt = VT_R8;
  item.value.get()->dblVal = x;
  if (vt != VT_R8) VariantChangeType(item.value.get(), item.value.get(), 0, vt);
  item.quality = quality;
  item.time = time;
  return item;
}

// 2024-05-06 06:00:00 UTC as a FILETIME and as the driver's time.
constexpr std::uint64_t kStampTicks = 133'594'488'000'000'000ull;
const FILETIME kStamp{static_cast<DWORD>(kStampTicks), static_cast<DWORD>(kStampTicks >> 32)};
std::optional<utils::DateTime> StampTime() {
  return utils::DateTime{std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::milliseconds(1'714'975'200'000))};
}

class DaInProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds::World::Get().Reset();
    ds::World::Get().SetErrorText(ds::kBadRights, kReadOnlyText);
    opts_.openTimeout = 5s;
    opts_.addTimeout = 5s;
    opts_.callTimeout = 5s;  // generous: a loaded machine never times out a call that does not hang
    opts_.statusTimeout = 5s;
    opts_.closeTimeout = 5s;
  }
  void TearDown() override {
    ds::World::Get().Release();
    conn_.reset();
    EXPECT_TRUE(ds::World::Get().WaitLive(0, 5s))
        << "stand-in objects still alive: " << ds::World::Get().Live();
  }
  std::shared_ptr<Connection> Open(const std::vector<std::string>& items = {},
                                   const std::string& server = kProgId) {
    auto r = da::NewAccess(opts_)->Open(ctx_, server, {""}, items);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : nullptr;
  }

  ComOptions opts_;
  utils::Context ctx_ = utils::Context::Background();
  std::shared_ptr<Connection> conn_;
};

TEST_F(DaInProcessTest, ConnectsByProgIdOrClsidWithOneActiveGroupAtTheSyncRate) {
  ds::World::Get().SetItem("A", Item(VT_R8, 1));
  auto access = opcda::access::NewAccess(opcda::access::Options{"da", "", 250ms});
  ASSERT_TRUE(access.ok()) << access.error().Text();
  auto byProgId = access.value()->Open(ctx_, kProgId, {""}, {"A"});
  ASSERT_TRUE(byProgId.ok()) << byProgId.error().Text();
  EXPECT_TRUE(byProgId.value()->IsConnected());
  EXPECT_EQ(ds::World::Get().ClientName(), da::kClientName);
  EXPECT_EQ(ds::World::Get().UpdateRate(), 250u);
  EXPECT_TRUE(ds::World::Get().GroupActive());

  const std::string clsid = com::Narrow(ds::ClsidText(ds::kInProcClsid));
  auto byClsid = access.value()->Open(ctx_, clsid, {""}, {"A"});
  ASSERT_TRUE(byClsid.ok()) << byClsid.error().Text();
  EXPECT_EQ(byClsid.value()->ReadAll(ctx_).at("A").value, utils::Any(1.0));
  EXPECT_EQ(ds::World::Get().GroupsAdded(), 2) << "one private group per connection";

  struct Refused {
    std::string server;
    std::string reason;
  };
  const Refused refused[] = {
      {"No.Such.Server", "connection failed: 0x800401F3 "},
      {"{00000000-1111-2222-3333-444444444444}", "connection failed: 0x80040154 "},
      {"{not a clsid", "connection failed: 0x800401F3 "},
  };
  for (const auto& c : refused) {
    auto r = access.value()->Open(ctx_, c.server, {"", "b"}, {});
    ASSERT_FALSE(r.ok()) << c.server;
    const std::string want = "TryConnect was not successful: " + c.reason;
    EXPECT_EQ(r.error().Text().rfind(want, 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Text().find("; " + c.reason), std::string::npos)
        << "one reason per node: " << r.error().Text();
  }
}

TEST_F(DaInProcessTest, AddsInChunksInTheServersTypeAndNamesEachFailure) {
  for (const char* id : {"A", "C", "D", "E"}) ds::World::Get().SetItem(id, Item(VT_R8, 1));
  ds::Item refused = Item(VT_R8, 1);
  refused.addError = ds::kBadRights;
  ds::World::Get().SetItem("B", std::move(refused));
  opts_.addChunk = 2;
  conn_ = Open();
  ASSERT_TRUE(conn_);

  auto err = conn_->AddItems({"A", "B", "C", "Nope", "D", "E", "A"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "failed to add tag B: 0xC0040006 " + com::Narrow(kReadOnlyText) +
                             "; failed to add tag Nope: " + kUnknownItem)
      << "the server's own text first, then ours, the code kept";
  EXPECT_EQ(ds::World::Get().AddSizes(), (std::vector<std::size_t>{2, 2, 2}));
  for (VARTYPE vt : ds::World::Get().RequestedTypes()) EXPECT_EQ(vt, VT_EMPTY);
  EXPECT_EQ(conn_->ReadIds(), (std::vector<std::string>{"A", "C", "D", "E"}));
  EXPECT_FALSE(conn_->AddItems({"C", "A"}).has_value()) << "ids already added are no failure";
  EXPECT_EQ(ds::World::Get().AddSizes().size(), 3u) << "and are not added again";
}

TEST_F(DaInProcessTest, ReadsValuesQualitiesAndTimesFromTheCacheInChunks) {
  struct Case {
    std::string id;
    ds::Item item;
    utils::Any value;
    std::uint16_t quality;
    std::optional<utils::DateTime> time;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"r8", Item(VT_R8, 2.5, 0xC0, kStamp), 2.5, 0xC0, StampTime(), ""});
  cases.push_back({"i4", Item(VT_I4, -7, 0xC0, kStamp), std::int32_t{-7}, 0xC0, StampTime(), ""});
  cases.push_back({"bool", Item(VT_BOOL, 1, 0xC0, kStamp), true, 0xC0, StampTime(), ""});
  cases.push_back({"bad", Item(VT_R8, 3, 0x18, kStamp), 3.0, 0x18, StampTime(), ""});
  {
    ds::Item waiting;  // never updated: no value, no time
    waiting.quality = 0x20;
    cases.push_back({"waiting", std::move(waiting), nullptr, 0x20, std::nullopt, ""});
  }
  {
    ds::Item broken = Item(VT_R8, 1);
    broken.readError = E_FAIL;
    cases.push_back({"broken", std::move(broken), nullptr, 0, std::nullopt, "0x80004005 "});
  }
  {
    ds::Item text;
    text.value = com::Variant::Text("温度 ok");
    text.time = kStamp;
    cases.push_back({"text", std::move(text), "温度 ok", 0xC0, StampTime(), ""});
  }
  std::vector<std::string> ids;
  for (auto& c : cases) {
    ds::World::Get().SetItem(c.id, std::move(c.item));
    ids.push_back(c.id);
  }
  opts_.readChunk = 3;
  conn_ = Open(ids);
  ASSERT_TRUE(conn_);
  const ReadResult r = conn_->ReadAll(ctx_);
  ASSERT_EQ(r.size(), cases.size());
  for (const auto& c : cases) {
    const auto& got = r.at(c.id);
    EXPECT_TRUE(got.value == c.value) << c.id << ": " << utils::ToText(got.value);
    EXPECT_EQ(got.quality, c.quality) << c.id;
    EXPECT_TRUE(got.timestamp == c.time) << c.id;
    EXPECT_EQ(got.error.substr(0, c.error.size()), c.error) << c.id << ": " << got.error;
    EXPECT_EQ(got.error.empty(), c.error.empty()) << c.id;
  }
  EXPECT_EQ(ds::World::Get().ReadSizes(), (std::vector<std::size_t>{3, 3, 1}));
  for (OPCDATASOURCE s : ds::World::Get().Sources()) EXPECT_EQ(s, OPC_DS_CACHE);
}

TEST_F(DaInProcessTest, WritesGoInTheItemsOwnTypeAndRefusalsSayWhy) {
  ds::World::Get().SetItem("r8", Item(VT_R8, 0));
  ds::World::Get().SetItem("i4", Item(VT_I4, 0));
  ds::World::Get().SetItem("bool", Item(VT_BOOL, 0));
  ds::Item readOnly = Item(VT_R8, 0);
  readOnly.writeError = ds::kBadRights;
  ds::World::Get().SetItem("ro", std::move(readOnly));
  ds::World::Get().SetItem("later", Item(VT_R8, 9));
  conn_ = Open({"r8", "i4", "bool", "ro"});
  ASSERT_TRUE(conn_);

  struct Sent {
    std::string id;
    utils::Any value;
    VARTYPE vt;
    utils::Any readBack;
  };
  const Sent sent[] = {
      {"r8", std::int64_t{5}, VT_R8, 5.0},
      {"i4", true, VT_I4, std::int32_t{1}},  // not the -1 a server's own conversion gives
      {"i4", std::string("12"), VT_I4, std::int32_t{12}},
      {"bool", std::int64_t{0}, VT_BOOL, false},
  };
  for (const auto& c : sent) {
    EXPECT_FALSE(conn_->Write(c.id, c.value).has_value()) << c.id;
    const auto writes = ds::World::Get().Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().value.vt(), c.vt) << c.id << " arrives in its canonical type";
    EXPECT_EQ(conn_->ReadAll(ctx_).at(c.id).value, c.readBack) << c.id;
  }

  struct Refusal {
    std::string id;
    utils::Any value;
    std::string want;  // the start of the error
    bool reachesServer;
  };
  const Refusal refusals[] = {
      {"i4", 1.5, "failed to write tag i4: cannot write 1.5 to an item of type VT_I4: ", false},
      {"i4", 5e9, "failed to write tag i4: cannot write ", false},
      {"ro", 1.0, "failed to write tag ro: 0xC0040006 " + com::Narrow(kReadOnlyText), true},
      {"nope", 1.0, "failed to add tag nope: " + kUnknownItem, false},
  };
  for (const auto& c : refusals) {
    const std::size_t before = ds::World::Get().Writes().size();
    auto err = conn_->Write(c.id, c.value);
    ASSERT_TRUE(err.has_value()) << c.id;
    EXPECT_EQ(err->Text().rfind(c.want, 0), 0u) << err->Text();
    EXPECT_EQ(ds::World::Get().Writes().size(), before + (c.reachesServer ? 1 : 0)) << c.id;
  }

  // An id written before it is read is added write-only, and read once AddItems names it.
  EXPECT_FALSE(conn_->Write("later", 4.0).has_value());
  EXPECT_EQ(conn_->ReadIds(), (std::vector<std::string>{"r8", "i4", "bool", "ro"}));
  EXPECT_FALSE(conn_->AddItems({"later"}).has_value());
  EXPECT_EQ(conn_->ReadAll(ctx_).at("later").value, utils::Any(4.0));
}

TEST_F(DaInProcessTest, IsConnectedFollowsTheServerState) {
  conn_ = Open();
  ASSERT_TRUE(conn_);
  EXPECT_TRUE(conn_->IsConnected());
  ds::World::Get().SetState(OPC_STATUS_SUSPENDED);
  EXPECT_FALSE(conn_->IsConnected());
  ds::World::Get().SetState(OPC_STATUS_RUNNING);
  EXPECT_TRUE(conn_->IsConnected());
}

TEST_F(DaInProcessTest, AHungReadFailsWithinItsLimitAndTheCloseDoesNotWaitForIt) {
  ds::World::Get().SetItem("A", Item(VT_R8, 1));
  ds::Item hung = Item(VT_R8, 2);
  hung.hang = true;
  ds::World::Get().SetItem("B", std::move(hung));
  opts_.callTimeout = 500ms;
  opts_.closeTimeout = ComOptions{}.closeTimeout;  // the 1 s a stop gives a hung call
  opts_.readChunk = 1;
  conn_ = Open({"A", "B"});
  ASSERT_TRUE(conn_);

  auto start = Clock::now();
  const ReadResult r = conn_->ReadAll(ctx_);
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(ds::World::Get().WaitHung(0ms));
  EXPECT_TRUE(r.at("A").error.empty());
  EXPECT_EQ(r.at("B").error, "read timed out after 500ms");
  EXPECT_FALSE(conn_->IsConnected());

  start = Clock::now();
  conn_->Close();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_GT(ds::World::Get().Live(), 0) << "the hung call still holds the objects";
  ds::World::Get().Release();
  EXPECT_TRUE(ds::World::Get().WaitLive(0, 5s)) << "released once the call returns";
  EXPECT_EQ(ds::World::Get().GroupsRemoved(), 1);
}

TEST_F(DaInProcessTest, CloseRemovesTheItemsAndTheGroupAndReleasesEverything) {
  for (const char* id : {"A", "B", "C"}) ds::World::Get().SetItem(id, Item(VT_R8, 1));
  conn_ = Open({"A", "B"});
  ASSERT_TRUE(conn_);
  ASSERT_FALSE(conn_->Write("C", 1.0).has_value());
  conn_->Close();
  EXPECT_EQ(ds::World::Get().ItemsRemoved(), 3u) << "write-only items too";
  EXPECT_EQ(ds::World::Get().GroupsRemoved(), 1);
  EXPECT_EQ(ds::World::Get().Live(), 0);
  EXPECT_FALSE(conn_->IsConnected());
  EXPECT_TRUE(conn_->ReadAll(ctx_).empty());
  EXPECT_TRUE(conn_->Write("A", 1.0).has_value());
  conn_->Close();  // idempotent
}

// --- across processes -------------------------------------------------------------------

ComOptions AcrossOptions() {
  ComOptions opts;
  opts.readChunk = 2;
  return opts;
}

TEST(DaAcrossProcesses, EveryCallCrossesThroughTheProxyStub) {
  LocalServer server(1, L"--items 3 --bad Item.2 --waiting W --fail F --int I --refuse R");
  ASSERT_TRUE(server.ok()) << server.why();
  const auto ctx = utils::Context::Background();
  auto access = da::NewAccess(AcrossOptions());
  int round = 0;
  for (const std::string& name : {server.ProgId(), server.Clsid()}) {
    ++round;  // the second round meets the first one's writes: the server lives on
    auto open = access->Open(ctx, name, {""}, {});
    ASSERT_TRUE(open.ok()) << name << ": " << open.error().Text();
    std::shared_ptr<Connection> conn = open.value();
    auto err = conn->AddItems({"Item.1", "Item.2", "Item.3", "W", "F", "I", "R", "Nope"});
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), "failed to add tag Nope: " + kUnknownItem);

    ReadResult r = conn->ReadAll(ctx);
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r.at("Item.1").value, utils::Any(round == 1 ? 1.0 : 5.0));
    EXPECT_EQ(r.at("Item.1").quality, 0xC0);
    ASSERT_TRUE(r.at("Item.1").timestamp.has_value());
    EXPECT_GT(r.at("Item.1").timestamp->time.time_since_epoch().count(), 0) << "the server's time";
    EXPECT_EQ(r.at("Item.2").quality, 0x18);
    EXPECT_EQ(r.at("W").quality, 0x20);
    EXPECT_TRUE(r.at("W").value.IsNull());
    EXPECT_FALSE(r.at("W").timestamp.has_value()) << "a zero FILETIME is no time";
    EXPECT_EQ(r.at("F").error.rfind("0x80004005 ", 0), 0u) << r.at("F").error;
    EXPECT_EQ(r.at("I").value, utils::Any(std::int32_t{round == 1 ? 7 : 3}));

    EXPECT_FALSE(conn->Write("Item.1", 5.0).has_value());
    EXPECT_FALSE(conn->Write("I", std::string("3")).has_value()) << "converted to VT_I4 first";
    auto refused = conn->Write("I", 0.5);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->Text().rfind(
                  "failed to write tag I: cannot write 0.5 to an item of type VT_I4", 0),
              0u)
        << refused->Text();
    // Under Wine 8 the server's text does not come back through the proxy/stub (the string
    // of IOPCCommon::GetErrorString arrives empty); ours then stands in, the code kept.
    refused = conn->Write("R", 1.0);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->Text().rfind("failed to write tag R: 0xC0040006 ", 0), 0u)
        << refused->Text();
    r = conn->ReadAll(ctx);
    EXPECT_EQ(r.at("Item.1").value, utils::Any(5.0));
    EXPECT_EQ(r.at("I").value, utils::Any(std::int32_t{3}));
    EXPECT_TRUE(conn->IsConnected());
    conn->Close();
  }
  EXPECT_EQ(ds::World::Get().Live(), 0) << "served by the other process, not this one";
}

TEST(DaAcrossProcesses, AHungServerFailsTheReadInTimeAndTheCloseStaysBounded) {
  LocalServer server(2, L"--items 1 --hang H");
  ASSERT_TRUE(server.ok()) << server.why();
  const auto ctx = utils::Context::Background();
  ComOptions opts = AcrossOptions();
  opts.callTimeout = 1s;
  auto open = da::NewAccess(opts)->Open(ctx, server.ProgId(), {""}, {"Item.1", "H"});
  ASSERT_TRUE(open.ok()) << open.error().Text();
  std::shared_ptr<Connection> conn = open.value();
  const DWORD pid = server.Pid();
  ASSERT_NE(pid, 0u);

  auto start = Clock::now();
  const ReadResult r = conn->ReadAll(ctx);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(r.at("H").error, "read timed out after 1s");
  EXPECT_FALSE(conn->IsConnected());
  start = Clock::now();
  conn->Close();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(LocalServer::Kill(pid)) << "the hung server, ended by the test";
}

TEST(DaAcrossProcesses, AKilledServerFailsReadsAtOnce) {
  LocalServer server(3, L"--items 2");
  ASSERT_TRUE(server.ok()) << server.why();
  const auto ctx = utils::Context::Background();
  auto access = da::NewAccess(AcrossOptions());
  auto open = access->Open(ctx, server.ProgId(), {""}, {"Item.1", "Item.2"});
  ASSERT_TRUE(open.ok()) << open.error().Text();
  std::shared_ptr<Connection> conn = open.value();
  ASSERT_EQ(conn->ReadAll(ctx).at("Item.2").value, utils::Any(2.0));
  const DWORD pid = server.Pid();
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(LocalServer::Kill(pid));

  const auto start = Clock::now();
  const ReadResult r = conn->ReadAll(ctx);
  EXPECT_LT(Clock::now() - start, 3s) << "not the 10 s call limit";
  ASSERT_EQ(r.size(), 2u);
  for (const auto& [id, st] : r) {
    EXPECT_EQ(st.error.rfind("0x800706BA ", 0), 0u) << id << ": " << st.error;
  }
  EXPECT_FALSE(conn->IsConnected());
  conn->Close();

  // A reconnect starts a new server on Windows. Wine 8's class table keeps the killed
  // server's registration and hands out its dead reference, so no new one starts.
  auto again = access->Open(ctx, server.ProgId(), {""}, {"Item.1"});
  if (UnderWine()) {
    EXPECT_FALSE(again.ok()) << "Wine now reconnects: README's note is out of date";
  } else {
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(again.value()->ReadAll(ctx).at("Item.1").value, utils::Any(1.0));
  }
}

}  // namespace

// Browsing through the proxy/stub: the enumerators, the property arrays and their strings
// cross processes. The local servers' classes are numbered apart from the tests above. Wine 8's
// proxy/stub loses GetItemID's string, as it does GetErrorString's: under Wine the ids here are
// the backend's fallback, the path and the name joined (the server's own ids are tested in
// da_browse_test.cpp).
TEST(DaAcrossProcesses, BrowsesHierarchicalAndFlatSpacesAndReportsAFailingOne) {
  const auto ctx = utils::Context::Background();
  auto access = da::NewAccess(AcrossOptions());
  struct Case {
    unsigned char n;
    std::wstring args;
  };
  for (const Case& c : {Case{10, L"--tree"}, Case{11, L"--flat-space"}}) {
    LocalServer server(c.n, c.args);
    ASSERT_TRUE(server.ok()) << server.why();
    auto open = access->Open(ctx, server.ProgId(), {""}, {});
    ASSERT_TRUE(open.ok()) << open.error().Text();
    auto r = open.value()->Browse(ctx, opcda::access::BrowseRequest{"Plant", 16});
    ASSERT_TRUE(r.ok()) << com::Narrow(c.args) << ": " << r.error().Text();
    EXPECT_FALSE(r->truncated);
    ASSERT_EQ(r->root.branches.size(), 2u) << com::Narrow(c.args);
    const auto& area1 = r->root.branches[0];
    EXPECT_EQ(area1.path, "Plant.Area1");
    ASSERT_EQ(area1.items.size(), 2u);
    const auto& temp = area1.items[1];
    EXPECT_EQ(temp.itemId, "Plant.Area1.Temp");
    EXPECT_EQ(temp.dataType, "VT_R8");
    EXPECT_TRUE(temp.readable);
    EXPECT_FALSE(temp.writable);
    EXPECT_EQ(temp.units, "°C");
    EXPECT_EQ(temp.description, "温度 of area 1");
    ASSERT_EQ(area1.branches.size(), 1u);
    ASSERT_EQ(area1.branches[0].items.size(), 1u);
    EXPECT_EQ(area1.branches[0].items[0].itemId, "Plant.Area1.Pump.Running");
    EXPECT_EQ(area1.branches[0].items[0].dataType, "VT_BOOL");
    ASSERT_EQ(r->root.items.size(), 1u);
    EXPECT_EQ(r->root.items[0].itemId, "Plant.Name");
    open.value()->Close();
  }

  LocalServer failing(12, L"--tree --browse-fails");
  ASSERT_TRUE(failing.ok()) << failing.why();
  auto open = access->Open(ctx, failing.ProgId(), {""}, {});
  ASSERT_TRUE(open.ok()) << open.error().Text();
  auto r = open.value()->Browse(ctx, opcda::access::BrowseRequest{"", 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("browse failed: BrowseOPCItemIDs(OPC_BRANCH) at the root: "
                                   "0x80004005 ",
                                   0),
            0u)
      << r.error().Text();
  EXPECT_TRUE(open.value()->IsConnected()) << "the server lives on";
  open.value()->Close();
  EXPECT_EQ(ds::World::Get().Live(), 0) << "served by the other processes, not this one";
}
