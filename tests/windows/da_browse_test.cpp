// Browsing and server discovery of the da backend against the custom-interface stand-in in this
// process: its address space (da_stand_in_space.h), its OpcEnum stand-in and the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "da_stand_in.h"
#include "da_stand_in_space.h"
#include "opcda/access/access.h"
#include "opcda/access/da/da_access.h"
#include "opcda/access/da/da_browse.h"
#include "utils/context.h"

namespace {

using namespace std::chrono_literals;
using opcda::access::BrowseBranch;
using opcda::access::BrowseItem;
using opcda::access::BrowseRequest;
using opcda::access::BrowseResult;
using opcda::access::Connection;
using opcda::access::ServerInfo;
using opcda::access::com::ComOptions;
namespace ds = dastandin;
namespace com = opcda::access::com;
namespace da = opcda::access::da;

const std::string kProgId = com::Narrow(ds::kProgId);

std::vector<std::string> Names(const std::vector<BrowseBranch>& branches) {
  std::vector<std::string> out;
  for (const auto& b : branches) out.push_back(b.name + (b.expanded ? "" : "…"));
  return out;
}
std::vector<std::string> Names(const std::vector<BrowseItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}
const BrowseBranch* Child(const BrowseBranch& b, const std::string& name) {
  for (const auto& c : b.branches) {
    if (c.name == name) return &c;
  }
  return nullptr;
}
void AllItems(const BrowseBranch& b, std::vector<const BrowseItem*>& out) {
  for (const auto& i : b.items) out.push_back(&i);
  for (const auto& c : b.branches) AllItems(c, out);
}

class DaBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds::World::Get().Reset();
    ds::Space::Get().Reset();
    ds::SampleSpace();
    opts_.openTimeout = opts_.addTimeout = opts_.callTimeout = opts_.statusTimeout =
        opts_.closeTimeout = 5s;
    access_ = da::NewAccess(opts_);
  }
  void TearDown() override {
    conn_.reset();
    ds::Space::Get().Reset();
    EXPECT_TRUE(ds::World::Get().WaitLive(0, 5s))
        << "stand-in objects still alive: " << ds::World::Get().Live();
  }
  std::shared_ptr<Connection> Open() {
    auto r = access_->Open(ctx_, kProgId, {""}, {});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : nullptr;
  }
  utils::Result<BrowseResult> Browse(const std::string& path, int depth,
                                     std::size_t maxItems = opcda::access::kDefaultBrowseItems) {
    if (!conn_) conn_ = Open();
    if (!conn_) return utils::Error("not open");
    return conn_->Browse(ctx_, BrowseRequest{path, depth, maxItems});
  }

  ComOptions opts_;
  std::shared_ptr<opcda::access::Access> access_;
  utils::Context ctx_ = utils::Context::Background();
  std::shared_ptr<Connection> conn_;
};

TEST_F(DaBrowseTest, GivesBranchesAndItemsWithTypesRightsUnitsAndDescriptions) {
  auto r = Browse("", 3);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->truncated);
  const BrowseBranch& root = r->root;
  EXPECT_TRUE(root.expanded);
  EXPECT_EQ(Names(root.branches), (std::vector<std::string>{"Plant"}));
  EXPECT_EQ(Names(root.items), (std::vector<std::string>{"Status"}));
  const BrowseBranch* plant = Child(root, "Plant");
  ASSERT_NE(plant, nullptr);
  EXPECT_EQ(plant->path, "Plant");
  EXPECT_EQ(Names(plant->branches), (std::vector<std::string>{"Area1", "Area2"}));
  EXPECT_EQ(Names(plant->items), (std::vector<std::string>{"Name"}));
  const BrowseBranch* area1 = Child(*plant, "Area1");
  ASSERT_NE(area1, nullptr);
  EXPECT_EQ(area1->path, "Plant.Area1") << "the server's own name of the branch";
  EXPECT_EQ(Names(area1->items), (std::vector<std::string>{"Setpoint", "Temp"}));
  EXPECT_EQ(Names(area1->branches), (std::vector<std::string>{"Pump…"})) << "at the depth limit";

  struct Want {
    std::string id;
    std::string type;
    bool read, write;
    std::string units, description;
  };
  const Want want[] = {
      {"Status", "VT_UI2", true, false, "", ""},
      {"Plant.Name", "VT_BSTR", true, false, "", "plant name"},
      {"Plant.Area1.Setpoint", "VT_R4", true, true, "°C", "setpoint"},
      {"Plant.Area1.Temp", "VT_R8", true, false, "°C", "温度 of area 1"},
      {"Plant.Area2.Count", "VT_I4", true, true, "", ""},
  };
  std::vector<const BrowseItem*> items;
  AllItems(root, items);
  ASSERT_EQ(items.size(), std::size(want));
  for (const auto& w : want) {
    const BrowseItem* got = nullptr;
    for (const auto* i : items) {
      if (i->itemId == w.id) got = i;
    }
    ASSERT_NE(got, nullptr) << w.id;
    EXPECT_EQ(got->dataType, w.type) << w.id;
    EXPECT_EQ(got->readable, w.read) << w.id;
    EXPECT_EQ(got->writable, w.write) << w.id;
    EXPECT_EQ(got->units, w.units) << w.id;
    EXPECT_EQ(got->description, w.description) << w.id;
  }
}

