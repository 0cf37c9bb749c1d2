// The wire contract with the driver-management service: names, numbers and types must match
// the platform's schema exactly, or messages decode into the wrong fields.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api.pb.h"
#include "driver/driver.grpc.pb.h"
#include "driver/driver.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// One row of the contract: the message's full name with its package, then the field's number, name
// and wire type. Since repeated defaults to false, only list fields spell it out.
struct FieldRule {
  const char* message;
  int number;
  const char* name;
  FieldDescriptor::Type type;
  bool repeated = false;
};

constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kInt64 = FieldDescriptor::TYPE_INT64;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;
// Texts of requests the driver receives: string in the platform's schema, read as bytes here.
// Both are the same bytes on the wire; as bytes, broken UTF-8 fails one request instead of the
// parse of the whole stream.
constexpr auto kText = FieldDescriptor::TYPE_BYTES;

// This table is checked in both directions: each row must match a field, and the rows of a message
// must add up to its field count. A field added to one of these messages therefore needs a row
// here as well. Numbers may have gaps, as in driver.Request, which goes from 1 to 4.
const std::vector<FieldRule> kFields = {
    {"driver.HealthCheckRequest", 1, "service", kString},
    {"driver.HealthCheckResponse", 1, "status", kEnum},
    {"driver.HealthCheckResponse", 2, "errors", kMessage, true},
    {"driver.Error", 1, "code", kEnum},
    {"driver.Error", 2, "message", kString},
    {"driver.Request", 1, "project", kString},
    {"driver.Request", 4, "data", kBytes},
    {"driver.Response", 1, "status", kBool},
    {"driver.Response", 2, "code", kInt32},
    {"driver.Response", 3, "info", kString},
    {"driver.Response", 4, "detail", kString},
    {"driver.Response", 5, "result", kBytes},
    {"driver.SchemaRequest", 1, "request", kText},
    {"driver.SchemaResult", 1, "request", kString},
    {"driver.SchemaResult", 2, "message", kBytes},
    {"driver.StartRequest", 1, "request", kText},
    {"driver.StartRequest", 2, "config", kBytes},
    {"driver.StartResult", 1, "request", kString},
    {"driver.StartResult", 2, "message", kBytes},
    {"driver.RunRequest", 1, "request", kText},
    {"driver.RunRequest", 2, "tableId", kText},
    {"driver.RunRequest", 3, "id", kText},
    {"driver.RunRequest", 4, "serialNo", kText},
    {"driver.RunRequest", 5, "command", kBytes},
    {"driver.RunResult", 1, "request", kString},
    {"driver.RunResult", 2, "message", kBytes},
    {"driver.BatchRunRequest", 1, "request", kText},
    {"driver.BatchRunRequest", 2, "tableId", kText},
    {"driver.BatchRunRequest", 3, "id", kText, true},
    {"driver.BatchRunRequest", 4, "serialNo", kText},
    {"driver.BatchRunRequest", 5, "command", kBytes},
    {"driver.BatchRunResult", 1, "request", kString},
    {"driver.BatchRunResult", 2, "message", kBytes},
    {"driver.Debug", 1, "request", kText},
    {"driver.Debug", 2, "data", kBytes},
    {"driver.HttpProxyRequest", 1, "request", kText},
    {"driver.HttpProxyRequest", 2, "type", kText},
    {"driver.HttpProxyRequest", 3, "headers", kBytes},
    {"driver.HttpProxyRequest", 4, "data", kBytes},
    {"driver.HttpProxyResult", 1, "request", kString},
    {"driver.HttpProxyResult", 2, "data", kBytes},
    {"driver.ClientHttpProxyRequest", 1, "projectId", kString},
    {"driver.ClientHttpProxyRequest", 2, "type", kString},
    {"driver.ClientHttpProxyRequest", 3, "groupId", kString},
    {"driver.ClientHttpProxyRequest", 4, "headers", kBytes},
    {"driver.ClientHttpProxyRequest", 5, "data", kBytes},
    {"driver.UpdateRequest", 1, "id", kString},
    {"driver.UpdateRequest", 2, "data", kBytes},
    {"api.CreateRequest", 1, "data", kBytes},
    {"api.UpdateRequest", 1, "id", kString},
    {"api.UpdateRequest", 2, "data", kBytes},
    {"api.Response", 1, "status", kBool},
    {"api.Response", 2, "code", kInt32},
    {"api.Response", 3, "info", kString},
    {"api.Response", 4, "detail", kString},
    {"api.Response", 5, "result", kBytes},
    {"api.Response", 6, "count", kInt64},
    {"api.TokenRequest", 1, "ak", kString},
    {"api.TokenRequest", 2, "sk", kString},
    {"api.TokenResponse", 1, "tokenType", kString},
    {"api.TokenResponse", 2, "expiresAt", kInt64},
    {"api.TokenResponse", 3, "accessToken", kString},
    {"api.QueryRequest", 1, "query", kBytes},
    {"api.GetOrDeleteRequest", 1, "id", kString},
    {"api.GetRequestName", 1, "name", kString},
    {"api.UpdateFilter", 1, "query", kBytes},
    {"api.UpdateFilter", 2, "data", kBytes},
};

