/*
 * Expands the List entry of ORVANE_LS_UNARY_CALLS twice: into the default server's method
 * definition and into the hosting statement inside RegisterLSServer, which works on registry and
 * srv.
 */
#include "controllers/shared/ctlgrpc/lsapi/ls.h"

#include <string>

#include "util/kxgrpc/hosted.h"

namespace orvane::ctlgrpc::lsapi {

#define ORVANE_LS_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedLSServer, Name, Req, Resp)
ORVANE_LS_UNARY_CALLS(ORVANE_LS_DEFINE)
#undef ORVANE_LS_DEFINE

void RegisterLSServer(kxgrpc::Registry& registry, UnimplementedLSServer* srv) {
  const std::string service = pb::LS::service_full_name();
  ORVANE_LS_UNARY_CALLS(ORVANE_CTL_HOST_UNARY)
}

}  // namespace orvane::ctlgrpc::lsapi
