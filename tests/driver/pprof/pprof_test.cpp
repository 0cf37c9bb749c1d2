#include "driver/pprof/pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_client.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

TEST(ProfilingServer, ServesTheDiagnostics) {
  driver::ProfilingServer server("127.0.0.1", 0);
  ASSERT_GT(server.Port(), 0);
  testing_support::HttpClient cli(server.Port());

  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  for (const char* name : {"cmdline", "threads", "heap", "profile"}) {
    EXPECT_THAT(index->body, HasSubstr(name));
  }

  auto cmdline = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_THAT(cmdline->body, HasSubstr("pprof_test"));

  auto threads = cli.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads);
  EXPECT_THAT(threads->body, StartsWith("threads: "));
  // This thread, the accept loop and its workers at least.
  EXPECT_GE(std::stoi(threads->body.substr(9)), 3);

  auto heap = cli.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_THAT(heap->body, HasSubstr("uordblks: "));
  EXPECT_THAT(heap->body, HasSubstr("VmRSS:"));

  auto profile = cli.Get("/debug/pprof/profile");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 501);
  EXPECT_EQ(profile->body, "not available on this platform\n");

  auto unknown = cli.Get("/debug/pprof/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  server.Stop();
  EXPECT_FALSE(cli.Get("/debug/pprof/"));
  server.Stop();  // idempotent
}

TEST(ProfilingServer, BusyPortLeavesTheFirstServing) {
  driver::ProfilingServer first("127.0.0.1", 0);
  ASSERT_GT(first.Port(), 0);
  driver::ProfilingServer second("127.0.0.1", first.Port());
  EXPECT_EQ(second.Port(), 0);
  second.Stop();
  testing_support::HttpClient cli(first.Port());
  auto res = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Stop right after the start must not miss the accept loop and hang.
TEST(ProfilingServer, ImmediateStopJoins) {
  for (int i = 0; i < 50; ++i) {
    driver::ProfilingServer server("127.0.0.1", 0);
    ASSERT_GT(server.Port(), 0);
  }
}

}  // namespace
