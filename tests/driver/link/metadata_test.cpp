#include <gtest/gtest.h>

#include "driver/link/metadata.h"

namespace {

using driver::grpcmeta::GetGrpcContext;
using driver::grpcmeta::HexEncode;
using driver::grpcmeta::OutgoingMetadata;
using driver::grpcmeta::StatusText;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(GrpcMeta, HexEncodesUtf8BytesInLowerCase) {
  EXPECT_EQ(HexEncode("abc"), "616263");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode("驱动"), "e9a9b1e58aa8");
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x0a", 3)), "00ff0a");
}

TEST(GrpcMeta, IdentityReplacesEarlierMetadataAndKeepsEmptyValues) {
  auto ctx = utils::Context::Background().WithMetadata("old", "1");
  auto md = GetGrpcContext(ctx, "", "p1", "drv", "名");
  EXPECT_EQ(OutgoingMetadata(md), (Pairs{{"serviceId", ""},
                                         {"projectId", "7031"},
                                         {"driverId", "647276"},
                                         {"driverName", "e5908d"}}));
  // Metadata added afterwards travels too; the parent keeps its own.
  EXPECT_EQ(OutgoingMetadata(md.WithMetadata("x", "y")).size(), 5u);
  EXPECT_EQ(OutgoingMetadata(ctx), (Pairs{{"old", "1"}}));
  // Replacing twice keeps only the last identity.
  auto again = GetGrpcContext(md, "s", "", "", "");
  EXPECT_EQ(OutgoingMetadata(again).size(), 4u);
  EXPECT_EQ(OutgoingMetadata(again)[0], (std::pair<std::string, std::string>{"serviceId", "73"}));
}

TEST(GrpcMeta, StatusTextNamesTheCodeAndPrefersTheContextsReason) {
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")),
            "rpc error: code = Unavailable desc = down");
  auto [ctx, cancel] = utils::Context::Background().WithCancel();
  cancel();
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), ctx),
            "rpc error: code = Canceled desc = context canceled");
  auto [late, release] = utils::Context::Background().WithTimeout(std::chrono::seconds(-1));
  EXPECT_EQ(
      StatusText(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"), late),
      "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  release();
  // A live context leaves the status alone.
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::INTERNAL, "x"), utils::Context::Background()),
            "rpc error: code = Internal desc = x");
}

}  // namespace
