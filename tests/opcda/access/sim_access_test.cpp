#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/access/sim/sim_access.h"
#include "opcda/access/sim/sim_file.h"
#include "opcda/sim_fixture.h"

namespace {

using namespace std::chrono_literals;
using opcda::access::Variant;
using opcda::access::VarType;
using opcda::access::sim::SimAccess;
using opcda::testing::TempDir;
using opcda::testing::WriteFile;

constexpr const char* kBase = R"(servers:
  - progId: Sim.Server.1
    clsid: "{6E0D5C9A-0000-4000-8000-000000000001}"
    items:
      - {id: Temp, type: VT_R8, value: 21.5}
      - {id: Count, type: VT_I4, value: 7}
      - {id: Empty, type: VT_R8}
      - {id: Model, type: VT_BSTR, value: P-100, writable: false}
      - {id: Broken, type: VT_I4, value: 0, addFails: true}
      - {id: Small, type: VT_UI1, value: 1}
  - progId: Sim.Remote.1
    host: 10.0.0.21
    items: []
  - progId: Sim.Stopped.1
    running: false
)";

class SimAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("opcsim.yaml");
    WriteFile(path_, kBase);
    auto a = SimAccess::New(path_);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    sim_ = std::move(a).value();
  }

  std::shared_ptr<opcda::access::Connection> Open(const std::string& server,
                                                  const std::string& node = "") {
    auto c = sim_->Open(utils::Context::Background(), server, {node}, {});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  // Rewrites the file and reloads it at once, without waiting for the watcher.
  void Rewrite(const std::string& text) {
    WriteFile(path_, text);
    ASSERT_FALSE(sim_->Reload().has_value());
  }

  testing_support::LogCapture logs_;
  TempDir dir_;
  std::string path_;
  std::shared_ptr<SimAccess> sim_;
};

TEST_F(SimAccessTest, OpenFindsServersByNameAndNodeOrSaysWhyNot) {
  EXPECT_NE(Open("sim.server.1"), nullptr);  // ProgIDs ignore letter case
  EXPECT_NE(Open("{6E0D5C9A-0000-4000-8000-000000000001}"), nullptr);
  EXPECT_NE(Open("6e0d5c9a-0000-4000-8000-000000000001", "any-host"), nullptr);
  EXPECT_NE(Open("Sim.Remote.1", "10.0.0.21"), nullptr);

  const struct {
    const char* server;
    std::vector<std::string> nodes;
    const char* error;
  } failures[] = {
      {"No.Such.1",
       {""},
       "TryConnect was not successful: connection failed: 0x800401F3 invalid class string"},
      {"Sim.Remote.1",
       {""},
       "TryConnect was not successful: connection failed: 0x800706BA the RPC server is "
       "unavailable"},
      {"Sim.Stopped.1",
       {""},
       "TryConnect was not successful: connection failed: 0x80080005 server execution failed"},
      {"Sim.Remote.1",
       {"a", "b"},
       "TryConnect was not successful: connection failed: 0x800706BA the RPC server is "
       "unavailable; connection failed: 0x800706BA the RPC server is unavailable"},
  };
  for (const auto& f : failures) {
    auto c = sim_->Open(utils::Context::Background(), f.server, f.nodes, {});
    ASSERT_FALSE(c.ok()) << f.server;
    EXPECT_EQ(c.error().Text(), f.error);
  }
  // The first node that answers wins.
  auto c = sim_->Open(utils::Context::Background(), "Sim.Remote.1", {"x", "10.0.0.21"}, {});
  EXPECT_TRUE(c.ok());
}

