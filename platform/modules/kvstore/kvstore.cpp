/*
 * Puts the encoded scope in front of each entry key on the way into the storage transaction and
 * takes it off again on the way out of a walk. Point calls wrap the key in a StoredKey, which the
 * transaction encodes; walks wrap the storage iterator in an Iterator, which cuts or adds the
 * scope. The flag calls are built on the value calls. A store borrows its transaction, so it must
 * not be used after that is gone.
 */
#include "platform/modules/kvstore/kvstore.h"

#include <fmt/format.h>

#include <cstring>

#include "util/kxfmt/kxfmt.h"

namespace orvane::modules::kvstore {

namespace {

// The scope bytes as a leading field: written like an Encoded value, without
// copying them into one.
class ScopeField {
 public:
  explicit ScopeField(const db::Bytes& b) : b_(b) {}
  size_t Size() const { return b_.size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const {
    if (buf.size() < b_.size()) {
      return {0, kxerr::Wrap(db::ErrSmallBuffer, "can't put pre-encoded data into buffer")};
    }
    // An empty scope may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b_.empty()) std::memcpy(buf.data(), b_.data(), b_.size());
    return {b_.size(), {}};
  }

 private:
  const db::Bytes& b_;
};

}  // namespace

// The stored key of one entry: the scope's bytes, then the entry key.
class KVStore::StoredKey final : public db::Key {
 public:
  // Holds references only, so it must not outlive the call it is built for; each one below is a
  // temporary argument.
  StoredKey(const KVStore& store, const db::Key& key) : store_(store), key_(key) {}
  size_t Size() const override { return store_.scope_bytes_.size() + key_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override {
    db::FieldEncoder enc(buf);
    enc.MarshalField(ScopeField(store_.scope_bytes_));
    enc.MarshalField(key_);
    return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize KVStore.key")};
  }
  std::string String() const override {
    return fmt::format("KVStoreKey|S({}),K({})", store_.scope_string_, key_.String());
  }

 private:
  const KVStore& store_;
  const db::Key& key_;
};

// The store's walk: the storage walk over the scoped prefix, with the scope
// cut off every key it hands out.
class KVStore::Iterator final : public db::PrefixIterator {
 public:
  Iterator(std::unique_ptr<db::PrefixIterator> llIt, const db::Bytes& scope)
      : ll_it_(std::move(llIt)), scope_(scope), scope_size_(scope.size()) {}

  void Close() override { ll_it_->Close(); }
  kxerr::Error Key(const db::ValueFunc& fn) override {
    // Every key of the walk starts with the scope, because the storage prefix does, so the cut
    // stays within the key.
    return ll_it_->Key([&](db::ByteView k) { return fn(k.subspan(scope_size_)); });
  }
  db::Bytes KeyCopy() override {
    db::Bytes k = ll_it_->KeyCopy();
    k.erase(k.begin(), k.begin() + static_cast<ptrdiff_t>(scope_size_));
    return k;
  }
  void Next() override { ll_it_->Next(); }
  // Takes a key without its scope, like those the walk hands out, and adds the scope before
  // seeking. A key that cannot be encoded fails before the storage cursor is touched.
  kxerr::Error Seek(const db::Key& key) override {
    db::Bytes buf(scope_size_ + key.Size());
    db::FieldEncoder enc(buf);
    enc.MarshalField(ScopeField(scope_));
    enc.MarshalField(key);
    if (enc.Error()) {
      return kxerr::Newf("failed to seek iterator to prefix {}: {}", kxfmt::Q{key.String()}, enc.Error());
    }
    return ll_it_->Seek(db::Encoded(std::move(buf)));
  }
  bool Valid() override { return ll_it_->Valid(); }
  kxerr::Error Value(const db::ValueFunc& fn) override { return ll_it_->Value(fn); }
  db::Bytes ValueCopy() override { return ll_it_->ValueCopy(); }
  kxerr::Error Err() const override { return ll_it_->Err(); }

  // The walk under this store's own cursor, scope included.
  db::PrefixIterator& llIt() { return *ll_it_; }

