// Identity metadata of a driver instance and the bridge from a request context to a gRPC call.
// (Not named grpc: inside namespace driver that would hide the gRPC library.)
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "utils/context.h"

namespace driver::grpcmeta {

// Lower-case hexadecimal form of the bytes of s, two digits per byte.
std::string HexEncode(std::string_view s);

// ctx with the four identity entries as its outgoing metadata; any outgoing metadata ctx had
// is replaced. Each value travels hex-encoded; empty values are still sent.
utils::Context GetGrpcContext(const utils::Context& ctx, const std::string& serviceId,
                              const std::string& projectId, const std::string& driverId,
                              const std::string& driverName);

// The outgoing metadata in force for ctx (after the last replacement), oldest first.
std::vector<std::pair<std::string, std::string>> OutgoingMetadata(const utils::Context& ctx);

// Puts ctx's outgoing metadata (keys lower-cased, as HTTP/2 requires) and its deadline on a
// call. Cancellation is bridged by the caller for the duration of the call.
void ApplyToCall(const utils::Context& ctx, grpc::ClientContext& call);

// "rpc error: code = Unavailable desc = ..." for a failed call. When ctx ended the call, the
// context's own reason is the description.
std::string StatusText(const grpc::Status& status, const utils::Context& ctx);
std::string StatusText(const grpc::Status& status);

// The canonical name of a status code ("DeadlineExceeded").
std::string_view CodeName(grpc::StatusCode code);

}  // namespace driver::grpcmeta
