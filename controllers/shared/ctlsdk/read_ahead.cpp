/*
 * Each send puts a request on the transaction with a slot for its answer and records that slot
 * under kind, resource and key. The matching read takes the slot out, waits for the last answer
 * sent and then reads its own; without a slot it asks the transaction directly. Slots are stored
 * without their result type, and the kind tells a read which type to cast back to.
 * OpenReadTransactionWith sends its reads before it asks for the transaction's number, which is
 * what lets them travel with the open.
 */
#include "controllers/shared/ctlsdk/read_ahead.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/wire.h"
#include "qxapiproto/api.pb.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::ctlsdk {
namespace {

// The slot a waiting read of the transaction fills: a failure carries the
// mixin of its status code, an answer without a message no value.
template <class T>
std::shared_ptr<qxapi::asyncResult<T>> readingSlot(
    std::function<kx::Result<T>(const qxapi::ServerMessage&)> read, qxapi::StatusMixins mixins) {
  return std::make_shared<qxapi::asyncResult<T>>(
      [read = std::move(read), mixins = std::move(mixins)](const qxapi::ServerMessage* m,
                                                           kxerr::Error err) -> kx::Result<T> {
        if (err) return kx::Err(qxapi::statusErr(err, mixins));
        // The default value of the type, such as an empty string or false, and not an error.
        if (m == nullptr) return T{};
        return read(*m);
      });
}

// Stands in the key's place for a resource read, so that loads with and without fields never take
// each other's answer. The kind keeps it apart from a real key of the same text.
const std::string kFieldsLoaded = "fields";

}  // namespace

// loadFields goes into the request, the decoding and the recorded key; the three must agree, or a
// read would get an answer of the wrong form.
void ReadAhead::SendGetResource(qxapi::ResourceID id, bool loadFields) {
  qxapi::ClientMessage req;
  req.mutable_resource_get()->set_resource_id(id.Uint64());
  req.mutable_resource_get()->set_load_fields(loadFields);
  auto slot = readingSlot<qxapi::ResourceInfo>(
      [loadFields](const qxapi::ServerMessage& m) {
        const auto& a = m.resource_get();
        return qxapi::newResourceFromAPI(a.has_resource() ? &a.resource() : nullptr, loadFields);
      },
      {{grpc::StatusCode::NOT_FOUND, qxapi::ErrResourceDoesNotExist}});
  tx_.sendWithSettable(std::move(req), slot);
  // Only the wait: the answer and its error are read by the call that asked for it.
  last_ = [slot] { (void)slot->wait(); };
  // last_ holds its own reference to the slot, so the entry can be taken out of sent_ before the
  // wait runs.
  sent_.push_back({Kind::resource, id, loadFields ? kFieldsLoaded : std::string(), slot});
}

void ReadAhead::SendResourceKeyValueGet(qxapi::ResourceID id, const std::string& key) {
  qxapi::ClientMessage req;
  req.mutable_resource_key_value_get()->set_resource_id(id.Uint64());
  req.mutable_resource_key_value_get()->set_key(key);
  // The same status as for a resource read, but here it is reported as missing metadata.
  auto slot = readingSlot<std::string>(
      [](const qxapi::ServerMessage& m) -> kx::Result<std::string> {
        return m.resource_key_value_get().value();
      },
      {{grpc::StatusCode::NOT_FOUND, qxapi::ErrMetadataDoesNotExist}});
  tx_.sendWithSettable(std::move(req), slot);
  // Only the wait: the answer and its error are read by the call that asked for it.
  last_ = [slot] { (void)slot->wait(); };
  sent_.push_back({Kind::keyValue, id, key, slot});
}

