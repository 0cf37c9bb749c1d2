// The seven command streams against the platform stand-in: requests reach the driver, answers
// come back under the same correlation id.
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "driver/driver.pb.h"
#include "driver/link/platform_client_internal.h"
#include "fixture.h"

namespace linktest {
namespace {

using platformsim::StreamKind;

// One row of the round trip table: fill prepares the request, op selects the driver's call record
// to look in, and check inspects what the driver received.
struct RoundTrip {
  const char* name;
  StreamKind kind;
  // The lambdas cast the base message down without a runtime check, so the type in the cast must
  // be the one that NewRequest creates for the row's kind.
  std::function<void(google::protobuf::Message&)> fill;
  const char* message;  // the expected GrpcResult JSON
  const char* op;       // the driver operation
  const char* module;
  // May be nullptr, which gives an empty function; the loop tests for that before calling it.
  std::function<void(const DriverCall&)> check;
};

TEST_F(LinkTest, EveryStreamRoundTripsARequestToTheDriverAndBack) {
  // Set before Connect, so that the client starts with it; the loop expects it as the group in the
  // context of the driver calls.
  cfg_.GroupID = "g1";
  Connect();
  const std::vector<RoundTrip> cases = {
      {"schema", StreamKind::Schema, [](auto&) {},
       R"({"code":200,"error":"","result":"schema-text"})", "Schema", "Schema", nullptr},
      {"start", StreamKind::Start,
       [](auto& m) { static_cast<driver::StartRequest&>(m).set_config(R"({"tables":[]} )"); },
       R"({"code":200,"error":"","result":null})", "Start", "启动驱动",
       [](const DriverCall& c) { EXPECT_EQ(c.data, R"({"tables":[]} )"); }},
      {"run", StreamKind::Run,
       [](auto& m) {
         auto& r = static_cast<driver::RunRequest&>(m);
         r.set_tableid("m1");
         r.set_id("d1");
         r.set_serialno("sn1");
         // Deliberately not valid JSON: the command is passed on as plain text, and nothing on the
         // way to the driver may try to parse it.
         r.set_command("not json{");
       },
       R"({"code":200,"error":"","result":{"command":"not json{","id":"d1","serialNo":"sn1","table":"m1"}})",
       "Run", "执行指令", [](const DriverCall& c) { EXPECT_EQ(c.cmd.Command, "not json{"); }},
      {"writeTag", StreamKind::WriteTag,
       [](auto& m) {
         // For this operation the test driver answers with an error. It comes back as code 400
         // with a null result, while the call itself is still recorded and its fields can be
         // checked.
         auto& r = static_cast<driver::RunRequest&>(m);
         r.set_tableid("m2");
         r.set_id("d2");
         r.set_serialno("sn2");
         r.set_command(R"({"t":1})");
       },
       R"({"code":400,"error":"写入失败","result":null})", "WriteTag", "写数据点",
       [](const DriverCall& c) {
         EXPECT_EQ(c.cmd.Table, "m2");
         EXPECT_EQ(c.cmd.Id, "d2");
         EXPECT_EQ(c.cmd.SerialNo, "sn2");
         EXPECT_EQ(c.cmd.Command, R"({"t":1})");
       }},
      {"batchRun", StreamKind::BatchRun,
       [](auto& m) {
         auto& r = static_cast<driver::BatchRunRequest&>(m);
         r.set_tableid("m1");
         r.add_id("a");
         r.add_id("b");
         r.set_serialno("sn3");
         r.set_command("{}");
       },
       R"({"code":200,"error":"","result":["a","b"]})", "BatchRun", "批量执行指令",
       [](const DriverCall& c) {
         EXPECT_EQ(c.batch.Table, "m1");
         EXPECT_EQ(c.batch.SerialNo, "sn3");
         EXPECT_EQ(c.batch.Command, "{}");
       }},
      {"batchRun without ids", StreamKind::BatchRun, [](auto&) {},
       R"({"code":200,"error":"","result":[]})", "BatchRun", "批量执行指令",
       [](const DriverCall& c) { EXPECT_TRUE(c.batch.Ids.empty()); }},
      {"debug", StreamKind::Debug,
       [](auto& m) { static_cast<driver::Debug&>(m).set_data(R"({"x":1})"); },
       R"({"code":200,"error":"","result":"{\"x\":1}"})", "Debug", "调试", nullptr},
      {"httpProxy", StreamKind::HttpProxy,
       [](auto& m) {
         // The three fields take different paths: headers is JSON text decoded into lists of
         // strings, while type and data are passed as they are, data showing up as body in the
         // result.
         auto& r = static_cast<driver::HttpProxyRequest&>(m);
         r.set_type("GET");
         r.set_headers(R"({"Accept":["a","b"]})");
         r.set_data("body");
       },
       R"({"code":200,"error":"","result":{"body":"body","headers":{"Accept":["a","b"]},"type":"GET"}})",
       "HttpProxy", "Http代理", nullptr},
      {"httpProxy without headers", StreamKind::HttpProxy,
       [](auto& m) { static_cast<driver::HttpProxyRequest&>(m).set_type("POST"); },
       R"({"code":200,"error":"","result":{"body":"","headers":{},"type":"POST"}})", "HttpProxy",
       "Http代理", [](const DriverCall& c) { EXPECT_TRUE(c.header.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some operations occur in two rows, so the count is taken relative to the state before the
    // call. The second BatchRun row, for example, starts at 1 and expects 2.
    const auto before = driver_.Calls(c.op).size();
    auto req = platformsim::Sim::NewRequest(c.kind);
    c.fill(*req);
    // Call posts the request and waits for the result with the same correlation id, so the
    // driver's record is complete when it returns.
    auto result = sim_->Call(c.kind, *req, kWait);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->message, c.message);
    auto calls = driver_.Calls(c.op);
    ASSERT_EQ(calls.size(), before + 1);
    const auto& call = calls.back();
    // Module and group are carried by the context and not by the request, so they are read from
    // the context the driver was handed.
    EXPECT_EQ(logger::FromModuleContext(call.ctx), c.module);
    EXPECT_EQ(logger::FromGroupContext(call.ctx), "g1");
    if (c.check) c.check(call);
  }
}

TEST_F(LinkTest, AnEmptyCorrelationIdComesBackEmpty) {
  Connect();
  auto req = platformsim::Sim::NewRequest(StreamKind::Debug);
  // With keepEmptyId the request goes out with an empty id, so the result has to be awaited under
  // the empty id as well.
  auto id = sim_->Post(StreamKind::Debug, *req, /*keepEmptyId=*/true);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
  auto result = sim_->Await(StreamKind::Debug, "", kWait);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->message, R"({"code":200,"error":"","result":""})");
}

// The three configurations build on each other: what the first one sets is what the second one
// must keep or replace, so their order matters.
TEST_F(LinkTest, StartRequestSetsLevelIndexesAndGroupOnce) {
  Connect();
  auto start = [&](const std::string& config) {
    driver::StartRequest req;
    req.set_config(config);
    auto result = sim_->Call(StreamKind::Start, req, kWait);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->message, R"({"code":200,"error":"","result":null})");
  };

  // Device d2 is listed under m1 and then under m2. The index with one table for a device ends up
  // with the later one, m2, while the index of sets holds both.
  start(R"({"debug":false,"groupId":"g-doc","tables":[
      {"id":"m1","devices":[{"id":"d1"},{"id":"d2"}]},{"id":"m2","devices":[{"id":"d2"}]}]})");
  EXPECT_FALSE(logger::IsLevelEnabled(logger::DebugLevel));
  EXPECT_EQ(client_->GroupID(), "g-doc");
  EXPECT_EQ(index_->tableOfDevice.Load("d1"), std::optional<std::string>("m1"));
  EXPECT_EQ(index_->tableOfDevice.Load("d2"), std::optional<std::string>("m2"));
  EXPECT_EQ(index_->tablesOfDevice.Load("d2"), (std::set<std::string>{"m1", "m2"}));
  auto call = driver_.Calls("Start").back();
  // The group from the document is already in the context of the very call that delivered it, so
  // it is applied before the driver is called.
  EXPECT_EQ(logger::FromGroupContext(call.ctx), "g-doc");

