// The names a controller's short public header takes and returns (its
// New's environment and result), declared without the framework's, the
// client's or the tracer's headers, so that the families and the programs
// that make controllers include none of them through it.
#pragma once

namespace orvane::tracing {
class TraceTracer;
}
namespace orvane::qxapi {
class Qx;
}
namespace orvane::ctlsdk {
class IBasicController;
struct ControllerEnv;
}
