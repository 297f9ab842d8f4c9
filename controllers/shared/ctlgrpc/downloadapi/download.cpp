/*
 * Expands the header's one method list twice, into default answers and into handler registrations,
 * so that a method added there gets both.
 */
#include "controllers/shared/ctlgrpc/downloadapi/download.h"

#include <string>

#include "util/kxgrpc/hosted.h"

namespace orvane::ctlgrpc::downloadapi {

#define ORVANE_DOWNLOAD_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedDownloadServer, Name, Req, Resp)
ORVANE_DOWNLOAD_UNARY_CALLS(ORVANE_DOWNLOAD_DEFINE)
#undef ORVANE_DOWNLOAD_DEFINE

void RegisterDownloadServer(kxgrpc::Registry& registry, UnimplementedDownloadServer* srv) {
  // The hosting macro refers to this local by name.
  const std::string service = pb::Download::service_full_name();
  ORVANE_DOWNLOAD_UNARY_CALLS(ORVANE_CTL_HOST_UNARY)
}

}  // namespace orvane::ctlgrpc::downloadapi