  // A group once set is kept; debug absent leaves the level; the indexes are replaced whole.
  start(R"({"groupId":"other","tables":[{"id":"m3","devices":[{"id":"d3"}]}]})");
  EXPECT_EQ(client_->GroupID(), "g-doc");
  EXPECT_FALSE(logger::IsLevelEnabled(logger::DebugLevel));
  EXPECT_FALSE(index_->tableOfDevice.Contains("d1"));
  EXPECT_EQ(index_->tableOfDevice.Load("d3"), std::optional<std::string>("m3"));
  // Just d3 is left. Had the new configuration been merged into the old one, d1 and d2 would make
  // this 3.
  EXPECT_EQ(index_->tablesOfDevice.Size(), 1u);

  start(R"({"debug":true})");
  EXPECT_TRUE(logger::IsLevelEnabled(logger::DebugLevel));
  EXPECT_EQ(driver_.Calls("Start").size(), 3u);
}

TEST_F(LinkTest, StartConfigurationFromTheStandInsFileArrivesOnOpen) {
  // The process id in the name keeps test processes running side by side from sharing the file.
  const std::string file = "/tmp/od-link-start-" + std::to_string(::getpid()) + ".json";
  const std::string config = R"({"id":"inst","tables":[{"id":"m1","devices":[{"id":"d1"}]}]})";
  // The temporary stream is closed at the end of this statement, so the file is fully written
  // before Connect hands its name to the simulator.
  std::ofstream(file) << config;
  Connect(file);
  // The test posts nothing itself: the simulator sends the configuration when the stream opens.
  // Waiting for a result ensures that the driver has been called and the index filled.
  ASSERT_TRUE(sim_->WaitUntil([&] { return !sim_->Results().empty(); }, kWait));
  ASSERT_EQ(driver_.Calls("Start").size(), 1u);
  // The driver gets the original text byte for byte, not a version encoded again from the parsed
  // document.
  EXPECT_EQ(driver_.Calls("Start")[0].data, config);
  EXPECT_EQ(index_->tableOfDevice.Load("d1"), std::optional<std::string>("m1"));
  std::remove(file.c_str());
}

TEST_F(LinkTest, UndecodableStartConfigurationIsRefusedAndChangesNothing) {
  Connect();
  // This entry serves as a marker: a refused configuration that still replaced the index would
  // remove it.
  index_->tableOfDevice.Store("d0", "m0");
  struct Case {
    const char* config;
    const char* error;  // empty: any decoder message
  };
  for (Case c : {Case{"not json", ""},
                 Case{R"({"debug":"yes","groupId":"g"})",
                      "json: cannot unmarshal string into field \"debug\" of type bool"}}) {
    SCOPED_TRACE(c.config);
    driver::StartRequest req;
    req.set_config(c.config);
    // A refusal is an ordinary answer with code 400, so Call itself succeeds and the stream stays
    // usable for the next case.
    auto result = sim_->Call(StreamKind::Start, req, kWait);
    ASSERT_TRUE(result) << result.error().Text();
    auto j = Json::parse(result->message);
    EXPECT_EQ(j["code"], 400);
    EXPECT_TRUE(j["result"].is_null());
    const auto error = j["error"].get<std::string>();
    EXPECT_FALSE(error.empty());
    if (*c.error) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(index_->tableOfDevice.Load("d0"), std::optional<std::string>("m0"));
    EXPECT_TRUE(logger::IsLevelEnabled(logger::DebugLevel));
    EXPECT_EQ(client_->GroupID(), "");
  }
  // A good request after them is the only one that reaches the driver.
  driver::StartRequest good;
  good.set_config("{}");
  ASSERT_TRUE(sim_->Call(StreamKind::Start, good, kWait));
  ASSERT_EQ(driver_.Calls("Start").size(), 1u);
  EXPECT_EQ(driver_.Calls("Start")[0].data, "{}");
}

TEST_F(LinkTest, UndecodableHeadersAreRefusedWithoutCallingTheDriver) {
  Connect();
  // The four values fail at different depths: not JSON, not an object, a value that is a string
  // and not a list, and a list whose element is a number.
  for (const char* headers : {"nope", "[1]", R"({"a":"b"})", R"({"a":[1]})"}) {
    SCOPED_TRACE(headers);
    driver::HttpProxyRequest req;
    req.set_type("GET");
    req.set_headers(headers);
    auto result = sim_->Call(StreamKind::HttpProxy, req, kWait);
    ASSERT_TRUE(result) << result.error().Text();
    auto j = Json::parse(result->message);
    EXPECT_EQ(j["code"], 400);
    EXPECT_TRUE(j["result"].is_null());
    // The prefix names the stream and then the decoder; the rest depends on the value, so it is
    // not compared.
    EXPECT_EQ(j["error"].get<std::string>().rfind("http proxy stream err, json: ", 0), 0u)
        << j["error"];
  }
  driver::HttpProxyRequest good;
  good.set_headers(R"({"a":["b"]})");
  ASSERT_TRUE(sim_->Call(StreamKind::HttpProxy, good, kWait));
  // The count of 1 belongs to the good request, which shows that none of the four refused ones
  // reached the driver.
  EXPECT_EQ(driver_.Calls("HttpProxy").size(), 1u);
}

TEST_F(LinkTest, ASlowRequestDoesNotHoldBackAFastOneForAnotherDevice) {
  Connect();
  std::promise<void> release;
  // The handler is stored as a copyable function, so it captures a shared future, which can be
  // copied and waited on repeatedly.
  auto released = release.get_future().share();
  driver_.On("Run", [released](const DriverCall& c) -> utils::Result<utils::Any> {
    // The wait has a limit, so a worker is not blocked forever if the test ends before set_value.
    if (c.cmd.SerialNo == "slow") released.wait_for(kWait);
    return utils::Any(c.cmd.SerialNo);
  });
  driver::RunRequest slow, fast;
  slow.set_id("d-slow");
  slow.set_serialno("slow");
  fast.set_id("d-fast");
  fast.set_serialno("fast");
  auto slowId = sim_->Post(StreamKind::Run, slow);
  ASSERT_TRUE(slowId);
  // The slow request must already be inside the driver before the fast one is sent. Otherwise the
  // fast one could simply run first and the test would prove nothing.
  ASSERT_TRUE(sim_->WaitUntil([&] { return driver_.Calls("Run").size() == 1; }, kWait));
  auto fastResult = sim_->Call(StreamKind::Run, fast, kWait);
  ASSERT_TRUE(fastResult) << fastResult.error().Text();
  EXPECT_EQ(fastResult->message, R"({"code":200,"error":"","result":"fast"})");
  // One result so far means that the slow request is still unanswered while the fast one is
  // complete.
  EXPECT_EQ(sim_->Results().size(), 1u);
  release.set_value();
  auto slowResult = sim_->Await(StreamKind::Run, *slowId, kWait);
  ASSERT_TRUE(slowResult) << slowResult.error().Text();
  EXPECT_EQ(slowResult->message, R"({"code":200,"error":"","result":"slow"})");
  // The sequence numbers confirm the order in which the simulator received the two results,
  // independent of when the test awaited them.
  EXPECT_LT(fastResult->seq, slowResult->seq);
}

// Requests to one device are applied in the order received, whatever each one takes; start
// configurations all are; another device's requests run beside them.
TEST_F(LinkTest, RequestsForOneDeviceAndStartConfigurationsKeepTheirOrder) {
  Connect();
  constexpr int kEach = 25;
  // Each request is recorded when the driver is done with it; earlier ones take longer, so
  // any two applied side by side finish in the wrong order.
  std::mutex mu;
  // Keyed by device id, or by "start" for configurations. Handlers for different keys run at the
  // same time, so access goes through the mutex.
  std::map<std::string, std::vector<int>> applied;
  auto apply = [&](const std::string& what, int i) {
    // Request 0 sleeps 25 ms and request 24 sleeps 1 ms. The sleep comes before the lock; holding
    // the lock meanwhile would itself put the handlers in a row and hide a missing order.
    std::this_thread::sleep_for(std::chrono::milliseconds(kEach - i));
    std::lock_guard lock(mu);
    applied[what].push_back(i);
  };
  driver_.On("WriteTag", [&](const DriverCall& c) -> utils::Result<utils::Any> {
    // The serial number carries the position in the posting order, so the handler can record it
    // without any shared counter.
    apply(c.cmd.Id, std::stoi(c.cmd.SerialNo));
    return utils::Any();
  });
  driver_.On("Start", [&](const DriverCall& c) -> utils::Result<utils::Any> {
    // Configurations have no serial number, so their position travels in the id field of the JSON
    // document.
    apply("start", std::stoi(Json::parse(c.data)["id"].get<std::string>()));
    return utils::Any();
  });
  std::vector<std::pair<StreamKind, std::string>> posted;
  for (int i = 0; i < kEach; ++i) {
    // The posts are interleaved as d1, d2, start for one number and then for the next, so all
    // three sequences are in progress together.
    for (const char* dev : {"d1", "d2"}) {
      driver::RunRequest w;
      w.set_tableid("m1");
      w.set_id(dev);
      w.set_serialno(std::to_string(i));
      auto id = sim_->Post(StreamKind::WriteTag, w);
      ASSERT_TRUE(id) << id.error().Text();
      posted.emplace_back(StreamKind::WriteTag, *id);
    }
    driver::StartRequest st;
    // Doubled braces stand for literal ones in fmt, so for 3 this yields {"id":"3"}.
    st.set_config(fmt::format(R"({{"id":"{}"}})", i));
    auto id = sim_->Post(StreamKind::Start, st);
    ASSERT_TRUE(id) << id.error().Text();
    posted.emplace_back(StreamKind::Start, *id);
  }
  // Waiting for all the answers also ensures that no handler still uses the local map and mutex
  // when the test returns.
  for (const auto& [kind, id] : posted) {
    auto r = sim_->Await(kind, id, kWait);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Json::parse(r->message)["code"], 200) << r->message;
  }
  // The numbers 0 to 24 in rising order, which each of the three sequences must match exactly,
  // without gaps or repeats.
  std::vector<int> want(kEach);
  std::iota(want.begin(), want.end(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(applied["d1"], want);
  EXPECT_EQ(applied["d2"], want);
  EXPECT_EQ(applied["start"], want);
}

// Two writes go to the blocked device so that one runs and one waits behind it; a third, for
// another device, has to get past both.
TEST_F(LinkTest, AnotherDeviceIsNotHeldBehindABlockedOne) {
  Connect();
  std::promise<void> release;
  auto released = release.get_future().share();
  driver_.On("WriteTag", [released](const DriverCall& c) -> utils::Result<utils::Any> {
    if (c.cmd.Id == "stuck") released.wait_for(kWait);
    return utils::Any(c.cmd.Id);
  });
  driver::RunRequest stuck1, stuck2, other;
  stuck1.set_id("stuck");
  stuck2.set_id("stuck");
  other.set_id("other");
  auto first = sim_->Post(StreamKind::WriteTag, stuck1);
  auto second = sim_->Post(StreamKind::WriteTag, stuck2);
  ASSERT_TRUE(first && second);
  // This returns while the promise is still unset, so the other device was served with the first
  // one blocked.
  auto free = sim_->Call(StreamKind::WriteTag, other, kWait);
  ASSERT_TRUE(free) << free.error().Text();
  EXPECT_EQ(free->message, R"({"code":200,"error":"","result":"other"})");
  // The first blocked write may still be on its way to a worker: wait for it. The second
  // write to the blocked device waits for the first.
  ASSERT_TRUE(sim_->WaitUntil([&] { return driver_.Calls("WriteTag").size() >= 2; }, kWait));
  // The two calls are the first blocked write and the one for the other device. A count of 3 would
  // mean that the second blocked write had started too early.
  EXPECT_EQ(driver_.Calls("WriteTag").size(), 2u);
  release.set_value();
  // The second write is answered after the first has finished, so awaiting it is enough to know
  // that the driver has seen all three.
  ASSERT_TRUE(sim_->Await(StreamKind::WriteTag, *second, kWait));
  EXPECT_EQ(driver_.Calls("WriteTag").size(), 3u);
}

// A full pool answers at once that the driver is busy; nothing waits without bound, and the
// requests it did take are all answered.
TEST_F(LinkTest, PastThePoolAndItsQueueARequestIsAnsweredBusy) {
  StartSim();
  driver::PlatformClientOptions options;
  options.second = kSecond;
  options.requestWorkers = 2;
  options.requestQueue = 3;
  StartClient(options);
  ASSERT_TRUE(sim_->WaitUntil([&] { return AllStreamsOpen(); }, kWait));
  std::promise<void> release;
  auto released = release.get_future().share();
  driver_.On("Run", [released](const DriverCall& c) -> utils::Result<utils::Any> {
    released.wait_for(kWait);
    return utils::Any(c.cmd.Id);
  });
  std::vector<std::string> taken;
  for (int i = 0; i < 5; ++i) {  // two running, three waiting
    driver::RunRequest r;
    r.set_id("d" + std::to_string(i));
    auto id = sim_->Post(StreamKind::Run, r);
    ASSERT_TRUE(id);
    taken.push_back(*id);
    if (i < 2) {
      ASSERT_TRUE(sim_->WaitUntil([&] { return driver_.Calls("Run").size() == std::size_t(i) + 1; },
                                  kWait));
    }
  }
  driver::RunRequest extra;
  extra.set_id("d9");
  auto busy = sim_->Call(StreamKind::Run, extra, kWait);
  ASSERT_TRUE(busy) << busy.error().Text();
  EXPECT_EQ(
      busy->message,
      R"({"code":400,"error":"driver busy: 3 requests already waiting, try again later","result":null})");
  release.set_value();
  for (const auto& id : taken) {
    auto r = sim_->Await(StreamKind::Run, id, kWait);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Json::parse(r->message)["code"], 200);
  }
}

// Requests the driver cannot take are answered 400 on their own; the stream reads on and the
// next request is served.
TEST_F(LinkTest, ARequestWithBrokenTextOrOverTheSizeLimitIsRefusedAndTheStreamGoesOn) {
  // Lowers the limit to 1048576 bytes, so the oversized case can be built with a small message. It
  // has to be set before the client connects.
  cfg_.DriverGrpc.MaxReceiveMB = 1;
  Connect();
  struct Case {
    const char* name;
    StreamKind kind;
    std::function<void(google::protobuf::Message&)> fill;
    std::string error;
  };
  // The bytes 0xFF and 0xFE never occur in UTF-8. The literal is split because a hex escape takes
  // in all the digits that follow, so the 1 would become part of it.
  const std::string broken =
      "m\xff\xfe"
      "1";
  const std::vector<Case> cases = {
      {"writeTag tableId", StreamKind::WriteTag,
       [&](auto& m) { static_cast<driver::RunRequest&>(m).set_tableid(broken); },
       "invalid UTF-8 in field tableId"},
      {"run id", StreamKind::Run,
       [&](auto& m) { static_cast<driver::RunRequest&>(m).set_id(broken); },
       "invalid UTF-8 in field id"},
      {"run serialNo", StreamKind::Run,
       [&](auto& m) { static_cast<driver::RunRequest&>(m).set_serialno(broken); },
       "invalid UTF-8 in field serialNo"},
      {"batchRun second id", StreamKind::BatchRun,
       [&](auto& m) {
         auto& r = static_cast<driver::BatchRunRequest&>(m);
         // A valid first id shows that the check goes through the whole repeated field and does
         // not stop at the first element.
         r.add_id("ok");
         r.add_id(broken);
       },
       "invalid UTF-8 in field id"},
      {"httpProxy type", StreamKind::HttpProxy,
       [&](auto& m) { static_cast<driver::HttpProxyRequest&>(m).set_type(broken); },
       "invalid UTF-8 in field type"},
      {"start over the limit", StreamKind::Start,
       [&](auto& m) {
         // 1536 KiB of spaces plus two characters is 1572866 bytes, above the limit of 1048576.
         // Leading spaces are valid JSON, so the size is the sole reason for the refusal.
         static_cast<driver::StartRequest&>(m).set_config(std::string(1536 * 1024, ' ') + "{}");
       },
       "bytes is over the limit of 1048576 bytes (driverGrpc.maxReceiveMB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sum over the five operations used by the cases must stay the same across the refused
    // request, whichever operation it was meant for.
    const auto calls = driver_.Calls("Run").size() + driver_.Calls("WriteTag").size() +
                       driver_.Calls("BatchRun").size() + driver_.Calls("HttpProxy").size() +
                       driver_.Calls("Start").size();
    auto req = platformsim::Sim::NewRequest(c.kind);
    c.fill(*req);
    auto refused = sim_->Call(c.kind, *req, kWait);
    ASSERT_TRUE(refused) << refused.error().Text();
    auto j = Json::parse(refused->message);
    EXPECT_EQ(j["code"], 400);
    // Searched for as a part of the text, since the message may have more around it, such as the
    // actual size.
    EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos) << j["error"];
    EXPECT_EQ(driver_.Calls("Run").size() + driver_.Calls("WriteTag").size() +
                  driver_.Calls("BatchRun").size() + driver_.Calls("HttpProxy").size() +
                  driver_.Calls("Start").size(),
              calls);
    // The same stream, still open, serves the next request.
    auto next = sim_->Call(c.kind, *platformsim::Sim::NewRequest(c.kind), kWait);
    ASSERT_TRUE(next) << next.error().Text();
    // Together with the count of opens after the loop this tells a stream that survived from one
    // that was closed and quickly opened again.
    EXPECT_EQ(sim_->OpenCount(c.kind), 1);
  }
  // Nothing reopened.
  EXPECT_EQ(sim_->Opens().size(), std::size_t(platformsim::kStreamKinds));
}

// gRPC's own default would end the stream at 4 MiB without an answer.
TEST_F(LinkTest, AStartConfigurationOverFourMegabytesIsTakenByDefault) {
  Connect();
  driver::StartRequest req;
  // 5 << 20 is 5242880 characters, above the 4194304 bytes of gRPC's default. The receive limit is
  // left as configured by default.
  req.set_config(R"({"id":")" + std::string(5 << 20, 'x') + R"("})");
  auto result = sim_->Call(StreamKind::Start, req, kWait);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->message, R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(driver_.Calls("Start").size(), 1u);
}

// JSON has no NaN, so the encoding fails after the driver has succeeded. The answer is still sent,
// so the caller is not left waiting for its correlation id.
TEST_F(LinkTest, AResultThatCannotBeEncodedIsSentEmpty) {
  Connect();
  driver_.On("Run", [](const DriverCall&) -> utils::Result<utils::Any> {
    return utils::Any(utils::AnyList{utils::Any(1.0), utils::Any(std::nan(""))});
  });
  driver::RunRequest req;
  // Sets the correlation id explicitly, so the test can show that the id survives even when the
  // message is lost.
  req.set_request("corr-nan");
  auto result = sim_->Call(StreamKind::Run, req, kWait);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->request, "corr-nan");
  // The whole message is empty, without the usual envelope, so neither a code nor an error text
  // can be read from it.
  EXPECT_EQ(result->message, "");
}

