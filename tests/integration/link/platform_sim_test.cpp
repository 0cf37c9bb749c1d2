// The stand-in's HTTP interface, as the demo and users drive it.

#include "fixture.h"
#include "http.h"
#include "support/http_client.h"

namespace linktest {
namespace {

TEST_F(LinkTest, HttpInterfaceSendsRequestsAndShowsWhatWasRecorded) {
  Connect();
  platformsim::HttpFront front(*sim_);
  auto port = front.Start("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().Text();
  testing_support::HttpClient http(*port);

  auto run = http.Post("/run", R"({"tableId":"m1","id":"d1","serialNo":"s1","command":{"a":1}})",
                       "application/json");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 200);
  EXPECT_EQ(
      run->body,
      R"({"code":200,"error":"","result":{"command":"{\"a\":1}","id":"d1","serialNo":"s1","table":"m1"}})");
  EXPECT_FALSE(run->Header("X-Request-Id").empty());

  auto batch = http.Post("/batchRun", R"({"ids":["x","y"]})", "application/json");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->body, R"({"code":200,"error":"","result":["x","y"]})");

  auto start = http.Post("/start", "not json", "application/json");
  ASSERT_TRUE(start);
  EXPECT_EQ(Json::parse(start->body)["code"], 400);

  auto md = http.Get("/metadata");
  ASSERT_TRUE(md);
  auto opens = Json::parse(md->body);
  ASSERT_EQ(opens.size(), 7u);
  EXPECT_EQ(opens[0]["metadata"]["decoded"]["drivername"], "驱动A");

  auto health = http.Post("/health", R"({"status":"NOT_SERVING","errors":[{"code":"Run"}]})",
                          "application/json");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(sim_->Health().status, 2);
  ASSERT_EQ(sim_->Health().errors.size(), 1u);
  EXPECT_EQ(sim_->Health().errors[0].first, 2);

  auto bad = http.Post("/health", R"({"status":"SOMETIMES"})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // Without authentication the interface stays on loopback.
  platformsim::HttpFront open(*sim_);
  EXPECT_FALSE(open.Start("0.0.0.0:0"));

  client_->Stop();
  ASSERT_TRUE(sim_->WaitUntil([&] { return sim_->OpenCount(platformsim::StreamKind::Schema) == 0; },
                              kWait));
  auto none = http.Post("/schema?timeout=1", "", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);
  front.Stop();
}

}  // namespace
}  // namespace linktest