TEST_F(DaBrowseTest, StartsAtThePathAndGoesDownToTheDepth) {
  struct Case {
    std::string path;
    int depth;
    std::vector<std::string> branches, items;
    std::string rootName;
  };
  const Case cases[] = {
      {"", 1, {"Plant…"}, {"Status"}, ""},
      {"Plant", 1, {"Area1…", "Area2…"}, {"Name"}, "Plant"},
      {"Plant.Area1", 1, {"Pump…"}, {"Setpoint", "Temp"}, "Area1"},
      {"Plant.Area1", 2, {"Pump"}, {"Setpoint", "Temp"}, "Area1"},
  };
  for (const auto& c : cases) {
    auto r = Browse(c.path, c.depth);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Text();
    EXPECT_EQ(r->root.path, c.path);
    EXPECT_EQ(r->root.name, c.rootName);
    EXPECT_EQ(Names(r->root.branches), c.branches) << c.path << " depth " << c.depth;
    EXPECT_EQ(Names(r->root.items), c.items) << c.path << " depth " << c.depth;
  }
  // The deeper ones are reached from the start's position, not from the root.
  auto r = Browse("Plant.Area1", 2);
  ASSERT_TRUE(r.ok());
  const BrowseBranch* pump = Child(r->root, "Pump");
  ASSERT_NE(pump, nullptr);
  ASSERT_EQ(pump->items.size(), 1u);
  EXPECT_EQ(pump->items[0].itemId, "Plant.Area1.Pump.Running");
  EXPECT_EQ(pump->items[0].dataType, "VT_BOOL");

  struct Bad {
    std::string path;
    int depth;
    std::string error;
  };
  const Bad bad[] = {
      {"Nope", 1, "unknown branch: Nope"},
      {"Plant.Nope", 1, "unknown branch: Plant.Nope"},
      {"Plant.Name", 1, "Plant.Name is an item, not a branch"},
      {"", 0, "depth must be from 1 to 16, not 0"},
  };
  for (const auto& b : bad) {
    auto e = Browse(b.path, b.depth);
    ASSERT_FALSE(e.ok()) << b.path;
    EXPECT_EQ(e.error().Text(), b.error);
  }
  EXPECT_TRUE(Browse("", 1).ok()) << "a failed browse leaves the position usable";
}

TEST_F(DaBrowseTest, ItemIdsComeFromTheServerElseFromThePath) {
  struct Case {
    std::string prefix;
    bool noIds;
    std::string branch, item;
  };
  const Case cases[] = {
      {"PLC1:", false, "PLC1:Plant.Area1", "PLC1:Plant.Area1.Temp"},
      {"", true, "Plant.Area1", "Plant.Area1.Temp"},
  };
  for (const auto& c : cases) {
    ds::Space::Get().SetIdPrefix(c.prefix);
    ds::Space::Get().SetNoIds(c.noIds);
    auto r = Browse("Plant", 2);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const BrowseBranch* area1 = Child(r->root, "Area1");
    ASSERT_NE(area1, nullptr);
    EXPECT_EQ(area1->path, c.branch);
    ASSERT_EQ(Names(area1->items), (std::vector<std::string>{"Setpoint", "Temp"}));
    EXPECT_EQ(area1->items[1].itemId, c.item);
    EXPECT_EQ(area1->items[1].dataType, "VT_R8") << "the properties of that id";
  }
  // A branch path the server gave takes a browse there.
  ds::Space::Get().SetNoIds(false);
  ds::Space::Get().SetIdPrefix("PLC1:");
  auto r = Browse("PLC1:Plant.Area1", 1);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Names(r->root.items), (std::vector<std::string>{"Setpoint", "Temp"}));
}