TEST_F(SimAccessTest, AddReadWrite) {
  auto c = Open("Sim.Server.1");
  ASSERT_NE(c, nullptr);
  auto st = c->AddItems({"Temp", "Nope", "Empty", "Broken", "Model", "Temp"});
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Text(),
            "failed to add tag Nope: 0xC0040007 unknown item ID; failed to add tag Broken: "
            "0xC0040008 simulated add failure");

  auto r = c->ReadAll(utils::Context::Background());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.at("Temp").value, utils::Any(21.5));
  EXPECT_EQ(r.at("Temp").quality, opcda::access::kQualityGood);
  EXPECT_TRUE(r.at("Empty").value.IsNull());
  EXPECT_EQ(r.at("Model").value, utils::Any(std::string("P-100")));

  // By position: the ids added, in the order first added, failures left out; a state object
  // reused from an earlier read keeps nothing of it.
  EXPECT_EQ(c->ReadIds(), (std::vector<std::string>{"Temp", "Empty", "Model"}));
  opcda::access::ReadStates states(5);
  states[1].error = "stale";
  states[1].value = 1.0;
  c->ReadInto(utils::Context::Background(), states);
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].value, utils::Any(21.5));
  EXPECT_TRUE(states[1].value.IsNull());
  EXPECT_EQ(states[1].error, "");
  EXPECT_EQ(states[2].value, utils::Any(std::string("P-100")));

  // A written value lands in the server and the next read sees it.
  EXPECT_FALSE(c->Write("Temp", 30.0).has_value());
  EXPECT_EQ(c->ReadAll(utils::Context::Background()).at("Temp").value, utils::Any(30.0));
  // Items only written are not read; values go as the item's type.
  EXPECT_FALSE(c->Write("Count", true).has_value());
  EXPECT_EQ(sim_->ItemValue("Sim.Server.1", "Count"), (Variant{VarType::I4, std::int64_t{1}}));
  EXPECT_EQ(c->ReadAll(utils::Context::Background()).count("Count"), 0u);

  const struct {
    const char* item;
    utils::Any value;
    const char* error;
  } refused[] = {
      {"Nope", 1.0, "failed to add tag Nope: 0xC0040007 unknown item ID"},
      {"Broken", 1.0, "failed to add tag Broken: 0xC0040008 simulated add failure"},
      {"Model", std::string("x"), "0xC0040006 item Model is not writable"},
      {"Small", 300.0,
       "failed to write tag Small: cannot write 300 to an item of type VT_UI1: out of range (0 "
       "to 255)"},
      {"Count", 41.6,
       "failed to write tag Count: cannot write 41.6 to an item of type VT_I4: not a whole "
       "number"},
      {"Count", std::string("abc"),
       "failed to write tag Count: cannot write \"abc\" to an item of type VT_I4: not a number"},
  };
  for (const auto& w : refused) {
    auto e = c->Write(w.item, w.value);
    ASSERT_TRUE(e.has_value()) << w.item;
    EXPECT_EQ(e->Text(), w.error);
  }
  auto obj = c->Write("Temp", utils::Any(utils::AnyMap{{"a", 1.0}}));
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(sim_->ItemValue("Sim.Server.1", "Temp"), (Variant{VarType::R8, 30.0}));

  c->Close();
  EXPECT_FALSE(c->IsConnected());
  EXPECT_TRUE(c->ReadAll(utils::Context::Background()).empty());
  c->ReadInto(utils::Context::Background(), states);
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(c->Write("Temp", 1.0).has_value());
  EXPECT_EQ(sim_->OpenConnections("Sim.Server.1"), 0u);
}

TEST_F(SimAccessTest, StoppedServerBreaksConnectionsUntilReconnected) {
  auto c = Open("Sim.Server.1");
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->AddItems({"Temp"}).has_value());
  EXPECT_FALSE(c->Write("Temp", 25.0).has_value());

  std::string stopped = kBase;
  stopped.replace(stopped.find("Sim.Server.1"), 12, "Sim.Server.1\n    running: false");
  Rewrite(stopped);
  EXPECT_FALSE(c->IsConnected());
  EXPECT_TRUE(c->ReadAll(utils::Context::Background()).empty());
  EXPECT_FALSE(sim_->Open(utils::Context::Background(), "Sim.Server.1", {""}, {}).ok());

  Rewrite(kBase);  // running again: the old connection stays broken, a new one works
  EXPECT_FALSE(c->IsConnected());
  auto c2 = Open("Sim.Server.1");
  ASSERT_NE(c2, nullptr);
  EXPECT_TRUE(c2->IsConnected());
  ASSERT_FALSE(c2->AddItems({"Temp"}).has_value());
  // The item's definition did not change, so the written value outlived the restart.
  EXPECT_EQ(c2->ReadAll(utils::Context::Background()).at("Temp").value, utils::Any(25.0));
}

