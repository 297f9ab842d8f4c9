/*
 * Defines the calls of UnimplementedProgressServer from two call lists, unary and streaming,
 * reusing one macro name that is redefined in between for the streaming form.
 */
#include "controllers/shared/grpc/progressapi/progress.h"

namespace orvane::progressapi {

#define ORVANE_PROGRESS_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_UNARY(UnimplementedProgressServer, Name, Req, Resp)
ORVANE_PROGRESS_UNARY_CALLS(ORVANE_PROGRESS_DEFINE)
#undef ORVANE_PROGRESS_DEFINE
#define ORVANE_PROGRESS_DEFINE(Name, Req, Resp) \
  ORVANE_CTL_DEFINE_STREAM(UnimplementedProgressServer, Name, Req, Resp)
ORVANE_PROGRESS_STREAMS(ORVANE_PROGRESS_DEFINE)
#undef ORVANE_PROGRESS_DEFINE

}  // namespace orvane::progressapi
