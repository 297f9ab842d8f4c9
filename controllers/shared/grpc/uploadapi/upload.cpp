/*
 * Defines the unary calls of UnimplementedUploadServer from the service's call list, and builds
 * client stubs over a channel the caller supplies.
 */
#include "controllers/shared/grpc/uploadapi/upload.h"

namespace orvane::uploadapi {

#define ORVANE_UPLOAD_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedUploadServer, Name, Req, Resp)
ORVANE_UPLOAD_UNARY_CALLS(ORVANE_UPLOAD_DEFINE)
#undef ORVANE_UPLOAD_DEFINE

std::unique_ptr<UploadClient> NewUploadClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return pb::Upload::NewStub(conn);
}

}  // namespace orvane::uploadapi
