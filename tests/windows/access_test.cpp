// The COM access against the stand-in server, through real COM calls.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/access/com/com_access.h"
#include "stand_in.h"
#include "test_flags.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using opcda::access::Connection;
using opcda::access::ReadResult;
using opcda::access::com::ComOptions;
using standin::ItemSetup;
using standin::World;
namespace com = opcda::access::com;

constexpr const char* kServer = "Sim.OPC.1";
// The text expected for an item that cannot be added: the HRESULT in hex, then its message.
constexpr const char* kUnknownItem =
    "0xC0040007 The item ID is not defined in the server address space";

// Builds a VARIANT of a given type: set writes the union member, and vt is stored last so that it
// names the member just written.
com::Variant Native(VARTYPE vt, const std::function<void(VARIANT&)>& set) {
  com::Variant v;
  set(*v.get());
  v.get()->vt = vt;
  return v;
}

// Leaves the other settings at their defaults; the tests change quality, timestamp or the failure
// flags on the result.
ItemSetup ItemOf(com::Variant value) {
  ItemSetup s;
  s.value = std::move(value);
  return s;
}

// Widens Unix milliseconds to the nanosecond clock that DateTime holds, so that timestamps can be
// compared exactly.
utils::DateTime At(std::int64_t unixMs) {
  return utils::DateTime{
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::milliseconds(unixMs))};
}

class ComAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    World::Get().Reset();
    World::Get().SetKnownServer(kServer);
    opts_.openTimeout = 5s;
    opts_.addTimeout = 5s;
    // Generous, so a loaded machine never times out a call that does not hang.
    opts_.callTimeout = 5s;
    opts_.statusTimeout = 5s;
    opts_.closeTimeout = 5s;
  }

  void TearDown() override {
    // The order matters: a hung call has to return before its connection can close, and the live
    // count can reach 0 after that. The wait allows for a thread that is still cleaning up.
    World::Get().Release();  // nothing may stay hung past a test
    conn_.reset();
    EXPECT_TRUE(World::Get().WaitLive(0, 5s))
        << "stand-in objects still alive: " << World::Get().Live();
  }

  // Reads opts_ at the time of the call, so a test has to change them before it. On failure it
  // records the error and returns null, which the tests check before they use the connection. An
  // empty node name stands for the local machine.
  std::shared_ptr<Connection> Open(const std::vector<std::string>& nodes = {""},
                                   const std::vector<std::string>& items = {}) {
    auto r = com::NewAccess(opts_)->Open(ctx_, kServer, nodes, items);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : nullptr;
  }

  void SetItems(const std::vector<std::string>& ids) {
    for (const auto& id : ids)
      World::Get().SetItem(id, ItemOf(Native(VT_I4, [](VARIANT& v) { v.lVal = 1; })));
  }

  ComOptions opts_;
  utils::Context ctx_ = utils::Context::Background();
  // Held by the fixture so that TearDown can drop the connection before it counts live objects,
  // even when a test ends early.
  std::shared_ptr<Connection> conn_;
};

TEST_F(ComAccessTest, ConnectsThroughTheFactoryByProgIdWithServerName) {
  // Goes through the general factory, which picks the COM access by the name "com"; most tests
  // here call com::NewAccess directly to pass their own options.
  auto access = opcda::access::NewAccess(opcda::access::Options{"com", ""});
  ASSERT_TRUE(access.ok()) << access.error().Text();
  auto local = access.value()->Open(ctx_, kServer, {""}, {});
  ASSERT_TRUE(local.ok()) << local.error().Text();
  EXPECT_TRUE(local.value()->IsConnected());
  auto remote = access.value()->Open(ctx_, kServer, {"plant-host"}, {});
  ASSERT_TRUE(remote.ok()) << remote.error().Text();

  const auto calls = World::Get().Connects();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].server, kServer);
  EXPECT_EQ(calls[0].argCount, 1u) << "the local machine leaves the node out";
  EXPECT_EQ(calls[1].server, kServer);
  EXPECT_EQ(calls[1].node, "plant-host");
  EXPECT_EQ(calls[1].argCount, 2u);
  EXPECT_EQ(World::Get().CreatedBy(), L"OPC.Automation.1");

  local.value()->Close();
  remote.value()->Close();
  EXPECT_EQ(World::Get().Disconnects(), 2);
  // Both connections are still referenced here, so the count of 0 shows that Close itself releases
  // the objects, not the destructor.
  EXPECT_EQ(World::Get().Live(), 0);
}

