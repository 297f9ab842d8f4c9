#include "util/kxgrpc/callback_queue.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <mutex>

namespace orvane::kxgrpc {

void KeepCallbackQueue() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A server with a callback service and no port takes a reference on the
    // shared queue when it starts and keeps it until it is destroyed, which
    // it never is: both stay reachable from these statics to the end.
    static auto* const kService = new grpc::CallbackGenericService;
    grpc::ServerBuilder b;
    b.RegisterCallbackGenericService(kService);
    static auto* const kHolder = b.BuildAndStart().release();
    (void)kHolder;
  });
}

}  // namespace orvane::kxgrpc