TEST_F(SimAccessTest, SlowConnectAndReadGiveUpOnCancellation) {
  Rewrite(R"(servers:
  - progId: Slow.1
    connectDelayMs: 60000
  - progId: SlowRead.1
    readDelayMs: 60000
    items: [{id: A, type: VT_R8, value: 1}]
  - progId: Fast.1
)");
  const auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = utils::Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    opcda::testing::WaitUntil([&] { return sim_->OpensStarted() >= 1; });
    cancel();
  });
  auto c = sim_->Open(ctx, "Slow.1", {""}, {});
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(),
            "TryConnect was not successful: connection failed: 0x800704C7 the operation was "
            "canceled");

  auto r = Open("SlowRead.1");
  ASSERT_NE(r, nullptr);
  ASSERT_FALSE(r->AddItems({"A"}).has_value());
  auto [rctx, rcancel] = utils::Context::Background().WithCancel();
  std::thread reader([&, rctx = rctx] { EXPECT_TRUE(r->ReadAll(rctx).empty()); });
  ASSERT_TRUE(
      opcda::testing::WaitUntil([&] { return sim_->ReadStarts("SlowRead.1").size() == 1; }));
  // IsConnected and other servers do not wait for the slow read.
  EXPECT_TRUE(r->IsConnected());
  EXPECT_NE(Open("Fast.1"), nullptr);
  rcancel();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(SimAccessTest, EachItemReadsWithItsOwnQualityOrErrorAndNoneStopsTheOthers) {
  Rewrite(R"(servers:
  - progId: Sim.Server.1
    items:
      - {id: A, type: VT_R8, value: 1}
      - {id: Unc, type: VT_R8, value: 2, quality: uncertain}
      - {id: Bad, type: VT_R8, value: 3, quality: bad}
      - {id: Comm, type: VT_R8, value: 4, quality: 0x18}
      - {id: Word, type: VT_R8, value: 5, quality: 216}
      - {id: Fails, type: VT_R8, value: 6, readFails: true}
      - {id: Gone, type: VT_R8, value: 7}
      - {id: Z, type: VT_R8, value: 8}
)");
  auto c = Open("Sim.Server.1");
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->AddItems({"A", "Unc", "Bad", "Comm", "Word", "Fails", "Gone", "Z"}));
  auto r = c->ReadAll(utils::Context::Background());
  const struct {
    const char* id;
    std::uint16_t quality;
    const char* error;
  } want[] = {
      {"A", 0xC0, ""},    {"Unc", 0x40, ""},  {"Bad", 0x00, ""},
      {"Comm", 0x18, ""}, {"Word", 0xD8, ""}, {"Fails", 0, "0x80004005 simulated read failure"},
      {"Gone", 0xC0, ""}, {"Z", 0xC0, ""},
  };
  ASSERT_EQ(r.size(), std::size(want));
  for (const auto& w : want) {
    const auto& st = r.at(w.id);
    EXPECT_EQ(st.error, w.error) << w.id;
    if (st.error.empty()) {
      EXPECT_EQ(st.quality, w.quality) << w.id;
    }
    EXPECT_EQ(st.value.IsNull(), !st.error.empty()) << w.id;
  }

  // An item taken out of the file fails alone; quality changes at run time like the rest.
  Rewrite(R"(servers:
  - progId: Sim.Server.1
    items:
      - {id: A, type: VT_R8, value: 1, quality: bad}
      - {id: Unc, type: VT_R8, value: 2}
      - {id: Z, type: VT_R8, value: 9}
)");
  r = c->ReadAll(utils::Context::Background());
  EXPECT_EQ(r.at("A").quality, 0x00);
  EXPECT_EQ(r.at("Unc").quality, 0xC0);
  EXPECT_EQ(r.at("Gone").error, "0xC0040007 unknown item ID");
  EXPECT_EQ(r.at("Fails").error, "0xC0040007 unknown item ID");
  EXPECT_EQ(r.at("Z").value, utils::Any(9.0));
}

TEST_F(SimAccessTest, OnlyARegularFileOfBoundedSizeIsRead) {
  auto c = Open("Sim.Server.1");
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->AddItems({"Temp"}).has_value());
  namespace fs = std::filesystem;
  // Each of these hung the watcher in open() or read without end before it was refused.
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_.File("big.yaml");
  WriteFile(big, "servers: []\n");
  fs::resize_file(big, opcda::access::sim::kMaxSimFileBytes + 1);  // sparse: costs no disk
  const struct {
    std::string target;
    const char* what;
  } cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir_.File(""), "not a regular file"},
      {big, "more than the limit of 268435456 bytes"},
  };
  for (const auto& k : cases) {
    fs::remove(path_);
    fs::create_symlink(k.target, path_);
    auto err = sim_->Reload();
    ASSERT_TRUE(err.has_value()) << k.target;
    EXPECT_NE(err->Text().find(k.what), std::string::npos) << err->Text();
    EXPECT_EQ(c->ReadAll(utils::Context::Background()).at("Temp").value, utils::Any(21.5));
  }
  // The watcher meets the FIFO too; the simulation must still shut down.
  fs::remove(path_);
  fs::create_symlink(fifo, path_);
  const auto seen = sim_->Reloads();
  ASSERT_GT(sim_->WaitReloads(seen, 5s), seen);
  EXPECT_TRUE(sim_->LastError().has_value());
  c.reset();
  sim_.reset();
  const std::string log = logs_.Text();
  EXPECT_NE(log.find("not a regular file; the previous simulation stays in force"),
            std::string::npos);
}