TEST_F(ComAccessTest, FallsBackToTheWrapperProgId) {
  // With the first ProgID gone, creation has to move on to the second; once both are gone, the
  // error must list the two attempts in that order.
  standin::UnmapProgId(L"OPC.Automation.1");
  conn_ = Open();
  EXPECT_EQ(World::Get().CreatedBy(), L"Graybox.OPC.DAWrapper.1");
  conn_.reset();

  standin::UnmapProgId(L"Graybox.OPC.DAWrapper.1");
  auto r = com::NewAccess(opts_)->Open(ctx_, kServer, {""}, {});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix. The system's own text for the failure follows it and
  // is not pinned down.
  EXPECT_EQ(
      r.error().Text().rfind("cannot create the OPC automation object: OPC.Automation.1: ", 0), 0u)
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("; Graybox.OPC.DAWrapper.1: "), std::string::npos);

  // Puts back both mappings that this test removed, since other tests create the object through
  // them.
  ASSERT_TRUE(standin::MapProgId(L"OPC.Automation.1", standin::kAutomationClsid));
  ASSERT_TRUE(standin::MapProgId(L"Graybox.OPC.DAWrapper.1", standin::kWrapperClsid));
}

TEST_F(ComAccessTest, ConnectTriesEachNodeAndNamesEveryFailure) {
  World::Get().RefuseNode("a");
  World::Get().RefuseNode("b");
  auto access = com::NewAccess(opts_);

  auto refused = access->Open(ctx_, kServer, {"a", "b"}, {});
  ASSERT_FALSE(refused.ok());
  // Two refused nodes give two parts, joined by "; " in the order they were tried.
  EXPECT_EQ(refused.error().Text(),
            "TryConnect was not successful: "
            "connection failed: 0x800706BA The RPC server is unavailable; "
            "connection failed: 0x800706BA The RPC server is unavailable");

  auto unknown = access->Open(ctx_, "No.Such.Server", {""}, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text(),
            "TryConnect was not successful: connection failed: 0x80040154 Class not registered");
  EXPECT_EQ(World::Get().Live(), 0) << "a failed open releases the server object";

  auto second = access->Open(ctx_, kServer, {"a", "c", "d"}, {});
  ASSERT_TRUE(second.ok()) << second.error().Text();
  const auto calls = World::Get().Connects();
  // Two tries for a and b, one for the unknown server, then a and c, make five; d is not tried
  // because c answered.
  ASSERT_EQ(calls.size(), 5u) << "the first success ends the tries";
  EXPECT_EQ(calls[3].node, "a");
  EXPECT_EQ(calls[4].node, "c");
}

TEST_F(ComAccessTest, AddsWhatItCanAndNamesTheRest) {
  SetItems({"A", "C"});
  // B is defined but set to fail when added, while X is not defined at all; both must be reported
  // with the same text.
  ItemSetup bad = ItemOf(Native(VT_I4, [](VARIANT& v) { v.lVal = 1; }));
  bad.failAdd = true;
  World::Get().SetItem("B", std::move(bad));
  conn_ = Open();
  ASSERT_TRUE(conn_);

  auto err = conn_->AddItems({"A", "B", "C", "X"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), std::string("failed to add tag B: ") + kUnknownItem +
                             "; failed to add tag X: " + kUnknownItem);
  // The count includes the two refused ids, so it is a count of attempts. It has to stay at 4 when
  // A and C are asked for again below.
  EXPECT_EQ(World::Get().Adds().size(), 4u);
  EXPECT_EQ(World::Get().AddItemsSizes(), std::vector<std::size_t>{4}) << "in one call";

  const ReadResult r = conn_->ReadAll(ctx_);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_TRUE(r.count("A") && r.count("C"));
  EXPECT_FALSE(conn_->AddItems({"A", "C"}).has_value()) << "ids already added are no failure";
  EXPECT_EQ(World::Get().Adds().size(), 4u) << "and are not added twice";
}