TEST_F(DaBrowseTest, AFlatNameSpaceSplitsIntoBranchesAtDots) {
  ds::Space::Get().SetFlat(true);
  auto r = Browse("", 1);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Names(r->root.branches), (std::vector<std::string>{"Plant…"}));
  EXPECT_EQ(Names(r->root.items), (std::vector<std::string>{"Status"}));
  EXPECT_EQ(r->root.items[0].dataType, "VT_UI2");

  r = Browse("Plant", 2);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(Names(r->root.branches), (std::vector<std::string>{"Area1", "Area2"}));
  const BrowseBranch* area1 = Child(r->root, "Area1");
  ASSERT_NE(area1, nullptr);
  EXPECT_EQ(area1->path, "Plant.Area1");
  ASSERT_EQ(Names(area1->items), (std::vector<std::string>{"Setpoint", "Temp"}));
  EXPECT_EQ(area1->items[0].itemId, "Plant.Area1.Setpoint");
  EXPECT_TRUE(area1->items[0].writable);
  EXPECT_EQ(area1->items[1].units, "°C");

  auto e = Browse("Nope", 1);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "unknown branch: Nope");
}

TEST_F(DaBrowseTest, TruncatesAtTheItemLimitAndGivesTheSameAnswerEveryTime) {
  struct Case {
    bool flat;
    std::vector<std::string> ids;  // the ones kept
  };
  const Case cases[] = {
      // Depth first in order of name: the start's own items, then each branch's.
      {false, {"Status", "Plant.Name", "Plant.Area1.Setpoint"}},
      // The first ones by id.
      {true, {"Plant.Area1.Pump.Running", "Plant.Area1.Setpoint", "Plant.Area1.Temp"}},
  };
  for (const auto& c : cases) {
    ds::Space::Get().SetFlat(c.flat);
    for (int round = 0; round < 2; ++round) {
      auto r = Browse("", 16, 3);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_TRUE(r->truncated) << "flat " << c.flat;
      std::vector<const BrowseItem*> items;
      AllItems(r->root, items);
      std::vector<std::string> ids;
      for (const auto* i : items) ids.push_back(i->itemId);
      std::sort(ids.begin(), ids.end());
      std::vector<std::string> want = c.ids;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(ids, want) << "flat " << c.flat << ", round " << round;
    }
    auto whole = Browse("", 16, 6);
    ASSERT_TRUE(whole.ok());
    EXPECT_FALSE(whole->truncated) << "exactly the limit is not truncated";
  }
  ds::Space::Get().SetFlat(false);
  auto r = Browse("", 16, 3);
  ASSERT_TRUE(r.ok());
  const BrowseBranch* plant = Child(r->root, "Plant");
  ASSERT_NE(plant, nullptr);
  const BrowseBranch* area2 = Child(*plant, "Area2");
  ASSERT_NE(area2, nullptr);
  EXPECT_FALSE(area2->expanded) << "a branch the limit left unbrowsed says so";
}

