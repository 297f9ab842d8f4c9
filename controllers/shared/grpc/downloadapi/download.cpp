/*
 * Expands one macro over the service's call list to define the unary calls of
 * UnimplementedDownloadServer.
 */
#include "controllers/shared/grpc/downloadapi/download.h"

namespace orvane::downloadapi {

#define ORVANE_DOWNLOAD_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedDownloadServer, Name, Req, Resp)
ORVANE_DOWNLOAD_UNARY_CALLS(ORVANE_DOWNLOAD_DEFINE)
#undef ORVANE_DOWNLOAD_DEFINE

}  // namespace orvane::downloadapi
