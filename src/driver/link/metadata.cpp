#include "driver/link/metadata.h"
#include "utils/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace driver::grpcmeta {

namespace {

// Number of outgoing metadata entries hidden by the last replacement.
const utils::ContextKey kMetadataBase{"grpcmeta.base"};

}  // namespace

std::string HexEncode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

utils::Context GetGrpcContext(const utils::Context& ctx, const std::string& serviceId,
                              const std::string& projectId, const std::string& driverId,
                              const std::string& driverName) {
  const std::size_t base = ctx.Metadata().size();
  return ctx.WithValue(&kMetadataBase, base)
      .WithMetadata("serviceId", HexEncode(serviceId))
      .WithMetadata("projectId", HexEncode(projectId))
      .WithMetadata("driverId", HexEncode(driverId))
      .WithMetadata("driverName", HexEncode(driverName));
}

std::vector<std::pair<std::string, std::string>> OutgoingMetadata(const utils::Context& ctx) {
  auto all = ctx.Metadata();
  const auto* base = ctx.ValueAs<std::size_t>(&kMetadataBase);
  if (base == nullptr || *base == 0) return all;
  if (*base >= all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(*base), all.end()};
}

void ApplyToCall(const utils::Context& ctx, grpc::ClientContext& call) {
  for (auto& [key, value] : OutgoingMetadata(ctx)) {
    call.AddMetadata(utils::Lower(key), value);
  }
  if (auto dl = ctx.Deadline()) {
    // gRPC takes wall-clock deadlines; carry over the time left.
    auto left = *dl - ctx.TimeSource().Now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

std::string StatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                     status.error_message());
}

std::string StatusText(const grpc::Status& status, const utils::Context& ctx) {
  if (auto err = ctx.Err()) {
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
        status.error_code() == grpc::StatusCode::CANCELLED) {
      auto code = err->Text() == utils::kDeadlineText ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                      : grpc::StatusCode::CANCELLED;
      return StatusText(grpc::Status(code, err->Text()));
    }
  }
  return StatusText(status);
}

}  // namespace driver::grpcmeta