// The pool is searched by full name, such as "driver.Request", and yields null for a name it
// doesn't know, so a misspelt row shows up as a failed lookup rather than a compile error.
const Descriptor* Find(const std::string& name) {
  // Touch the generated types so their descriptors are registered.
  driver::HealthCheckRequest::descriptor();
  api::Response::descriptor();
  return DescriptorPool::generated_pool()->FindMessageTypeByName(name);
}

// Walks the table row by row, then compares the number of rows per message with the real field
// count.
TEST(Protocol, EveryFieldHasItsNumberNameTypeAndJsonName) {
  std::map<std::string, int> fieldsPerMessage;
  for (const auto& f : kFields) {
    // Names the row, such as "driver.Error.code", in a failure below; without it the loop would
    // not show which field broke.
    SCOPED_TRACE(std::string(f.message) + "." + f.name);
    const Descriptor* d = Find(f.message);
    // This must be an ASSERT, because the next line dereferences the pointer. The same holds for
    // the field lookup.
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* fd = d->FindFieldByNumber(f.number);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->name(), f.name);
    // By default protobuf turns snake_case names into lowerCamelCase for JSON. Equality here means
    // that names such as tableId reach JSON unchanged, which a field called table_id would not.
    EXPECT_EQ(fd->json_name(), f.name);
    EXPECT_EQ(fd->type(), f.type);
    EXPECT_EQ(fd->is_repeated(), f.repeated);
    // A proto3 field marked optional sits in a synthetic oneof, so this check rules out both real
    // oneofs and explicit presence.
    EXPECT_EQ(fd->containing_oneof(), nullptr);
    ++fieldsPerMessage[f.message];
  }
  // No field beyond the contract.
  for (const auto& [name, count] : fieldsPerMessage) {
    // driver.Request has two rows, so its count must be 2; a third field in the schema would fail
    // here although both rows still match.
    EXPECT_EQ(Find(name)->field_count(), count) << name;
  }
  // A message without fields has no row and never enters the map, so it needs a check of its own.
  EXPECT_EQ(Find("api.EmptyRequest")->field_count(), 0);
}

// The eighteen messages are the driver.* names that occur in kFields. A new message in the file
// fails the count here even if nobody gave it rows in the table.
TEST(Protocol, DriverFileDeclaresEighteenMessagesAndImportsApi) {
  // Any message of the file leads to the file's descriptor. The name checked below is the path as
  // protoc was given it, so it also depends on the import root used for generation.
  const auto* file = driver::HealthCheckRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "driver/driver.proto");
  EXPECT_EQ(file->package(), "driver");
  EXPECT_EQ(file->message_type_count(), 18);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "api.proto");
  EXPECT_EQ(file->dependency(0)->package(), "api");
}

