/*
 * Expands one macro over the service's call list to define UnimplementedLSServer's unary calls.
 */
#include "controllers/shared/grpc/lsapi/ls.h"

namespace orvane::lsapi {

#define ORVANE_LS_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedLSServer, Name, Req, Resp)
ORVANE_LS_UNARY_CALLS(ORVANE_LS_DEFINE)
#undef ORVANE_LS_DEFINE

}  // namespace orvane::lsapi
