// The three unary reports against the platform stand-in.
#include "fixture.h"

namespace linktest {
namespace {

// The id checks run in the client before anything is sent, which is why the list of recorded
// reports must still be empty at the end.
TEST_F(LinkTest, ReportsWithoutTheirIdsFailWithoutACall) {
  Connect();
  const auto bg = utils::Context::Background();
  driver::entity::Event event{"m1", "d1", "", 1, utils::Any()};
  EXPECT_EQ(client_->WriteEvent(bg, event), utils::Error("表、资产或事件ID为空"));
  event = {"", "d1", "e1", 1, utils::Any()};
  EXPECT_EQ(client_->WriteEvent(bg, event), utils::Error("表、资产或事件ID为空"));
  EXPECT_EQ(client_->RunLog(bg, {"", "ok", 5, "desc"}), utils::Error("流水号为空"));
  utils::Any holder;
  EXPECT_EQ(client_->UpdateTableData(bg, {"m1", "", {}}, &holder), utils::Error("表或记录id为空"));
  EXPECT_EQ(client_->UpdateTableData(bg, {"", "r1", {}}, &holder), utils::Error("表或记录id为空"));
  EXPECT_TRUE(sim_->Reports().empty());
}

TEST_F(LinkTest, ReportsCarryTheProjectAndTheirJsonButNoIdentity) {
  Connect();
  const auto bg = utils::Context::Background();
  // The report methods return an optional error, so a false value means success.
  ASSERT_FALSE(client_->WriteEvent(bg, {"m1", "d1", "e1", 1700000000000, utils::Any()}));
  ASSERT_FALSE(client_->RunLog(bg, {"sn1", "ok", 5, "完成"}));
  utils::Any holder;
  ASSERT_FALSE(client_->UpdateTableData(
      bg, {"m1", "r1", {{"k", utils::Any("v")}, {"a", utils::Any(1.5)}}}, &holder));
  auto reports = sim_->Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].method, "Event");
  EXPECT_EQ(reports[0].data,
            R"({"table":"m1","id":"d1","eventId":"e1","time":1700000000000,"data":null})");
  EXPECT_EQ(reports[1].method, "CommandLog");
  EXPECT_EQ(reports[1].data, R"({"serialNo":"sn1","status":"ok","time":5,"desc":"完成"})");
  EXPECT_EQ(reports[2].method, "UpdateTableData");
  // The entries are given as k, then a, but are written in key order, a before k. The comparison
  // of exact text relies on that order.
  EXPECT_EQ(reports[2].data, R"({"table":"m1","id":"r1","data":{"a":1.5,"k":"v"}})");
  for (const auto& r : reports) {
    EXPECT_EQ(r.project, "p1");
    EXPECT_EQ(r.metadata.count("serviceid"), 0u);
  }
}

TEST_F(LinkTest, ARefusedReportFailsWithThePlatformsInfoUnchanged) {
  Connect();
  const auto bg = utils::Context::Background();
  // The percent signs would be altered if the text were ever used as a format string. The empty
  // text shows that a refusal without a reason is still an error and not taken for success.
  for (const char* info : {"拒绝: 100% %s %v", ""}) {
    SCOPED_TRACE(info);
    sim_->SetReportReply(Reply(false, info, "{}"));
    EXPECT_EQ(client_->WriteEvent(bg, {"m1", "d1", "e1", 1, utils::Any()}), utils::Error(info));
    EXPECT_EQ(client_->RunLog(bg, {"sn1", "", 0, ""}), utils::Error(info));
    utils::Any holder;
    EXPECT_EQ(client_->UpdateTableData(bg, {"m1", "r1", {}}, &holder), utils::Error(info));
    // The refused reply carries "{}", which would decode to an empty map. A holder that is still
    // null shows that the refusal is handled before any decoding.
    EXPECT_TRUE(holder.IsNull());
  }
}

TEST_F(LinkTest, TableUpdateDecodesTheAnswerIntoTheHolder) {
  Connect();
  const auto bg = utils::Context::Background();
  sim_->SetReportReply(Reply(true, "", R"({"a":1,"b":["x"]})"));
  utils::Any holder;
  ASSERT_FALSE(client_->UpdateTableData(bg, {"m1", "r1", {}}, &holder));
  ASSERT_NE(holder.Map(), nullptr);
  // Numbers decode as doubles, so the integer 1 in the answer is compared with 1.0.
  EXPECT_EQ(holder, utils::Any(utils::AnyMap{{"a", utils::Any(1.0)},
                                             {"b", utils::Any(utils::AnyList{utils::Any("x")})}}));

  // Applied by the platform, but the answer is not JSON, or not an object: the decoding error
  // is returned.
  const struct {
    const char* answer;
    const char* error;  // empty: any decoding error
  } bad[] = {
      {"", ""},
      {"not json", ""},
      {"[1]", "json: cannot unmarshal array into value of type map[string]interface {}"},
      {R"("ok")", "json: cannot unmarshal string into value of type map[string]interface {}"},
      {"null", "json: cannot unmarshal null into value of type map[string]interface {}"},
      {"7", "json: cannot unmarshal number into value of type map[string]interface {}"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.answer);
    sim_->SetReportReply(Reply(true, "", c.answer));
    // The holder starts as an empty map and not as null, so a failed decoding that reset it to
    // null would be noticed below.
    utils::Any untouched(utils::AnyMap{});
    auto err = client_->UpdateTableData(bg, {"m1", "r1", {}}, &untouched);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text().rfind("json: ", 0), 0u) << err->Text();
    if (*c.error) {
      EXPECT_EQ(err->Text(), c.error);
    }
    EXPECT_EQ(untouched, utils::Any(utils::AnyMap{}));
  }
  // One good update plus the six bad answers makes seven: the decoding fails after the platform
  // has already recorded the report.
  EXPECT_EQ(sim_->Reports().size(), 1u + std::size(bad));
}

TEST_F(LinkTest, AReportWhileTheServiceIsDownReturnsTheTransportError) {
  Connect();
  sim_->Stop();
  // The deadline bounds the call when nothing is listening. The status code is left open below,
  // because just the prefix of the error text is compared.
  auto [ctx, release] = utils::Context::Background().WithTimeout(std::chrono::seconds(5));
  auto err = client_->RunLog(ctx, {"sn1", "ok", 1, ""});
  release();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text().rfind("rpc error: code = ", 0), 0u) << err->Text();
}

TEST_F(LinkTest, AReportHonoursTheCallersCancellation) {
  Connect();
  auto [ctx, cancel] = utils::Context::Background().WithCancel();
  // Cancelling before the call fixes the outcome, so the whole error text can be compared.
  cancel();
  EXPECT_EQ(client_->WriteEvent(ctx, {"m1", "d1", "e1", 1, utils::Any()}),
            utils::Error("rpc error: code = Canceled desc = context canceled"));
}

}  // namespace
}  // namespace linktest
