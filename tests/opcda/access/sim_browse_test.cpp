// Browsing the simulation's address space and listing its servers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opcda/access/access.h"
#include "opcda/access/sim/sim_access.h"
#include "opcda/sim_fixture.h"

namespace {

using opcda::access::BrowseBranch;
using opcda::access::BrowseRequest;
using opcda::access::BrowseResult;
using opcda::access::sim::SimAccess;
using opcda::testing::TempDir;
using opcda::testing::WriteFile;

constexpr const char* kFile = R"(servers:
  - progId: Sim.Server.1
    clsid: "6E0D5C9A-0000-4000-8000-000000000001"
    description: Simulated plant
    items:
      - {id: Plant.Line1.Temp, type: VT_R8, value: 21.5, units: degC, description: Inlet}
      - {id: Plant.Line1.Run, type: VT_BOOL, value: true, writable: false}
      - {id: Plant.Line2.Deep.X, type: VT_I4, value: 1}
      - {id: Plant.Line2, type: VT_UI2, value: 2}
      - {id: Flat, type: VT_BSTR, value: a}
      - {pattern: "Wide.B{n}.V", count: 30, first: 10, type: VT_R4}
      - {pattern: "Big.V{n}", count: 20000, type: VT_I2}
  - progId: Sim.Broken.1
    host: plc7
    browseFails: true
  - progId: Sim.Other.1
    host: plc8
)";

// One line per branch ("+ path" expanded, "- path" not) and item ("id type rw units descr"),
// depth first, so that a whole answer compares as text.
void Render(const BrowseBranch& b, std::string& out) {
  for (const auto& it : b.items) {
    out += it.itemId + " (" + it.name + ") " + it.dataType + " " + (it.readable ? "r" : "") +
           (it.writable ? "w" : "") + (it.units.empty() ? "" : " " + it.units) +
           (it.description.empty() ? "" : " " + it.description) + "\n";
  }
  for (const auto& c : b.branches) {
    out += (c.expanded ? "+ " : "- ") + c.path + " (" + c.name + ")\n";
    Render(c, out);
  }
}

class SimBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.File("sim.yaml"), kFile);
    auto a = SimAccess::New(dir_.File("sim.yaml"));
    ASSERT_TRUE(a.ok()) << a.error().Text();
    sim_ = std::move(a).value();
    auto c = sim_->Open(utils::Context::Background(), "Sim.Server.1", {""}, {});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    conn_ = std::move(c).value();
  }

  utils::Result<BrowseResult> Browse(BrowseRequest r) {
    return conn_->Browse(utils::Context::Background(), r);
  }

  testing_support::LogCapture logs_;
  TempDir dir_;
  std::shared_ptr<SimAccess> sim_;
  std::shared_ptr<opcda::access::Connection> conn_;
};

TEST_F(SimBrowseTest, BranchesSplitAtDotsDownToTheDepth) {
  struct Case {
    std::string path;
    int depth;
    std::string want;
  };
  const Case cases[] = {
      {"", 1, "Flat (Flat) VT_BSTR rw\n- Big (Big)\n- Plant (Plant)\n- Wide (Wide)\n"},
      {"Plant", 2,
       "Plant.Line2 (Line2) VT_UI2 rw\n"
       "+ Plant.Line1 (Line1)\n"
       "Plant.Line1.Run (Run) VT_BOOL r\n"
       "Plant.Line1.Temp (Temp) VT_R8 rw degC Inlet\n"
       "+ Plant.Line2 (Line2)\n"
       "- Plant.Line2.Deep (Deep)\n"},
      // An id that is both an item and a branch shows as both.
      {"Plant.Line2", 1, "- Plant.Line2.Deep (Deep)\n"},
      {"Plant.Line2", 5, "+ Plant.Line2.Deep (Deep)\nPlant.Line2.Deep.X (X) VT_I4 rw\n"},
  };
  for (const auto& c : cases) {
    auto r = Browse({c.path, c.depth});
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Text();
    std::string got;
    Render(r->root, got);
    EXPECT_EQ(got, c.want) << c.path << " depth " << c.depth;
    EXPECT_FALSE(r->truncated);
    EXPECT_TRUE(r->root.expanded);
    EXPECT_EQ(r->root.path, c.path);
  }
}