TEST_F(ComAccessTest, ReadsEveryVariantKindAsItsValue) {
  struct Case {
    std::string id;
    com::Variant native;
    utils::Any want;
  };
  std::vector<Case> cases;
  cases.push_back({"i1", Native(VT_I1, [](VARIANT& v) { v.cVal = -5; }), std::int8_t(-5)});
  cases.push_back({"ui1", Native(VT_UI1, [](VARIANT& v) { v.bVal = 200; }), std::uint8_t(200)});
  cases.push_back({"i2", Native(VT_I2, [](VARIANT& v) { v.iVal = -300; }), std::int16_t(-300)});
  cases.push_back(
      {"ui2", Native(VT_UI2, [](VARIANT& v) { v.uiVal = 60000; }), std::uint16_t(60000)});
  cases.push_back({"i4", Native(VT_I4, [](VARIANT& v) { v.lVal = -70000; }), std::int32_t(-70000)});
  cases.push_back({"int", Native(VT_INT, [](VARIANT& v) { v.intVal = -7; }), std::int32_t(-7)});
  cases.push_back({"ui4", Native(VT_UI4, [](VARIANT& v) { v.ulVal = 4000000000u; }),
                   std::uint32_t(4000000000u)});
  cases.push_back({"uint", Native(VT_UINT, [](VARIANT& v) { v.uintVal = 7; }), std::uint32_t(7)});
  cases.push_back({"i8", Native(VT_I8, [](VARIANT& v) { v.llVal = -5000000000000; }),
                   std::int64_t(-5000000000000)});
  cases.push_back({"ui8", Native(VT_UI8, [](VARIANT& v) { v.ullVal = 18000000000000000000ull; }),
                   std::uint64_t(18000000000000000000ull)});
  cases.push_back({"r4", Native(VT_R4, [](VARIANT& v) { v.fltVal = 1.5f; }), 1.5f});
  cases.push_back({"r8", Native(VT_R8, [](VARIANT& v) { v.dblVal = 2.25; }), 2.25});
  cases.push_back({"true", Native(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_TRUE; }), true});
  cases.push_back({"one", Native(VT_BOOL, [](VARIANT& v) { v.boolVal = 1; }), true});
  cases.push_back({"false", Native(VT_BOOL, [](VARIANT& v) { v.boolVal = VARIANT_FALSE; }), false});
  cases.push_back({"text", com::Variant::Text("héllo 温度"), "héllo 温度"});
  cases.push_back({"blank", com::Variant::Text(""), ""});
  // 2024-05-06 06:00:00 UTC
  cases.push_back(
      {"date", Native(VT_DATE, [](VARIANT& v) { v.date = 45418.25; }), At(1714975200000)});
  cases.push_back({"empty", Native(VT_EMPTY, [](VARIANT&) {}), nullptr});
  cases.push_back({"null", Native(VT_NULL, [](VARIANT&) {}), nullptr});
  cases.push_back(
      {"error", Native(VT_ERROR, [](VARIANT& v) { v.scode = DISP_E_PARAMNOTFOUND; }), nullptr});
  cases.push_back({"cy", Native(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 12345; }), nullptr});
  {
    com::Variant dec;
    VarDecFromI4(5, &dec.get()->decVal);
    dec.get()->vt = VT_DECIMAL;
    cases.push_back({"decimal", std::move(dec), nullptr});
  }
  {
    com::Variant arr;
    arr.get()->parray = SafeArrayCreateVector(VT_I4, 0, 3);
    arr.get()->vt = VT_ARRAY | VT_I4;
    cases.push_back({"array", std::move(arr), nullptr});
  }
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    World::Get().SetItem(c.id, ItemOf(c.native));
    ids.push_back(c.id);
  }
  ItemSetup stamped = ItemOf(Native(VT_R8, [](VARIANT& v) { v.dblVal = 1; }));
  stamped.quality = 0x1C;  // bad, out of service
  stamped.timestamp = 45418.25;
  World::Get().SetItem("stamped", std::move(stamped));
  ids.push_back("stamped");
  // Never updated: the zero FILETIME as the wrapper gives it, 1601-01-01.
  ItemSetup never = ItemOf(Native(VT_R8, [](VARIANT& v) { v.dblVal = 2; }));
  never.timestamp = -109205.0;
  World::Get().SetItem("never", std::move(never));
  ids.push_back("never");

  conn_ = Open({""}, ids);
  ASSERT_TRUE(conn_);
  const ReadResult r = conn_->ReadAll(ctx_);
  ASSERT_EQ(r.size(), ids.size());
  for (const auto& c : cases) {
    EXPECT_TRUE(r.at(c.id).value == c.want)
        << c.id << ": got " << utils::ToText(r.at(c.id).value) << " of kind index "
        << r.at(c.id).value.storage().index() << ", want index " << c.want.storage().index();
    EXPECT_EQ(r.at(c.id).quality, 0xC0) << c.id;
  }
  EXPECT_EQ(r.at("stamped").quality, 0x1C);
  EXPECT_TRUE(r.at("stamped").timestamp == At(1714975200000));
  EXPECT_FALSE(r.at("never").timestamp.has_value()) << "1601-01-01 is no time";
  EXPECT_TRUE(r.at("never").value == utils::Any(2.0));
  for (LONG source : World::Get().ReadSources())
    EXPECT_EQ(source, 1) << "reads come from the cache";
}