TEST_F(DaBrowseTest, AFailingBrowseSaysWhatFailedAndWhatToCheck) {
  ds::World::Get().SetItem("A", ds::Item{});
  struct Case {
    bool browsable, fails;
    std::string start;
  };
  const Case cases[] = {
      {true, true, "browse failed: BrowseOPCItemIDs(OPC_BRANCH) at the root: 0x80004005 "},
      {false, false,
       "browse failed: the server offers no IOPCBrowseServerAddressSpace (0x80004002 "},
  };
  for (const auto& c : cases) {
    ds::Space::Get().SetBrowsable(c.browsable);
    ds::Space::Get().SetFails(c.fails);
    conn_ = Open();
    ASSERT_TRUE(conn_);
    ASSERT_FALSE(conn_->AddItems({"A"}).has_value());
    auto r = conn_->Browse(ctx_, BrowseRequest{"", 2});
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().Text();
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
    EXPECT_NE(text.find("; check "), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: " << text;
    EXPECT_EQ(conn_->ReadAll(ctx_).size(), 1u) << "the connection reads on";
    conn_.reset();
  }
}

TEST_F(DaBrowseTest, ReadsGoOnBetweenTheChunksOfABrowseAndAnEndedRequestStopsIt) {
  for (int i = 0; i < 300; ++i) ds::Space::Get().Set("Big.I" + std::to_string(1000 + i), {});
  ds::Space::Get().SetDelay(2ms);  // each item's properties: the browse takes 600 ms or more
  ds::Item a;
  a.value = com::Variant::Int(5);
  ds::World::Get().SetItem("A", std::move(a));
  conn_ = Open();
  ASSERT_TRUE(conn_);
  ASSERT_FALSE(conn_->AddItems({"A"}).has_value());

  std::atomic<bool> browsing{true};
  utils::Result<BrowseResult> result = utils::Error("not run");
  std::thread browse([&] {
    result = conn_->Browse(ctx_, BrowseRequest{"Big", 1});
    browsing = false;
  });
  while (ds::Space::Get().Calls() < 20 && browsing) std::this_thread::sleep_for(1ms);
  int readsDuring = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = conn_->ReadAll(ctx_);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.at("A").value, utils::Any(std::int32_t{5}));
    if (browsing) ++readsDuring;
  }
  browse.join();
  EXPECT_EQ(readsDuring, 3) << "the reads waited for the whole browse";
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(result->root.items.size(), 300u);

  const std::size_t before = ds::Space::Get().Calls();
  auto [ctx, cancel] = utils::Context::Background().WithCancel();
  std::thread stopper([&, cancel = cancel] {
    while (ds::Space::Get().Calls() < before + 60) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto ended = conn_->Browse(ctx, BrowseRequest{"Big", 1});
  stopper.join();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().Text(), "browse abandoned: the request ended");
  EXPECT_LT(ds::Space::Get().Calls(), before + 400) << "the browse went on after the request ended";
}

TEST_F(DaBrowseTest, ListsServersThroughOpcEnumElseFromTheRegistry) {
  const CLSID other = ds::LocalClsid(200);
  ds::Space::Get().SetListed({{other, L"B.Server.1", L"listed B"},
                              {ds::kInProcClsid, L"A.Server.1", L"listed A"},
                              {other, L"B.Server.1", L"listed B"}});
  ASSERT_TRUE(ds::RegisterCategory(ds::kInProcClsid, ds::kProgId, L"stand-in in the registry"));
  std::string why;
  ASSERT_TRUE(ds::RegisterServerList(why)) << why;

  auto listed = access_->Servers(ctx_, "");
  ds::UnregisterServerList();
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u) << "each class once";
  EXPECT_EQ((*listed)[0].progId, "A.Server.1");
  EXPECT_EQ((*listed)[0].clsid, com::Narrow(ds::ClsidText(ds::kInProcClsid)));
  EXPECT_EQ((*listed)[0].description, "listed A");
  EXPECT_EQ((*listed)[1].progId, "B.Server.1");
  const auto asked = ds::Space::Get().CategoriesAsked();
  ASSERT_EQ(asked.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(IsEqualGUID(asked[i], da::kDaCategories[i])) << "DA 1.0, 2.0 and 3.0";
  }

  // Without OpcEnum here: the classes of the registry in an OPC DA category.
  auto registry = access_->Servers(ctx_, "");
  ds::UnregisterCategory(ds::kInProcClsid);
  ASSERT_TRUE(registry.ok()) << registry.error().Text();
  const ServerInfo* found = nullptr;
  for (const auto& s : *registry) {
    if (s.clsid == com::Narrow(ds::ClsidText(ds::kInProcClsid))) found = &s;
  }
  ASSERT_NE(found, nullptr) << registry->size() << " servers, not the stand-in";
  EXPECT_EQ(found->progId, kProgId);
  EXPECT_EQ(found->description, "stand-in in the registry");

  // Another host is asked through its OpcEnum only.
  auto remote = access_->Servers(ctx_, "no-such-host.invalid");
  ASSERT_FALSE(remote.ok());
  const std::string text = remote.error().Text();
  EXPECT_EQ(text.rfind("listing the servers on no-such-host.invalid failed: OpcEnum "
                       "(IOPCServerList2): 0x",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

}  // namespace
