// The building blocks of the transaction operations: the result slots that
// read one answer, the waiting send, the queued create with its local
// identifier, and the conversions of identifiers into wire references.
// Private to the client library: only the files of the operations include it,
// as it brings the generated wire messages in.
//
// Thread safety: as Tx; a slot's reader runs on the receive path.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapiproto/types.h"
#include "qxapiproto/api.pb.h"
#include "qxapiproto/base_types.pb.h"

namespace orvane::qxapi::detail {

// Reads a successful answer into an operation's value.
template <class T>
using AnswerReader = std::function<kx::Result<T>(const ServerMessage&)>;

// A slot that hands a failure on with the mixins' error attached to its
// status code, and reads a successful answer with read. A reader's error
// fails the transaction like any other error the slot returns.
template <class T>
std::shared_ptr<asyncResult<T>> readingSlot(AnswerReader<T> read, StatusMixins mixins = {}) {
  return std::make_shared<asyncResult<T>>(
      [read = std::move(read), mixins = std::move(mixins)](const ServerMessage* m,
                                                           kxerr::Error err) -> kx::Result<T> {
        if (err) return kx::Err(statusErr(err, mixins));
        if (m == nullptr) return T{};  // an answer without a message carries no value
        return read(*m);
      });
}

// Sends req and waits until its answer has been processed (after every
// earlier answer of the transaction).
template <class T>
kx::Result<T> awaitAnswer(Tx& tx, ClientMessage req, AnswerReader<T> read, StatusMixins mixins = {}) {
  auto slot = readingSlot<T>(std::move(read), std::move(mixins));
  tx.sendWithSettable(std::move(req), slot);
  return slot->wait();
}

// Queues a create request: allocates the local identifier, puts it in the
// request with setID, and records the slot that the answer completes with the
// persistent identifier readID finds (0 there is an error).
ResourceID queueCreate(Tx& tx, bool isRoot, ClientMessage req,
                       const std::function<void(ClientMessage&, uint64_t)>& setID,
                       uint64_t (*readID)(const ServerMessage&));

// The client's form of a built-in resource type, converted once.
template <const ::Velmorin::QX::Base::ResourceType& (*Wire)()>
const ResourceType& builtinType() {
  static const ResourceType kType = ResourceTypeFromAPI(&Wire());
  return kType;
}

void setFieldRef(::Velmorin::QX::Base::FieldRef* out, const FieldID& f);

}  // namespace orvane::qxapi::detail