TEST_F(SimBrowseTest, ItemLimitKeepsTheFirstIdsAndSaysTruncated) {
  // Items and depth-limit branches both count; what is kept is the same on every browse.
  auto items = Browse({"Wide", 2, 3});
  ASSERT_TRUE(items.ok()) << items.error().Text();
  std::string got;
  Render(items->root, got);
  EXPECT_EQ(got,
            "+ Wide.B10 (B10)\nWide.B10.V (V) VT_R4 rw\n"
            "+ Wide.B11 (B11)\nWide.B11.V (V) VT_R4 rw\n"
            "+ Wide.B12 (B12)\nWide.B12.V (V) VT_R4 rw\n");
  EXPECT_TRUE(items->truncated);

  auto branches = Browse({"Wide", 1, 2});
  ASSERT_TRUE(branches.ok());
  got.clear();
  Render(branches->root, got);
  EXPECT_EQ(got, "- Wide.B10 (B10)\n- Wide.B11 (B11)\n");
  EXPECT_TRUE(branches->truncated);

  // Exactly at the limit is not truncated.
  auto exact = Browse({"Wide", 2, 30});
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->root.branches.size(), 30u);
}

TEST_F(SimBrowseTest, AHugeBranchIsBrowsedWholeAcrossChunks) {
  auto r = Browse({"Big", 1, 50000});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->truncated);
  ASSERT_EQ(r->root.items.size(), 20000u);
  EXPECT_EQ(r->root.items.front().itemId, "Big.V0");
  // Reads go on beside it: the connection is still usable at once.
  ASSERT_FALSE(conn_->AddItems({"Flat"}));
  EXPECT_EQ(*conn_->ReadAll(utils::Context::Background()).at("Flat").value.String(), "a");
}

TEST_F(SimBrowseTest, BadPathsAndRequestsFail) {
  struct Case {
    BrowseRequest req;
    std::string error;
  };
  const Case cases[] = {
      {{"Plant.Nope", 1}, "unknown branch: Plant.Nope"},
      {{"Pla", 1}, "unknown branch: Pla"},  // a prefix of a name is no branch
      {{"Flat", 1}, "Flat is an item, not a branch"},
      {{"", 0}, "depth must be from 1 to 16, not 0"},
      {{"", 17}, "depth must be from 1 to 16, not 17"},
      {{"", 1, 0}, "the item limit must be above 0"},
  };
  for (const auto& c : cases) {
    auto r = Browse(c.req);
    ASSERT_FALSE(r.ok()) << c.req.path;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  auto broken = sim_->Open(utils::Context::Background(), "Sim.Broken.1", {"plc7"}, {});
  ASSERT_TRUE(broken.ok());
  auto r = (*broken)->Browse(utils::Context::Background(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "0x80004001 not implemented: the server cannot be browsed");

  conn_->Close();
  EXPECT_FALSE(Browse({}).ok());
}

TEST_F(SimBrowseTest, ServersAreThoseAnsweringOnTheHost) {
  const auto names = [this](const std::string& host) {
    auto s = sim_->Servers(utils::Context::Background(), host);
    EXPECT_TRUE(s.ok());
    std::string out;
    for (const auto& e : *s) out += e.progId + " " + e.clsid + " " + e.description + "\n";
    return out;
  };
  EXPECT_EQ(names(""), "Sim.Server.1 {6E0D5C9A-0000-4000-8000-000000000001} Simulated plant\n");
  EXPECT_EQ(names("PLC7"),
            "Sim.Broken.1  \n"
            "Sim.Server.1 {6E0D5C9A-0000-4000-8000-000000000001} Simulated plant\n");
}

}  // namespace