TEST_F(ComAccessTest, AnItemThatCannotBeReadFailsAloneAndTheOthersAreRead) {
  SetItems({"A", "C"});
  ItemSetup broken = ItemOf(Native(VT_I4, [](VARIANT& v) { v.lVal = 1; }));
  // Unlike failAdd, this lets B join the group and fail when its value is read, so its entry is
  // present in the result with an error.
  broken.failRead = true;
  World::Get().SetItem("B", std::move(broken));
  conn_ = Open({""}, {"A", "B", "C"});
  ASSERT_TRUE(conn_);
  const ReadResult r = conn_->ReadAll(ctx_);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.at("A").value, utils::Any(std::int32_t{1}));
  EXPECT_EQ(r.at("C").value, utils::Any(std::int32_t{1}));
  EXPECT_TRUE(r.at("A").error.empty());
  // A prefix check again: the HRESULT is fixed, the message after it is not.
  EXPECT_EQ(r.at("B").error.rfind("0x80004005", 0), 0u) << r.at("B").error;
  EXPECT_TRUE(r.at("B").value.IsNull());
}

TEST_F(ComAccessTest, ReadsAndAddsInChunksFromAnActiveGroupAtTheSyncRate) {
  SetItems({"A", "B", "C", "D", "E"});
  // Five items in chunks of two must go out as calls of 2, 2 and 1, both when they are added and
  // when they are read.
  opts_.addChunk = 2;
  opts_.readChunk = 2;
  // Has to arrive at the group as the number 250, in milliseconds.
  opts_.updateRate = 250ms;
  conn_ = Open();
  ASSERT_TRUE(conn_);
  ASSERT_FALSE(conn_->AddItems({"A", "B", "C", "D", "E"}).has_value());
  const ReadResult r = conn_->ReadAll(ctx_);
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(World::Get().AddItemsSizes(), (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(World::Get().SyncReadSizes(), (std::vector<std::size_t>{2, 2, 1}));
  const standin::GroupSettings g = World::Get().Group();
  EXPECT_EQ(g.updateRate, 250);
  EXPECT_TRUE(g.active);
  EXPECT_FALSE(g.subscribed);
}

TEST_F(ComAccessTest, WritesOfAnUnknownTypeArriveWithTheirVariantTypes) {
  ItemSetup w = ItemOf(Native(VT_I4, [](VARIANT& v) { v.lVal = 1; }));
  w.canonical = VT_EMPTY;  // the wrapper does not say
  World::Get().SetItem("W", std::move(w));
  conn_ = Open({""}, {"W"});
  ASSERT_TRUE(conn_);
  struct Case {
    utils::Any value;
    VARTYPE vt;
    std::function<bool(const VARIANT&)> same;
  };
  const std::vector<Case> cases = {
      {"温度 high", VT_BSTR,
       [](const VARIANT& v) { return com::BstrText(v.bstrVal) == "温度 high"; }},
      {2.5, VT_R8, [](const VARIANT& v) { return v.dblVal == 2.5; }},
      {true, VT_BOOL, [](const VARIANT& v) { return v.boolVal == VARIANT_TRUE; }},
      {false, VT_BOOL, [](const VARIANT& v) { return v.boolVal == VARIANT_FALSE; }},
      {nullptr, VT_NULL, [](const VARIANT&) { return true; }},
  };
  for (const auto& c : cases) {
    auto err = conn_->Write("W", c.value);
    EXPECT_FALSE(err.has_value()) << utils::ToText(c.value) << ": " << err->Text();
  }
  const auto writes = World::Get().Writes();
  ASSERT_EQ(writes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(writes[i].id, "W");
    EXPECT_EQ(writes[i].value.vt(), cases[i].vt) << utils::ToText(cases[i].value);
    EXPECT_TRUE(cases[i].same(*writes[i].value)) << utils::ToText(cases[i].value);
  }

  auto list = conn_->Write("W", utils::Any(utils::AnyList{1.0, 2.0}));
  EXPECT_TRUE(list.has_value()) << "a list has no VARIANT form";
  EXPECT_EQ(World::Get().Writes().size(), cases.size()) << "and never reaches the server";
}

TEST_F(ComAccessTest, WritesAreConvertedToTheItemsTypeOrRefusedBeforeTheServer) {
  SetItems({"I"});  // VT_I4
  World::Get().SetItem("F", ItemOf(Native(VT_R4, [](VARIANT& v) { v.fltVal = 0; })));
  conn_ = Open({""}, {"I"});  // F is added by its first write
  ASSERT_TRUE(conn_);
  ASSERT_FALSE(conn_->Write("I", true).has_value());
  ASSERT_FALSE(conn_->Write("I", 42.0).has_value());
  ASSERT_FALSE(conn_->Write("F", std::string("2.5")).has_value());
  auto writes = World::Get().Writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].value.vt(), VT_I4);
  EXPECT_EQ(writes[0].value.get()->lVal, 1) << "true is 1, not VARIANT_TRUE's -1";
  EXPECT_EQ(writes[1].value.get()->lVal, 42);
  EXPECT_EQ(writes[2].value.vt(), VT_R4);
  EXPECT_EQ(writes[2].value.get()->fltVal, 2.5f);

  auto fraction = conn_->Write("I", 1.5);
  ASSERT_TRUE(fraction.has_value());
  EXPECT_EQ(fraction->Text(),
            "failed to write tag I: cannot write 1.5 to an item of type VT_I4: not a whole number");
  auto big = conn_->Write("I", 3e9);
  ASSERT_TRUE(big.has_value());
  EXPECT_NE(big->Text().find("out of range"), std::string::npos) << big->Text();
  EXPECT_EQ(World::Get().Writes().size(), 3u) << "refusals never reach the server";
}

