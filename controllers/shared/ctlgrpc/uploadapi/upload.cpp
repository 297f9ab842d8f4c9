/*
 * Defines the default Upload methods and hosts an implementation on a registry, both from one
 * method list, and makes the client stub.
 */
#include "controllers/shared/ctlgrpc/uploadapi/upload.h"

#include <string>

#include "util/kxgrpc/hosted.h"

namespace orvane::ctlgrpc::uploadapi {

// The list passes three arguments, so this wrapper adds the class in front.
#define ORVANE_UPLOAD_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedUploadServer, Name, Req, Resp)
ORVANE_UPLOAD_UNARY_CALLS(ORVANE_UPLOAD_DEFINE)
#undef ORVANE_UPLOAD_DEFINE

std::unique_ptr<UploadClient> NewUploadClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return pb::Upload::NewStub(conn);
}

void RegisterUploadServer(kxgrpc::Registry& registry, UnimplementedUploadServer* srv) {
  const std::string service = pb::Upload::service_full_name();
  ORVANE_UPLOAD_UNARY_CALLS(ORVANE_CTL_HOST_UNARY)
}

}  // namespace orvane::ctlgrpc::uploadapi
