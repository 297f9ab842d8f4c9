#include "platform/core/apiserver/errors.h"

#include <string>

#include "platform/core/transaction/itx/itx.h"
#include "util/kxgrpc/status.h"

namespace orvane::core::apiserver {

const kxerr::Error ErrMetadataKeyNotExist = kxerr::Wrap(transaction::itx::ErrNotExists, "metadata");
const kxerr::Error ErrWrongLocalResourceID = kxerr::New("wrong local resource ID");

grpc::Status stdErrCode(const kxerr::Error& err) {
  if (const auto* s = kxgrpc::StatusOf(err)) {
    if (s == err.Node()) return grpc::Status(s->Code(), s->Message());
    return grpc::Status(s->Code(), std::string(err.Text()));
  }
  if (kxerr::Is(err, transaction::itx::ErrNotExists)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(err.Text()));
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string(err.Text()));
}

grpc::Status unaryStatus(const kxerr::Error& err) {
  // Checked before a carried status: the conflict is the cause that a
  // client can act on.
  if (kxerr::Is(err, transaction::itx::ErrConflict)) {
    return grpc::Status(grpc::StatusCode::ABORTED, std::string(err.Text()));
  }
  return kxgrpc::ToStatus(err);
}

}  // namespace orvane::core::apiserver
