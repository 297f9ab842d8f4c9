/*
 * Turns the method lists of the header into the default server's definitions and into the hosting
 * statements of RegisterProgressServer. Unary and streaming methods expand through separate
 * macros, so a method has to stand in the list of its own kind.
 */
#include "controllers/shared/ctlgrpc/progressapi/progress.h"

#include <string>

#include "util/kxgrpc/hosted.h"

namespace orvane::ctlgrpc::progressapi {

#define ORVANE_PROGRESS_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedProgressServer, Name, Req, Resp)
ORVANE_PROGRESS_UNARY_CALLS(ORVANE_PROGRESS_DEFINE)
#undef ORVANE_PROGRESS_DEFINE
#define ORVANE_PROGRESS_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_STREAM(UnimplementedProgressServer, Name, Req, Resp)
ORVANE_PROGRESS_STREAMS(ORVANE_PROGRESS_DEFINE)
#undef ORVANE_PROGRESS_DEFINE

void RegisterProgressServer(kxgrpc::Registry& registry, UnimplementedProgressServer* srv) {
  const std::string service = pb::Progress::service_full_name();
  ORVANE_PROGRESS_UNARY_CALLS(ORVANE_CTL_HOST_UNARY)
  ORVANE_PROGRESS_STREAMS(ORVANE_CTL_HOST_STREAM)
}

}  // namespace orvane::ctlgrpc::progressapi
