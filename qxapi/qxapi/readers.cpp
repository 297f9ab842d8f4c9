/*
 * Supplies the non-template helpers: a marshaler that returns a copy of its held bytes on each
 * call, and the permanent wrapper for decoding failures.
 */
#include "qxapi/qxapi/readers.h"

namespace orvane::qxapi {

DataMarshaler RawMarshaler(std::string data) {
  return [data = std::move(data)]() -> kx::Result<std::string> { return data; };
}

namespace detail {
kxerr::Error parseError(const kxerr::Error& err) {
  return NewPermanentError(kxerr::Wrapf(err, "failed to parse resource data"));
}
}  // namespace detail

}  // namespace orvane::qxapi
