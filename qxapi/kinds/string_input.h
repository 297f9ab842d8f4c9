// The text behind an input of a kind: the input refers to a value resource
// whose data is one JSON string (the file path of a stream, the registry and
// package name of a package request). Used by the kinds' readers.
//
// Thread safety: runs on the thread that owns the transaction; no state.
#pragma once

#include <string>
#include <string_view>

#include "qxapi/qxapi/resource_view.h"
#include "qxapi/qxapi/tx_read.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kinds {

// "" when the input is missing or unset; otherwise the value resource it
// refers to, read without a type check and decoded as a JSON string (a
// decoding failure is permanent). A field in error gives its stored error
// wrapped "field %q has error", permanent.
kx::Result<std::string> readStringInput(qxapi::IResourceRead& tx,
                                        const qxapi::StructuralResource& r,
                                        std::string_view name);

}  // namespace orvane::kinds