TEST_F(LinkTest, DriverTimeoutReachesTheDriverAsADeadline) {
  cfg_.Driver.Timeout = 7;
  Connect();
  driver::RunRequest req;
  ASSERT_TRUE(sim_->Call(StreamKind::Run, req, kWait));
  auto call = driver_.Calls("Run").back();
  ASSERT_TRUE(call.ctx.Deadline().has_value());
  // The remaining time is measured from the moment the driver recorded the call, not from now, so
  // delays in the test after the call do not distort it.
  auto left = *call.ctx.Deadline() - call.at;
  EXPECT_LE(left, std::chrono::seconds(7));
  // The lower bound leaves up to a second for the way to the driver, so a value such as 6.9
  // seconds passes.
  EXPECT_GT(left, std::chrono::seconds(6));
}

TEST_F(LinkTest, ZeroDriverTimeoutHasExpiredBeforeTheDriverIsCalled) {
  // Zero is a real timeout that has already run out, not a way to switch the limit off.
  cfg_.Driver.Timeout = 0;
  Connect();
  driver_.On("Debug", [](const DriverCall& c) -> utils::Result<utils::Any> {
    // The driver is called despite the expired context and has to look at it itself; its error
    // then becomes the answer.
    if (auto err = c.ctx.Err()) return *err;
    return utils::Any("in time");
  });
  driver::Debug debug;
  auto result = sim_->Call(StreamKind::Debug, debug, kWait);
  ASSERT_TRUE(result) << result.error().Text();
  // The driver's answer to the expired context is reported as usual.
  EXPECT_EQ(result->message, R"({"code":400,"error":"context deadline exceeded","result":null})");
}