TEST(Protocol, EnumsHaveTheirValues) {
  using R = driver::HealthCheckResponse;
  EXPECT_EQ(R::UNKNOWN, 0);
  EXPECT_EQ(R::SERVING, 1);
  EXPECT_EQ(R::NOT_SERVING, 2);
  EXPECT_EQ(R::SERVICE_UNKNOWN, 3);
  // The position in this array is the enum number: "Schema" is 0 and "BatchRun" is 4. Reordering
  // the array changes the contract being tested.
  const char* codes[] = {"Schema", "Start", "Run", "Write", "BatchRun", "Debug", "Health"};
  const auto* e = driver::Error::ErrorCode_descriptor();
  ASSERT_EQ(e->value_count(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(e->FindValueByNumber(i)->name(), codes[i]);
}

// Methods are compared by position, so moving one in the service definition fails this test even
// when its name and types stay the same.
TEST(Protocol, ServiceMethodsInOrderWithTypesAndStreaming) {
  // One flag stands for both directions, since a method here streams both ways or not at all.
  struct M {
    const char* name;
    const char* in;
    const char* out;
    bool streaming;
  };
  // The streams look reversed: SchemaStream takes SchemaResult and returns SchemaRequest. The
  // calling side sends results and receives requests, so the driver can be the client of the
  // connection and still be given work.
  const M methods[] = {
      {"HealthCheck", "driver.HealthCheckRequest", "driver.HealthCheckResponse", false},
      {"Event", "driver.Request", "driver.Response", false},
      {"CommandLog", "driver.Request", "driver.Response", false},
      {"UpdateTableData", "driver.Request", "driver.Response", false},
      {"SchemaStream", "driver.SchemaResult", "driver.SchemaRequest", true},
      {"StartStream", "driver.StartResult", "driver.StartRequest", true},
      {"RunStream", "driver.RunResult", "driver.RunRequest", true},
      {"WriteTagStream", "driver.RunResult", "driver.RunRequest", true},
      {"BatchRunStream", "driver.BatchRunResult", "driver.BatchRunRequest", true},
      {"DebugStream", "driver.Debug", "driver.Debug", true},
      {"HttpProxyStream", "driver.HttpProxyResult", "driver.HttpProxyRequest", true},
      {"BatchCommand", "api.CreateRequest", "api.Response", false},
      {"ChangeCommand", "api.UpdateRequest", "api.Response", false},
      {"HttpProxy", "driver.ClientHttpProxyRequest", "api.Response", false},
  };
  const auto* svc = DescriptorPool::generated_pool()->FindServiceByName("driver.DriverService");
  ASSERT_NE(svc, nullptr);
  // The loop indexes both lists up to 14, so a different count has to end the test first.
  ASSERT_EQ(svc->method_count(), 14);
  for (int i = 0; i < 14; ++i) {
    const auto* m = svc->method(i);
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(m->name(), methods[i].name);
    // gRPC routes a call by the path "/package.Service/Method"; a renamed package or service would
    // break calls even if the messages still matched.
    EXPECT_EQ("/" + svc->full_name() + "/" + m->name(),
              std::string("/driver.DriverService/") + methods[i].name);
    EXPECT_EQ(m->input_type()->full_name(), methods[i].in);
    EXPECT_EQ(m->output_type()->full_name(), methods[i].out);
    EXPECT_EQ(m->client_streaming(), methods[i].streaming);
    EXPECT_EQ(m->server_streaming(), methods[i].streaming);
  }
}

TEST(Protocol, RequestWithEmptyProjectCarriesDataUnderFieldFour) {
  // The project stays unset, and proto3 leaves an empty string out of the output. What remains is
  // the tag, the length 2 and the two bytes of "{}", four bytes in all.
  driver::Request r;
  r.set_data("{}");
  // Tag of field 4, wire type 2 (length-delimited) is 0x22.
  EXPECT_EQ(r.SerializeAsString(), std::string("\x22\x02{}", 4));
}

TEST(Protocol, AbsentFieldsDecodeAsEmpty) {
  driver::BatchRunRequest batch;
  // 0x0a is field 1 with wire type 2 (1 * 8 + 2), followed by length 1 and "r". The other fields
  // are absent, and the repeated id must come out as an empty list.
  ASSERT_TRUE(batch.ParseFromString(std::string("\x0a\x01r", 3)));
  EXPECT_EQ(batch.request(), "r");
  EXPECT_TRUE(batch.id().empty());

  driver::HttpProxyRequest proxy;
  // 0x12 is field 2 with wire type 2 (2 * 8 + 2), followed by length 3 and "GET".
  ASSERT_TRUE(proxy.ParseFromString(std::string("\x12\x03GET", 5)));
  EXPECT_EQ(proxy.type(), "GET");
  EXPECT_TRUE(proxy.headers().empty());
}

TEST(Protocol, UnknownHealthStatusNumberIsKept) {
  // status = 7 (field 1, varint)
  driver::HealthCheckResponse r;
  // 0x08 is field 1 with wire type 0, and 0x07 is the value. Proto3 enums are open, so a number
  // without a name doesn't fail the parse.
  ASSERT_TRUE(r.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(static_cast<int>(r.status()), 7);
  // The stored number survives but is not a declared value, so code that switches on the status
  // needs a branch for it.
  EXPECT_FALSE(driver::HealthCheckResponse::ServingStatus_IsValid(r.status()));
}

}  // namespace