TEST_F(ComAccessTest, ErrorTextsComeFromTheServerWithTheirCode) {
  ItemSetup locked = ItemOf(Native(VT_I4, [](VARIANT& v) { v.lVal = 1; }));
  locked.failWrite = static_cast<HRESULT>(0xC0040006);
  World::Get().SetItem("L", locked);
  World::Get().SetItem("M", locked);
  ItemSetup gone = ItemOf(Native(VT_I4, [](VARIANT& v) { v.lVal = 1; }));
  gone.failWrite = static_cast<HRESULT>(0xC0041234);  // a code of the server's own
  World::Get().SetItem("G", gone);
  World::Get().SetErrorString(static_cast<HRESULT>(0xC0040006), "Item is read-only.\r\n");
  conn_ = Open({""}, {"L", "M", "G"});
  ASSERT_TRUE(conn_);

  auto err = conn_->Write("L", 1.0);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "failed to write tag L: 0xC0040006 Item is read-only");
  ASSERT_TRUE(conn_->Write("M", 1.0).has_value());
  EXPECT_EQ(World::Get().ErrorStringCalls(), 1) << "asked once per code";
  auto own = conn_->Write("G", 1.0);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->Text(), "failed to write tag G: 0xC0041234 unknown error")
      << "neither the server nor anyone else knows it: the code stays";

  // Per-item add errors are asked of the server too.
  World::Get().SetErrorString(static_cast<HRESULT>(0xC0040007), "No such tag");
  auto add = conn_->AddItems({"X"});
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(add->Text(), "failed to add tag X: 0xC0040007 No such tag");
}

TEST_F(ComAccessTest, ACLSIDConnectsThroughItsProgId) {
  const std::wstring clsid = L"{6D2E91A4-3B7C-4F05-A1D8-92C4E0B7F315}";
  ASSERT_TRUE(standin::RegisterServerProgId(clsid, L"Sim.OPC.1"));
  auto braced = com::NewAccess(opts_)->Open(ctx_, com::Narrow(clsid), {""}, {});
  ASSERT_TRUE(braced.ok()) << braced.error().Text();
  auto bare = com::NewAccess(opts_)->Open(ctx_, "6d2e91a4-3b7c-4f05-a1d8-92c4e0b7f315", {""}, {});
  ASSERT_TRUE(bare.ok()) << bare.error().Text();
  const auto calls = World::Get().Connects();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].server, kServer) << "the wrapper's Connect takes ProgIDs only";
  EXPECT_EQ(calls[1].server, kServer);
  braced.value()->Close();
  bare.value()->Close();
  standin::UnregisterServerProgId(clsid);

  auto unknown = com::NewAccess(opts_)->Open(ctx_, com::Narrow(clsid), {""}, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Text().find("no ProgID for " + com::Narrow(clsid)), std::string::npos)
      << unknown.error().Text();
  EXPECT_EQ(World::Get().Connects().size(), 2u) << "nothing to connect to";
}

TEST_F(ComAccessTest, WriteAddsAnUnknownItemWriteOnly) {
  SetItems({"A", "W"});
  conn_ = Open({""}, {"A"});
  ASSERT_TRUE(conn_);

  EXPECT_FALSE(conn_->Write("W", 7.0).has_value());
  EXPECT_FALSE(conn_->Write("W", 8.0).has_value());
  const auto adds = World::Get().Adds();
  ASSERT_EQ(adds.size(), 2u) << "W is added once";
  EXPECT_EQ(adds[1].first, "W");
  const ReadResult r = conn_->ReadAll(ctx_);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.count("A")) << "the write-only item is not read";
  EXPECT_EQ(World::Get().ReadSources().size(), 1u);

  auto err = conn_->Write("Nope", 1.0);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), std::string("failed to add tag Nope: ") + kUnknownItem);

  // An item added for reading is written through its item object; a written one asked for
  // reading later is read from then on.
  EXPECT_FALSE(conn_->Write("A", 3.0).has_value());
  EXPECT_EQ(World::Get().Writes().back().id, "A");
  ASSERT_FALSE(conn_->AddItems({"W"}).has_value());
  const ReadResult both = conn_->ReadAll(ctx_);
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at("W").value, utils::Any(std::int32_t{8})) << "written as the item's VT_I4";
}

