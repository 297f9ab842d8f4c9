// Resource key-value requests.
#include "platform/core/apiserver/guards.h"
#include "platform/core/apiserver/handler_answers.h"
#include "platform/core/apiserver/paged_iter.h"
#include "qxapi/qxapiproto/validate.h"

namespace orvane::core::apiserver {

namespace {

using KV = api::ResourceKVAPI;

// The length is given explicitly because the view need not end in a zero byte and may contain
// some. The result is a copy that stays valid after the callback that supplied the view.
std::string bytesText(db::ByteView v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// The checks of the single-key kinds: the resource, the key, then whether
// the key is the server's.
template <class Req>
kxerr::Error checkKey(const Req& req, const kxerr::Error& noKey) {
  // The reserved-key test is not made here: it is answered with another status, so keyRefused and
  // the set handler make it after this function returns.
  if (req.resource_id() == 0) return qxapiproto::ErrResourceWrongID;
  if (req.key().empty()) return noKey;
  return {};
}

// Serves as the default argument of keyRefused, so it has to be declared ahead of it.
const kxerr::Error ErrNoKey = kxerr::New("specify key");
const kxerr::Error ErrNoKeyToDelete = kxerr::New("specify key to delete");
const kxerr::Error ErrNoValue = kxerr::New("specify value");

// A failed check answers InvalidArgument, a reserved key PermissionDenied.
template <class Resp, class Req>
std::optional<Answer<Resp>> keyRefused(const Req& req, const kxerr::Error& noKey = ErrNoKey) {
  // The order matters for the status: an empty key is reported as a bad request before the
  // reserved test runs.
  if (auto err = checkKey(req, noKey)) return invalid<Resp>(err);
  if (auto err = checkNotReservedKey(req.key())) return failed<Resp>(err);
  return std::nullopt;
}

// The entries of a store, the server's own keys left out.
class KvCursor final : public PageCursor<KV::List::Response> {
 public:
  // Skipping here as well as in Next keeps one rule: whenever the cursor is valid, it rests on a
  // client's key or on one that cannot be read. Without it, a reserved key at the very start would
  // be listed.
  explicit KvCursor(std::unique_ptr<db::PrefixIterator> it) : it_(std::move(it)) { skipReserved(); }
  bool Valid() override { return it_->Valid(); }
  kx::Result<KV::List::Response> Read() override {
    KV::List::Response resp;
    // rec points into resp and is filled by the two callbacks below, so resp must not be moved
    // before both have run.
    auto* rec = resp.mutable_record();
    if (auto err = it_->Key([&](db::ByteView k) {
          rec->set_key(bytesText(k));
          return kxerr::Error();
        })) {
      return kx::Err(kxerr::Wrap(err, "failed to read Resource Metadata key"));
    }
    if (auto err = it_->Value([&](db::ByteView v) {
          rec->set_value(bytesText(v));
          return kxerr::Error();
        })) {
      return kx::Err(kxerr::Wrap(err, "failed to read Resource Metadata value"));
    }
    return resp;
  }
  // Used by skipReserved as well as by users of the cursor. The error is passed on unwrapped,
  // unlike in Read.
  kx::Result<std::string> Key() override {
    std::string key;
    if (auto err = it_->Key([&](db::ByteView k) {
          key = bytesText(k);
          return kxerr::Error();
        })) {
      return kx::Err(err);
    }
    return key;
  }
  void Next() override {
    // One call may pass several records: from a client key followed by two reserved ones and
    // another client key, the stored iterator moves three times.
    it_->Next();
    skipReserved();
  }
  void Close() override { it_->Close(); }

 private:
  void skipReserved() {
    // Valid is tested again after each step, so a store that ends in reserved keys simply leaves
    // the cursor at its end.
    while (it_->Valid()) {
      auto key = Key();
      // A key that cannot be read is answered, with its error.
      if (!key || !isReservedKey(*key)) return;
      it_->Next();
    }
  }

  std::unique_ptr<db::PrefixIterator> it_;
};

// One key-value list answer.
using resourceMetadataIter = PagedIterator<KV::List::Response>;

}  // namespace

Answer<KV::Set::Response> handleResourceKeyValueSet(syncTx& tx, const KV::Set::Request& req) {
  using Resp = KV::Set::Response;
  if (auto err = checkKey(req, ErrNoKey)) return invalid<Resp>(err);
  // The value test falls between the key tests, so this handler does not use keyRefused. A
  // reserved key with an empty value is answered with ErrNoValue, not as a reserved key.
  if (req.value().empty()) return invalid<Resp>(ErrNoValue);
  if (auto err = checkNotReservedKey(req.key())) return failed<Resp>(err);
  return emptyOr<Resp>(tx.resourceKeyValueSet(rid(req.resource_id()), req.key(), req.value()));
}

Answer<KV::Get::Response> handleResourceKeyValueGet(syncTx& tx, const KV::Get::Request& req) {
  using Resp = KV::Get::Response;
  // The refusal is moved out of the local optional, which is not used again.
  if (auto r = keyRefused<Resp>(req)) return std::move(*r);
  auto v = tx.resourceKeyValueGet(rid(req.resource_id()), req.key());
  if (!v) return failed<Resp>(v.error());
  Resp resp;
  resp.set_value(std::move(*v));
  return {std::move(resp), grpc::Status::OK};
}

Answer<KV::GetIfExists::Response> handleResourceKeyValueGetIfExists(syncTx& tx, const KV::GetIfExists::Request& req) {
  using Resp = KV::GetIfExists::Response;
  if (auto r = keyRefused<Resp>(req)) return std::move(*r);
  auto v = tx.resourceKeyValueGetIfExists(rid(req.resource_id()), req.key());
  if (!v) return failed<Resp>(v.error());
  Resp resp;
  resp.set_exists(v->has_value());
  // The outer result reports whether the lookup worked, the inner optional whether the key was
  // there. A missing key answers OK with exists false and no value.
  if (*v) resp.set_value(std::move(**v));
  return {std::move(resp), grpc::Status::OK};
}

Answer<KV::SetFlag::Response> handleResourceKeyValueSetFlag(syncTx& tx, const KV::SetFlag::Request& req) {
  using Resp = KV::SetFlag::Response;
  if (auto r = keyRefused<Resp>(req)) return std::move(*r);
  // The value is not checked, as the text set does for an empty one: whatever the request holds is
  // handed on.
  return emptyOr<Resp>(tx.resourceKeyValueSetFlag(rid(req.resource_id()), req.key(), req.value()));
}

namespace {

// Both flag reads share their request and answer types and differ only in the lookup passed as
// get. The answer has no exists mark, so how a missing flag is treated is decided entirely inside
// that lookup.
template <class Get>
Answer<KV::GetFlag::Response> flagAnswer(const KV::GetFlag::Request& req, Get&& get) {
  using Resp = KV::GetFlag::Response;
  if (auto r = keyRefused<Resp>(req)) return std::move(*r);
  auto v = get(rid(req.resource_id()), req.key());
  if (!v) return failed<Resp>(v.error());
  Resp resp;
  // *v is the flag itself; there is no inner optional to test as in GetIfExists.
  resp.set_value(*v);
  return {std::move(resp), grpc::Status::OK};
}

}  // namespace

Answer<KV::GetFlag::Response> handleResourceKeyValueGetFlag(syncTx& tx, const KV::GetFlag::Request& req) {
  return flagAnswer(req, [&](model::ResourceID id, const std::string& key) {
    return tx.resourceKeyValueGetFlag(id, key);
  });
}

Answer<KV::GetFlag::Response> handleResourceKeyValueGetFlagIfExists(syncTx& tx, const KV::GetFlag::Request& req) {
  return flagAnswer(req, [&](model::ResourceID id, const std::string& key) {
    return tx.resourceKeyValueGetFlagIfExists(id, key);
  });
}

Answer<KV::Delete::Response> handleResourceKeyValueDelete(syncTx& tx, const KV::Delete::Request& req) {
  using Resp = KV::Delete::Response;
  // Passes its own error so that an empty key is reported in words about deletion; the
  // reserved-key test stays the same.
  if (auto r = keyRefused<Resp>(req, ErrNoKeyToDelete)) return std::move(*r);
  return emptyOr<Resp>(tx.resourceKeyValueDelete(rid(req.resource_id()), req.key()));
}

MultiAnswer<KV::List::Response> handleResourceKeyValueList(syncTx& tx, const KV::List::Request& req) {
  using Resp = KV::List::Response;
  if (req.resource_id() == 0) return invalidList<Resp>(qxapiproto::ErrResourceWrongID);
  // The start key goes to the store as sent. Should it land on a reserved key, the cursor's
  // constructor steps past it.
  auto it = tx.resourceKeyValueList(rid(req.resource_id()), req.start_from());
  if (!it) return failedList<Resp>(it.error());
  // The paged iterator sees the store only through KvCursor, so skipped keys are not presented to
  // it and take no place under the limit.
  return {std::make_unique<resourceMetadataIter>(std::make_unique<KvCursor>(std::move(*it)), req.limit(),
                                                "failed to read Resource Metadata next key"),
          grpc::Status::OK};
}

}  // namespace orvane::core::apiserver