void ReadAhead::SendResourceKeyValueGetFlag(qxapi::ResourceID id, const std::string& key) {
  qxapi::ClientMessage req;
  req.mutable_resource_key_value_get_flag()->set_resource_id(id.Uint64());
  req.mutable_resource_key_value_get_flag()->set_key(key);
  auto slot = readingSlot<bool>(
      [](const qxapi::ServerMessage& m) -> kx::Result<bool> {
        return m.resource_key_value_get_flag().value();
      },
      {{grpc::StatusCode::NOT_FOUND, qxapi::ErrMetadataDoesNotExist}});
  tx_.sendWithSettable(std::move(req), slot);
  // Only the wait: the answer and its error are read by the call that asked for it.
  last_ = [slot] { (void)slot->wait(); };
  sent_.push_back({Kind::flag, id, key, slot});
}

// Each answer serves one read. If "k" was sent once and is read twice, the first read gets the
// slot, the second gets null and goes to the transaction. Of equal entries the oldest is taken.
std::shared_ptr<qxapi::settableFromResponse> ReadAhead::take(Kind what, qxapi::ResourceID id,
                                                             const std::string& key) {
  auto it = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) {
    return s.what == what && s.id == id && s.key == key;
  });
  if (it == sent_.end()) return nullptr;
  auto slot = std::move(it->slot);
  sent_.erase(it);
  return slot;
}

// Returns at once when nothing was sent.
void ReadAhead::awaitLast() {
  if (!last_) return;
  std::function<void()> wait = std::move(last_);
  // A moved-from std::function is left in an unspecified state, so it is emptied explicitly; the
  // test above depends on it.
  last_ = nullptr;
  wait();
}

kx::Result<qxapi::ResourceInfo> ReadAhead::GetResource(qxapi::ResourceID resourceID,
                                                       bool loadFields) {
  auto slot = take(Kind::resource, resourceID, loadFields ? kFieldsLoaded : std::string());
  if (!slot) return tx_.GetResource(resourceID, loadFields);
  awaitLast();
  // The cast is unchecked: it holds because the send function for this kind makes its slot with
  // the same result type.
  return std::static_pointer_cast<qxapi::asyncResult<qxapi::ResourceInfo>>(slot)->wait();
}

kx::Result<std::string> ReadAhead::ResourceKeyValueGet(qxapi::ResourceID rID,
                                                       const std::string& key) {
  auto slot = take(Kind::keyValue, rID, key);
  if (!slot) return tx_.ResourceKeyValueGet(rID, key);
  awaitLast();
  return std::static_pointer_cast<qxapi::asyncResult<std::string>>(slot)->wait();
}

kx::Result<bool> ReadAhead::ResourceKeyValueGetFlag(qxapi::ResourceID rID, const std::string& key) {
  auto slot = take(Kind::flag, rID, key);
  if (!slot) return tx_.ResourceKeyValueGetFlag(rID, key);
  awaitLast();
  return std::static_pointer_cast<qxapi::asyncResult<bool>>(slot)->wait();
}

kx::Result<qxapi::OpenedTx> OpenReadTransactionWith(const kxctx::Context& ctx, qxapi::Qx& qx,
                                                    const std::string& name,
                                                    std::optional<ReadAhead>& reads,
                                                    const std::function<void(ReadAhead&)>& send) {
  auto fail = [&](const kxerr::Error& cause) {
    return kx::Err(kxerr::Wrapf(kxerr::Wrapf(cause, "failed to open transaction"),
                                "cannot open tx {}", kxfmt::Quote(name)));
  };
  auto tx = qx.NewTx(ctx, {.name = name, .writable = false});
  if (!tx) return fail(tx.error());
  reads.emplace(**tx);
  // May send nothing; the wait below then does nothing, and ID() alone waits for the open.
  send(*reads);
  // A failed open fails the reads behind it too: the last one's answer is
  // in once the open's is, whichever way it went.
  reads->awaitLast();
  auto number = (*tx)->ID();
  if (!number) {
    reads.reset();
    (*tx)->Discard();
    return fail(number.error());
  }
  // Moving the pointer leaves the transaction where it is, so the reference inside reads stays
  // valid for as long as the returned OpenedTx keeps the transaction alive.
  return qxapi::OpenedTx{std::move(*tx), *number};
}

}  // namespace orvane::ctlsdk