TEST_F(ComAccessTest, IsConnectedFollowsServerState) {
  conn_ = Open();
  ASSERT_TRUE(conn_);
  EXPECT_TRUE(conn_->IsConnected());
  // The connection stays open throughout; what changes is the state the server reports, and state
  // 1 is the one that counts as connected.
  World::Get().SetServerState(4);  // suspended
  EXPECT_FALSE(conn_->IsConnected());
  World::Get().SetServerState(1);
  EXPECT_TRUE(conn_->IsConnected());
  World::Get().FailServerState(true);
  EXPECT_FALSE(conn_->IsConnected()) << "a state that cannot be read is not running";
  World::Get().FailServerState(false);
  conn_->Close();
  EXPECT_FALSE(conn_->IsConnected());
}

TEST_F(ComAccessTest, CloseReleasesEverythingAndStaysClosed) {
  SetItems({"A", "W"});
  conn_ = Open({""}, {"A"});
  ASSERT_TRUE(conn_);
  EXPECT_EQ(conn_->ReadAll(ctx_).size(), 1u);
  EXPECT_FALSE(conn_->Write("W", 1.0).has_value());
  // Shows that there are objects to release, so that the 0 after Close proves something.
  EXPECT_GT(World::Get().Live(), 0);

  conn_->Close();
  EXPECT_EQ(World::Get().Live(), 0) << "items, collections, group and server released";
  EXPECT_EQ(World::Get().Disconnects(), 1);
  // After Close a read gives an empty result, whereas a write or an add returns an error.
  EXPECT_TRUE(conn_->ReadAll(ctx_).empty());
  auto err = conn_->Write("A", 1.0);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "connection closed");
  EXPECT_TRUE(conn_->AddItems({"A"}).has_value());
  // A second Close must do nothing, so the disconnect count stays at 1.
  conn_->Close();
  EXPECT_EQ(World::Get().Disconnects(), 1);
}

TEST_F(ComAccessTest, HungReadReturnsInBoundedTimeAndReportsTheConnectionFailed) {
  SetItems({"A", "B", "C"});
  opts_.callTimeout = 1s;
  // One item per call, so the hang splits the read cleanly: A has returned, B hangs and C is not
  // sent.
  opts_.readChunk = 1;
  conn_ = Open({""}, {"A", "B", "C"});
  ASSERT_TRUE(conn_);
  World::Get().HangRead("B");

  const auto start = std::chrono::steady_clock::now();
  const ReadResult r = conn_->ReadAll(ctx_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s) << "bounded by the call timeout";
  // A wait of 0 ms asks whether the call is hanging now, which proves that ReadAll came back
  // without it.
  ASSERT_TRUE(World::Get().WaitHung(0ms));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r.at("A").error.empty()) << "read before the hang";
  EXPECT_EQ(r.at("B").error, "read timed out after 1s");
  EXPECT_EQ(r.at("C").error, "read timed out after 1s") << "never asked for";

  // An unfinished call marks the connection as failed. Later calls return at once instead of
  // queueing behind it, which is how the caller learns that it must open a new one.
  EXPECT_FALSE(conn_->IsConnected());
  auto err = conn_->Write("A", 1.0);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "OPC server not responding: an earlier call has not returned");
  EXPECT_TRUE(conn_->ReadAll(ctx_).empty());

  // Released before Close, so that Close can join the thread rather than run into its own timeout.
  World::Get().Release();
  conn_->Close();  // the released read returns and the thread closes and is joined
  EXPECT_EQ(World::Get().Live(), 0);
  // The two reads are A and B; C was dropped when B was given up on.
  EXPECT_EQ(World::Get().ReadSources().size(), 2u) << "no read after the one given up on";
}