TEST_F(SimAccessTest, MalformedFileKeepsThePreviousSimulationAndNamesFileAndLine) {
  auto c = Open("Sim.Server.1");
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->AddItems({"Temp"}).has_value());

  const struct {
    const char* text;
    int line;
    const char* what;
  } cases[] = {
      {"servers:\n  - progId: A\n    items: [\n", 4, "end of sequence"},
      {"servers:\n  - progId: A\n    items:\n      - {id: X, type: VT_R9}\n", 4,
       "unknown VARIANT type \"VT_R9\""},
      {"servers:\n  - progId: A\n    runing: false\n", 3, "unknown key \"runing\""},
      {"servers:\n  - progId: A\n    items:\n      - {id: X, type: VT_I1, value: 300}\n", 4,
       "does not fit VT_I1"},
      {"servers:\n  - host: h\n", 2, "needs a \"progId\" or a \"clsid\""},
      {"servers:\n  - progId: A\n    readDelayMs: soon\n", 3, "\"readDelayMs\" must be a number"},
      {"servers:\n  - progId: A\n    items:\n      - {id: X, type: VT_I1, quality: fine}\n", 4,
       "\"quality\" must be good, uncertain, bad or a word"},
      {"servers:\n  - progId: A\n    items:\n      - {id: X, type: VT_I1, quality: 0x10000}\n", 4,
       "\"quality\" must be"},
      // Item ranges: the line of the range that is wrong, or that repeats an id.
      {"servers:\n  - progId: A\n    items:\n      - {pattern: X, count: 2, type: VT_I1}\n", 4,
       "\"pattern\" must contain {n}"},
      {"servers:\n  - progId: A\n    items:\n      - {pattern: \"X{n}\", type: VT_I1}\n", 4,
       "needs a \"count\""},
      {"servers:\n  - progId: A\n    items:\n      - {pattern: \"X{n}\", count: -1, type: VT_I1}\n",
       4, "\"count\" must be a whole number"},
      {"servers:\n  - progId: A\n    items:\n      - {pattern: \"X{n}\", count: 2, stride: 0, "
       "type: VT_I1}\n",
       4, "\"stride\" must be above 0"},
      {"servers:\n  - progId: A\n    items:\n      - {pattern: \"X{n}\", count: 2, id: Y, "
       "type: VT_I1}\n",
       4, "unknown key \"id\" in an item range"},
      {"servers:\n  - progId: A\n    items:\n      - {id: X7, type: VT_I1}\n"
       "      - {pattern: \"X{n}\", count: 10, type: VT_I1}\n",
       5, "item \"X7\" is listed twice"},
      {"servers:\n  - progId: A\n    items:\n      - {pattern: \"X{n}\", count: 10000001, "
       "type: VT_I1}\n",
       4, "\"count\" must be a whole number from 0 to 10000000"},
  };
  for (const auto& k : cases) {
    WriteFile(path_, k.text);
    auto err = sim_->Reload();
    ASSERT_TRUE(err.has_value()) << k.text;
    const std::string want = "sim file " + path_ + " line " + std::to_string(k.line) + ": ";
    EXPECT_EQ(err->Text().rfind(want, 0), 0u) << err->Text();
    EXPECT_NE(err->Text().find(k.what), std::string::npos) << err->Text();
    EXPECT_EQ(sim_->LastError(), err);
    // The previous simulation is still in force.
    EXPECT_TRUE(c->IsConnected());
    EXPECT_EQ(c->ReadAll(utils::Context::Background()).at("Temp").value, utils::Any(21.5));
  }
  const std::string log = logs_.Text();
  EXPECT_NE(log.find("the previous simulation stays in force"), std::string::npos);
  EXPECT_NE(log.find("sim file " + path_ + " line 3"), std::string::npos);
}