TEST_F(LinkTest, SupervisorsLogTheirStreamsWithTheirTexts) {
  Connect();
  const std::vector<driver::StreamTexts> names = driver::StreamKindTexts();
  auto find = [&](const std::string& prefix) -> std::optional<Json> {
    for (const auto& r : Logs()) {
      if (r.value("msg", "").rfind(prefix, 0) == 0) return r;
    }
    return std::nullopt;
  };
  for (const auto& n : names) {
    auto open = find(std::string("启动驱动") + n.name + " stream");
    ASSERT_TRUE(open) << n.name;
    EXPECT_EQ((*open)["level"], "INFO");
    EXPECT_EQ((*open)["module"], n.module);
  }
  // The service goes away: every supervisor reports its stream's receive failure. The streams
  // are reopened every 10 ms meanwhile, so the log grows fast: one pass over it per look.
  sim_->Stop();
  std::map<std::string, Json> failed;
  const bool all = WaitLog([&] {
    for (const auto& r : Logs()) {
      const std::string msg = r.value("msg", "");
      for (const auto& n : names) {
        const std::string prefix =
            std::string("驱动") + n.name + " stream错误," + n.name + " stream err, ";
        if (msg.rfind(prefix, 0) == 0 && !failed.count(n.name)) failed.emplace(n.name, r);
      }
    }
    return failed.size() == names.size();
  });
  ASSERT_TRUE(all) << failed.size() << " of " << std::size(names) << " streams reported";
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(failed[n.name]["level"], "ERROR");
    EXPECT_EQ(failed[n.name]["module"], n.module);
  }
}

}  // namespace
}  // namespace linktest