 private:
  std::unique_ptr<db::PrefixIterator> ll_it_;
  db::Bytes scope_;
  size_t scope_size_;
};

KVStore::KVStore(db::LLTx& llTx, db::Bytes scopeBytes, std::string scopeString)
    : ll_tx_(llTx), scope_bytes_(std::move(scopeBytes)), scope_string_(std::move(scopeString)) {}

kx::Result<std::shared_ptr<KVStore>> New(db::LLTx& llTx, const db::Key& scope) {
  kx::Result<db::Bytes> bytes = db::MarshalField(scope);
  if (!bytes) return kx::Err(bytes.error());
  // The scope key itself is not kept, so its text is saved now for the messages StoredKey builds.
  auto store = std::make_shared<KVStore>(llTx, std::move(*bytes), scope.String());
  // The transaction shares ownership of the store until it ends.
  llTx.AddHook(store);
  return store;
}

kxerr::Error KVStore::SetValue(const db::Key& key, const db::DatabaseMarshaler& value) {
  return ll_tx_.SetValue(StoredKey(*this, key), value);
}

kxerr::Error KVStore::SetNewValue(const db::Key& key, const db::DatabaseMarshaler& value) {
  return ll_tx_.SetNewValue(StoredKey(*this, key), value);
}

kx::Result<bool> KVStore::KeyExists(const db::Key& key) {
  return ll_tx_.KeyExists(StoredKey(*this, key));
}

kxerr::Error KVStore::GetValue(const db::Key& key, const db::ValueFunc& fn) {
  return ll_tx_.GetValue(StoredKey(*this, key), fn);
}

kx::Result<bool> KVStore::GetValueIfExists(const db::Key& key, const db::ValueFunc& fn) {
  return ll_tx_.GetValueIfExists(StoredKey(*this, key), fn);
}

kxerr::Error KVStore::Delete(const db::Key& key) { return ll_tx_.Delete(StoredKey(*this, key)); }

kxerr::Error KVStore::SetFlag(const db::Key& key, bool flag) { return SetValue(key, db::UInt8(flag ? 1 : 0)); }

kxerr::Error KVStore::SetNewFlag(const db::Key& key, bool flag) {
  return SetNewValue(key, db::UInt8(flag ? 1 : 0));
}

kx::Result<bool> KVStore::GetFlag(const db::Key& key) {
  db::UInt8 v;
  // An entry that exists with an empty value fails in the UInt8 decoder rather than reading as
  // false.
  if (kxerr::Error err = GetValue(key, [&v](db::ByteView b) { return v.UnmarshalBinary(b); })) return kx::Err(err);
  return v.value != 0;
}

kx::Result<bool> KVStore::GetFlagOptional(const db::Key& key) {
  db::UInt8 v;
  kx::Result<bool> exists = GetValueIfExists(key, [&v](db::ByteView b) { return v.UnmarshalBinary(b); });
  if (!exists) return kx::Err(exists.error());
  return *exists && v.value != 0;
}

std::unique_ptr<db::PrefixIterator> KVStore::PrefixIterator(const db::Key& prefix) {
  return std::make_unique<Iterator>(ll_tx_.PrefixIterator(StoredKey(*this, prefix)), scope_bytes_);
}

kx::Result<bool> KVStore::IsEmpty() {
  Iterator it(ll_tx_.PrefixIterator(StoredKey(*this, db::WildcardKey())), scope_bytes_);
  // An invalid cursor can mean an empty scope or a failed read, so the error is taken as well, and
  // both before Close ends the walk.
  bool valid = it.Valid();
  kxerr::Error err = it.Err();
  it.Close();
  if (err) return kx::Err(err);
  return !valid;
}

kxerr::Error KVStore::Clear() {
  Iterator it(ll_tx_.PrefixIterator(StoredKey(*this, db::WildcardKey())), scope_bytes_);
  kxerr::Error err;
  while (it.Valid()) {
    db::Bytes full = it.llIt().KeyCopy();
    // Move off the entry before deleting it: the transaction's cursor does not
    // promise to stay usable when its current key is written.
    it.Next();
    // The copied key already includes the scope, so it goes to the transaction directly;
    // KVStore::Delete would add the scope a second time. A failed delete stops the walk, and the
    // entries deleted before it stay deleted in the transaction.
    if ((err = ll_tx_.Delete(db::Encoded(std::move(full))))) break;
  }
  // A delete error is kept; the walk's own error matters when the loop ended because the cursor
  // became invalid.
  if (!err) err = it.Err();
  it.Close();
  return err;
}

}  // namespace orvane::modules::kvstore
