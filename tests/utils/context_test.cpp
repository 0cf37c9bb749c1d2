#include "utils/context.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using utils::Context;

namespace {
const utils::ContextKey kA{"a"};
const utils::ContextKey kB{"b"};
}  // namespace

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(utils::WaitFor(bg, 1ms));
}

TEST(Context, CancelReachesChildrenButNotParent) {
  auto [parent, cancelParent] = Context().WithCancel();
  auto [child, cancelChild] = parent.WithValue(&kA, 1).WithCancel();
  // The child is cancelled while its parent is live, to show that cancellation does not travel
  // upwards; a second child then shows that it travels down.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());

  auto [child2, cancel2] = parent.WithCancel();
  cancelParent();
  EXPECT_TRUE(child2.Done());
  EXPECT_EQ(child2.Err()->Text(), "context canceled");
  cancel2();  // idempotent after the parent's cancel
}

TEST(Context, DeadlineTakesTheEarliestAndEndsWaits) {
  auto [outer, c1] = Context().WithTimeout(20ms);
  auto [inner, c2] = outer.WithTimeout(1h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(utils::WaitFor(inner, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(inner.Err()->Text(), "context deadline exceeded");
}

TEST(Context, CancelWakesAWaiterAtOnce) {
  auto [ctx, cancel] = Context().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(utils::WaitFor(ctx, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();
}

TEST(Context, ValuesShadowAndMetadataKeepsOrder) {
  Context ctx = Context().WithValue(&kA, std::string("x")).WithMetadata("k1", "v1");
  Context derived = ctx.WithValue(&kA, std::string("y")).WithMetadata("k2", "v2");
  EXPECT_EQ(*ctx.ValueAs<std::string>(&kA), "x");
  EXPECT_EQ(*derived.ValueAs<std::string>(&kA), "y");
  EXPECT_EQ(derived.ValueAs<int>(&kA), nullptr);  // wrong type reads as absent
  // kB is set on neither context, so the lookup finds nothing.
  EXPECT_EQ(derived.Value(&kB), nullptr);
  auto md = derived.Metadata();
  ASSERT_EQ(md.size(), 2U);
  EXPECT_EQ(md[0].first, "k1");
  EXPECT_EQ(md[1].second, "v2");
}