TEST_F(ComAccessTest, ReadGivesUpWhenTheContextEnds) {
  SetItems({"A", "B"});
  // Far longer than the test allows, so that the cancelled context is what ends the read.
  opts_.callTimeout = 60s;
  opts_.readChunk = 1;
  conn_ = Open({""}, {"A", "B"});
  ASSERT_TRUE(conn_);
  World::Get().HangRead("B");
  auto [ctx, cancel] = ctx_.WithCancel();
  // Waits until B hangs before it cancels, so that the cancel lands in the middle of the read and
  // A has its value by then.
  std::thread canceller([cancel = cancel] {
    World::Get().WaitHung(10s);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const ReadResult r = conn_->ReadAll(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not the 60 s call timeout";
  canceller.join();
  // Unlike a call timeout, which reports B and C with an error, a cancelled read returns just what
  // had arrived.
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.count("A"));
}

TEST_F(ComAccessTest, CloseOfAHungConnectionDoesNotWaitForeverAndCleansUpLater) {
  SetItems({"A", "B"});
  opts_.callTimeout = 1s;
  // Close may wait this long for the hung thread; the read before it has already used up its own 1
  // s.
  opts_.closeTimeout = 200ms;
  opts_.readChunk = 1;
  conn_ = Open({""}, {"A", "B"});
  ASSERT_TRUE(conn_);
  World::Get().HangRead("B");
  // Called for its effect: it returns after the call timeout and leaves the connection's thread
  // stuck in the read of B.
  conn_->ReadAll(ctx_);
  ASSERT_TRUE(World::Get().WaitHung(0ms));

  const auto start = std::chrono::steady_clock::now();
  conn_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_GT(World::Get().Live(), 0) << "the hung call still holds the objects";

  World::Get().Release();
  EXPECT_TRUE(World::Get().WaitLive(0, 5s)) << "released once the call returns";
  // The thread left behind still disconnects from the server by itself once its call returns.
  EXPECT_EQ(World::Get().Disconnects(), 1);
}

TEST_F(ComAccessTest, CloseWithAHungServerEndsEveryWaitWithinTheGrace) {
  SetItems({"A", "B"});
  opts_ = ComOptions{};  // the shipped limits: 10 s per read, 3 s per status, 1 s of grace
  conn_ = Open({""}, {"A", "B"});
  ASSERT_TRUE(conn_);
  World::Get().HangRead("B");
  auto read = std::async(std::launch::async, [this] { return conn_->ReadAll(ctx_); });
  ASSERT_TRUE(World::Get().WaitHung(5s));
  World::Get().HangServerState();  // the status call hangs too, as a hung server's does
  auto status = std::async(std::launch::async, [this] { return conn_->IsConnected(); });
  ASSERT_TRUE(World::Get().WaitHung(5s));

  const auto start = std::chrono::steady_clock::now();
  conn_->Close();
  const auto closed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(closed, 2s) << "the grace is 1 s for both call threads together";
  ASSERT_EQ(status.wait_for(500ms), std::future_status::ready) << "a status wait ends at close";
  EXPECT_FALSE(status.get());
  ASSERT_EQ(read.wait_for(500ms), std::future_status::ready) << "a read wait ends at close";
  EXPECT_GT(World::Get().Live(), 0) << "the hung calls still hold their objects (leaked)";

  World::Get().Release();
  EXPECT_TRUE(World::Get().WaitLive(0, 5s)) << "released once the calls return";
}

TEST_F(ComAccessTest, AReadBehindAHungWriteEndsWithItsContext) {
  SetItems({"A", "B"});
  conn_ = Open({""}, {"A", "B"});
  ASSERT_TRUE(conn_);
  World::Get().HangWrite("B");
  auto write = std::async(std::launch::async, [this] { return conn_->Write("B", 1.0); });
  ASSERT_TRUE(World::Get().WaitHung(5s));
  auto [ctx, cancel] = utils::Context::Background().WithCancel();
  auto read = std::async(std::launch::async, [this, c = ctx] {
    opcda::access::ReadStates states;  // as the sync loop reads
    conn_->ReadInto(c, states);
    return states;
  });
  std::this_thread::sleep_for(100ms);
  cancel();  // the sync loop's stop
  ASSERT_EQ(read.wait_for(1s), std::future_status::ready)
      << "the read waited for the write's time limit";
  EXPECT_TRUE(read.get().empty());
  World::Get().Release();
  EXPECT_FALSE(write.get().has_value());
}

TEST_F(ComAccessTest, OpenGivenUpOnClosesTheLateConnection) {
  World::Get().HangConnect();
  // The context ends while the connect call is still hanging, so Open has to return without the
  // thread that makes the call.
  auto [ctx, cancel] = ctx_.WithTimeout(200ms);
  auto r = com::NewAccess(opts_)->Open(ctx, kServer, {""}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  // The wait makes sure that the connect call did reach the server; otherwise there would be no
  // late connection to clean up.
  ASSERT_TRUE(World::Get().WaitHung(10s));

  World::Get().Release();
  EXPECT_TRUE(World::Get().WaitLive(0, 5s)) << "the connection made late is closed";
  EXPECT_EQ(World::Get().Disconnects(), 1);
  cancel();
}

// Replaces the file name of the running program: "C:\t\a.exe" keeps "C:\t\" and gets name
// appended. Without a separator, find_last_of returns npos, npos + 1 wraps to 0 and the name
// stands alone.
std::wstring BesideSelf(const wchar_t* name) {
  std::vector<wchar_t> buf(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  std::wstring path(buf.data(), n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// The same calls against stand_in_server.exe, so that every argument and result crosses a
// process boundary through COM's marshalling, as with a real server.
TEST(ComAccessAcrossProcesses, GroupReadsAndWritesReachALocalServer) {
  std::string why;
  CLSID registered{};
  const std::wstring args = std::wstring(L"--items 3 --bad Item.2 --fail Item.3 --idle-ms 500") +
                            (testflags::HighAddress() ? L" --high-address" : L"");
  ASSERT_TRUE(
      standin::RegisterLocalServer(BesideSelf(L"stand_in_server.exe"), args, why, &registered))
      << why;
  struct Unregister {
    ~Unregister() { standin::UnregisterLocalServer(); }
  } unregister;
  {
    CLSID clsid{};
    ASSERT_HRESULT_SUCCEEDED(CLSIDFromProgID(L"OPC.Automation.1", &clsid));
    ASSERT_TRUE(IsEqualCLSID(clsid, registered));
    com::Dispatch probe;
    const HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, probe.ReceiveVoid());
    ASSERT_HRESULT_SUCCEEDED(hr) << "the local server does not start: " << com::HresultText(hr);
  }
  ComOptions opts;
  opts.readChunk = 2;
  auto open = com::NewAccess(opts)->Open(utils::Context::Background(), kServer, {""}, {});
  ASSERT_TRUE(open.ok()) << open.error().Text();
  std::shared_ptr<Connection> conn = open.value();
  auto err = conn->AddItems({"Item.1", "Item.2", "Item.3", "Nope"});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), std::string("failed to add tag Nope: ") + kUnknownItem);

  ReadResult r = conn->ReadAll(utils::Context::Background());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.at("Item.1").value, utils::Any(1.0));
  EXPECT_EQ(r.at("Item.1").quality, 0xC0);
  EXPECT_EQ(r.at("Item.2").quality, 0x18);
  EXPECT_TRUE(r.at("Item.2").error.empty());
  EXPECT_FALSE(r.at("Item.3").error.empty());

  ASSERT_FALSE(conn->Write("Item.1", 5.0).has_value());
  r = conn->ReadAll(utils::Context::Background());
  EXPECT_EQ(r.at("Item.1").value, utils::Any(5.0));
  EXPECT_TRUE(conn->IsConnected());
  EXPECT_EQ(World::Get().Live(), 0) << "served by the other process, not this one";
  conn->Close();
}

// A server an earlier registration started, still running with other items, is never reached
// by a later registration's activation: each has its own class, and unregistering ends its
// server by process id.
TEST(ComAccessAcrossProcesses, EachRegistrationReachesOnlyItsOwnServer) {
  std::string why;
  struct Unregister {
    ~Unregister() { standin::UnregisterLocalServer(); }
  } unregister;
  CLSID earlier{};
  ASSERT_TRUE(standin::RegisterLocalServer(BesideSelf(L"stand_in_server.exe"),
                                           L"--items 3 --bad Item.2 --fail Item.3", why, &earlier))
      << why;
  com::Dispatch held;  // keeps the earlier server busy and running
  ASSERT_HRESULT_SUCCEEDED(
      CoCreateInstance(earlier, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, held.ReceiveVoid()));
  const DWORD earlierPid = standin::LocalServerPid(earlier);
  ASSERT_NE(earlierPid, 0u);

  CLSID later{};
  ASSERT_TRUE(
      standin::RegisterLocalServer(BesideSelf(L"stand_in_server.exe"), L"--items 3", why, &later))
      << why;
  EXPECT_FALSE(IsEqualCLSID(earlier, later));
  auto open = com::NewAccess(ComOptions{})->Open(utils::Context::Background(), kServer, {""}, {});
  ASSERT_TRUE(open.ok()) << open.error().Text();
  std::shared_ptr<Connection> conn = open.value();
  ASSERT_FALSE(conn->AddItems({"Item.1", "Item.2", "Item.3"}).has_value());
  const ReadResult r = conn->ReadAll(utils::Context::Background());
  ASSERT_EQ(r.size(), 3u);
  for (const char* id : {"Item.1", "Item.2", "Item.3"}) {
    EXPECT_EQ(r.at(id).quality, 0xC0) << id;
    EXPECT_TRUE(r.at(id).error.empty()) << id << ": " << r.at(id).error;
  }
  const DWORD laterPid = standin::LocalServerPid(later);
  EXPECT_NE(laterPid, 0u);
  EXPECT_NE(laterPid, earlierPid);
  conn->Close();
  held.Reset();

  standin::UnregisterLocalServer();
  for (DWORD pid : {earlierPid, laterPid}) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) continue;  // gone
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0) << "server " << pid << " still runs";
    CloseHandle(process);
  }
}

}  // namespace