TEST_F(SimAccessTest, WatcherPicksUpChangesToTheFile) {
  auto c = Open("Sim.Server.1");
  ASSERT_NE(c, nullptr);
  const auto seen = sim_->Reloads();
  std::string stopped = kBase;
  stopped.replace(stopped.find("Sim.Server.1"), 12, "Sim.Server.1\n    running: false");
  WriteFile(path_, stopped);
  ASSERT_GT(sim_->WaitReloads(seen, 5s), seen) << "the watcher did not notice the change";
  EXPECT_FALSE(sim_->LastError().has_value());
  EXPECT_FALSE(c->IsConnected());
}

TEST_F(SimAccessTest, ItemsOfARangeShareTheirDefinitionButEachKeepsItsOwnValue) {
  const std::string range = R"(servers:
  - progId: R.1
    items:
      - {pattern: "C{n}", count: 3, type: VT_I4, value: 5}
      - {pattern: "N{n}", count: 3, type: VT_R8, generator: {kind: random, stepMs: 3600000}}
)";
  Rewrite(range);
  auto c = Open("R.1");
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(c->AddItems({"C0", "C1", "C2", "N0", "N1", "N2"}).has_value());
  ASSERT_FALSE(c->Write("C1", 9.0).has_value());
  auto r = c->ReadAll(utils::Context::Background());
  EXPECT_EQ(r.at("C0").value, utils::Any(std::int32_t{5}));
  EXPECT_EQ(r.at("C1").value, utils::Any(std::int32_t{9})) << "the write is the item's own";
  EXPECT_EQ(r.at("C2").value, utils::Any(std::int32_t{5}));
  // Random values are drawn per item id, not per shared definition.
  EXPECT_NE(r.at("N0").value, r.at("N1").value);
  EXPECT_NE(r.at("N1").value, r.at("N2").value);

  // The same file again keeps the written value; a changed range takes it.
  Rewrite(range);
  EXPECT_EQ(c->ReadAll(utils::Context::Background()).at("C1").value, utils::Any(std::int32_t{9}));
  std::string changed = range;
  changed.replace(changed.find("value: 5"), 8, "value: 6");
  Rewrite(changed);
  r = c->ReadAll(utils::Context::Background());
  EXPECT_EQ(r.at("C0").value, utils::Any(std::int32_t{6}));
  EXPECT_EQ(r.at("C1").value, utils::Any(std::int32_t{6}));
}

TEST(SimFile, ItemRangesExpandBesideSingleItems) {
  const struct {
    const char* entry;
    std::vector<std::string> ids;
  } cases[] = {
      {"{pattern: \"D{n}.T1\", count: 3, type: VT_R8}", {"D0.T1", "D1.T1", "D2.T1"}},
      {"{pattern: \"D{n}.T1\", count: 3, first: 5, stride: 10, type: VT_R8}",
       {"D5.T1", "D15.T1", "D25.T1"}},
      {"{pattern: \"{n}\", count: 2, first: 99, type: VT_R8}", {"99", "100"}},
      {"{pattern: \"Only{n}\", count: 1, stride: 0, type: VT_R8}", {"Only0"}},
      {"{pattern: \"None{n}\", count: 0, type: VT_R8}", {}},
  };
  for (const auto& k : cases) {
    const std::string text = std::string("servers:\n  - progId: A\n    items:\n") +
                             "      - {id: Plain, type: VT_I4, value: 1}\n      - " + k.entry +
                             "\n      - {id: Last, type: VT_I4}\n";
    auto f = opcda::access::sim::ParseSimFile(text, "t.yaml");
    ASSERT_TRUE(f.ok()) << k.entry << ": " << f.error().Text();
    std::vector<std::string> ids;
    for (const auto& it : f->servers.at(0).items) ids.push_back(it.id);
    std::vector<std::string> want{"Plain"};
    want.insert(want.end(), k.ids.begin(), k.ids.end());
    want.push_back("Last");
    EXPECT_EQ(ids, want) << k.entry;
  }

  // The limit counts listed and ranged items of every server together.
  auto over = opcda::access::sim::ParseSimFile(R"(servers:
  - progId: A
    items:
      - {pattern: "A{n}", count: 3, type: VT_R8}
  - progId: B
    items:
      - {id: B0, type: VT_R8}
      - {pattern: "B{n}", count: 2, first: 1, type: VT_R8}
)",
                                               "t.yaml", 5);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "sim file t.yaml line 8: more than 5 items in the file");
  EXPECT_TRUE(opcda::access::sim::ParseSimFile("servers:\n  - progId: A\n    items:\n"
                                               "      - {pattern: \"A{n}\", count: 5, "
                                               "type: VT_R8}\n",
                                               "t.yaml", 5)
                  .ok());

  // Every field but the id is the range's, and the items read like any other.
  TempDir dir;
  const std::string path = dir.File("range.yaml");
  WriteFile(path, R"(servers:
  - progId: R.1
    items:
      - {pattern: "Dev{n}.Temp", count: 2, first: 3, type: VT_R4, value: 1.5, quality: uncertain}
      - {pattern: "Dev{n}.Speed", count: 2, first: 3, type: VT_R8,
         generator: {kind: ramp, min: 0, max: 10}, writable: false}
)");
  auto a = SimAccess::New(path);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto c = (*a)->Open(utils::Context::Background(), "R.1", {""}, {});
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->AddItems({"Dev3.Temp", "Dev4.Temp", "Dev3.Speed", "Dev4.Speed"}).has_value());
  const auto r = (*c)->ReadAll(utils::Context::Background());
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r.at("Dev4.Temp").value, utils::Any(1.5f));
  EXPECT_EQ(r.at("Dev4.Temp").quality, 0x40);
  EXPECT_NE(r.at("Dev3.Speed").value.As<double>(), nullptr);
  EXPECT_TRUE((*c)->Write("Dev4.Speed", 1.0).has_value());  // not writable
  EXPECT_TRUE((*c)->AddItems({"Dev5.Temp"}).has_value());   // outside the range
}

TEST(SimFile, TheSampleFileLoadsWithEveryListedType) {
  auto f = opcda::access::sim::LoadSimFile(OD_SOURCE_DIR "/etc/opcsim.yaml");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  std::set<VarType> types;
  for (const auto& s : f->servers) {
    for (const auto& i : s.items) types.insert(i.type);
  }
  for (const char* name :
       {"VT_I1", "VT_UI1", "VT_I2", "VT_UI2", "VT_I4", "VT_UI4", "VT_INT", "VT_UINT", "VT_I8",
        "VT_UI8", "VT_R4", "VT_R8", "VT_BOOL", "VT_BSTR", "VT_DATE", "VT_EMPTY"}) {
    VarType t{};
    ASSERT_TRUE(opcda::access::ParseVarType(name, t));
    EXPECT_TRUE(types.count(t)) << name;
  }
}

TEST(SimFile, GeneratorsStayInRangeAndAWriteHoldsUntilTheNextStep) {
  TempDir dir;
  const std::string path = dir.File("gen.yaml");
  WriteFile(path, R"(servers:
  - progId: G.1
    items:
      - {id: Sine, type: VT_R8, generator: {kind: sine, min: 10, max: 20, periodS: 1, stepMs: 1}}
      - {id: Ramp, type: VT_I2, generator: {kind: ramp, min: 0, max: 100, periodS: 1, stepMs: 1}}
      - {id: Rand, type: VT_R4, generator: {kind: random, min: -1, max: 1, stepMs: 1}}
      - {id: Count, type: VT_UI4, generator: {kind: counter, min: 5, max: 8, stepMs: 1}}
      - {id: Flip, type: VT_BOOL, generator: {kind: toggle, stepMs: 1}}
      - {id: Held, type: VT_R8, generator: {kind: ramp, stepMs: 3600000}}
)");
  auto a = SimAccess::New(path);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto c = (*a)->Open(utils::Context::Background(), "G.1", {""}, {});
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->AddItems({"Sine", "Ramp", "Rand", "Count", "Flip", "Held"}).has_value());
  auto r = (*c)->ReadAll(utils::Context::Background());
  ASSERT_EQ(r.size(), 6u);
  const double sine = *r.at("Sine").value.As<double>();
  EXPECT_TRUE(sine >= 10 && sine <= 20) << sine;
  const auto ramp = *r.at("Ramp").value.As<std::int16_t>();
  EXPECT_TRUE(ramp >= 0 && ramp <= 100) << ramp;
  const float rnd = *r.at("Rand").value.As<float>();
  EXPECT_TRUE(rnd >= -1 && rnd <= 1) << rnd;
  const auto count = *r.at("Count").value.As<std::uint32_t>();
  EXPECT_TRUE(count >= 5 && count <= 8) << count;
  EXPECT_TRUE(r.at("Flip").value.IsBool());

  EXPECT_FALSE((*c)->Write("Held", 77.0).has_value());
  EXPECT_EQ((*c)->ReadAll(utils::Context::Background()).at("Held").value, utils::Any(77.0));
}

}  // namespace
