#include "platform/modules/kvstore/kvstore.h"

#include <fmt/format.h>

#include <cstring>

#include "util/kxfmt/kxfmt.h"

namespace orvane::kvstore {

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
  StoredKey(const KVStore& store, const db::Key& key) : store_(store), key_(key) {}
  size_t Size() const override { return store_.scopeBytes_.size() + key_.Size(); }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override {
    db::FieldEncoder enc(buf);
    enc.MarshalField(ScopeField(store_.scopeBytes_));
    enc.MarshalField(key_);
    return {enc.Size(), kxerr::Wrap(enc.Error(), "can't serialize KVStore.key")};
  }
  std::string String() const override {
    return fmt::format("KVStoreKey|S({}),K({})", store_.scopeString_, key_.String());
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
      : llIt_(std::move(llIt)), scope_(scope), scopeSize_(scope.size()) {}

  void Close() override { llIt_->Close(); }
  kxerr::Error Key(const db::ValueFunc& fn) override {
    return llIt_->Key([&](db::ByteView k) { return fn(k.subspan(scopeSize_)); });
  }
  db::Bytes KeyCopy() override {
    db::Bytes k = llIt_->KeyCopy();
    k.erase(k.begin(), k.begin() + static_cast<ptrdiff_t>(scopeSize_));
    return k;
  }
  void Next() override { llIt_->Next(); }
  kxerr::Error Seek(const db::Key& key) override {
    db::Bytes buf(scopeSize_ + key.Size());
    db::FieldEncoder enc(buf);
    enc.MarshalField(ScopeField(scope_));
    enc.MarshalField(key);
    if (enc.Error()) {
      return kxerr::Newf("failed to seek iterator to prefix {}: {}", kxfmt::Q{key.String()}, enc.Error());
    }
    return llIt_->Seek(db::Encoded(std::move(buf)));
  }
  bool Valid() override { return llIt_->Valid(); }
  kxerr::Error Value(const db::ValueFunc& fn) override { return llIt_->Value(fn); }
  db::Bytes ValueCopy() override { return llIt_->ValueCopy(); }
  kxerr::Error Err() const override { return llIt_->Err(); }

  // The walk under this store's own cursor, scope included.
  db::PrefixIterator& llIt() { return *llIt_; }

 private:
  std::unique_ptr<db::PrefixIterator> llIt_;
  db::Bytes scope_;
  size_t scopeSize_;
};

KVStore::KVStore(db::LLTx& llTx, db::Bytes scopeBytes, std::string scopeString)
    : llTx_(llTx), scopeBytes_(std::move(scopeBytes)), scopeString_(std::move(scopeString)) {}

kx::Result<std::shared_ptr<KVStore>> New(db::LLTx& llTx, const db::Key& scope) {
  kx::Result<db::Bytes> bytes = db::MarshalField(scope);
  if (!bytes) return kx::Err(bytes.error());
  auto store = std::make_shared<KVStore>(llTx, std::move(*bytes), scope.String());
  llTx.AddHook(store);
  return store;
}

kxerr::Error KVStore::SetValue(const db::Key& key, const db::DatabaseMarshaler& value) {
  return llTx_.SetValue(StoredKey(*this, key), value);
}

kxerr::Error KVStore::SetNewValue(const db::Key& key, const db::DatabaseMarshaler& value) {
  return llTx_.SetNewValue(StoredKey(*this, key), value);
}

kx::Result<bool> KVStore::KeyExists(const db::Key& key) { return llTx_.KeyExists(StoredKey(*this, key)); }

kxerr::Error KVStore::GetValue(const db::Key& key, const db::ValueFunc& fn) {
  return llTx_.GetValue(StoredKey(*this, key), fn);
}

kx::Result<bool> KVStore::GetValueIfExists(const db::Key& key, const db::ValueFunc& fn) {
  return llTx_.GetValueIfExists(StoredKey(*this, key), fn);
}

kxerr::Error KVStore::Delete(const db::Key& key) { return llTx_.Delete(StoredKey(*this, key)); }

kxerr::Error KVStore::SetFlag(const db::Key& key, bool flag) { return SetValue(key, db::UInt8(flag ? 1 : 0)); }

kxerr::Error KVStore::SetNewFlag(const db::Key& key, bool flag) {
  return SetNewValue(key, db::UInt8(flag ? 1 : 0));
}

kx::Result<bool> KVStore::GetFlag(const db::Key& key) {
  db::UInt8 v;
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
  return std::make_unique<Iterator>(llTx_.PrefixIterator(StoredKey(*this, prefix)), scopeBytes_);
}

kx::Result<bool> KVStore::IsEmpty() {
  Iterator it(llTx_.PrefixIterator(StoredKey(*this, db::WildcardKey())), scopeBytes_);
  bool valid = it.Valid();
  kxerr::Error err = it.Err();
  it.Close();
  if (err) return kx::Err(err);
  return !valid;
}

kxerr::Error KVStore::Clear() {
  Iterator it(llTx_.PrefixIterator(StoredKey(*this, db::WildcardKey())), scopeBytes_);
  kxerr::Error err;
  while (it.Valid()) {
    db::Bytes full = it.llIt().KeyCopy();
    // Move off the entry before deleting it: the transaction's cursor does not
    // promise to stay usable when its current key is written.
    it.Next();
    if ((err = llTx_.Delete(db::Encoded(std::move(full))))) break;
  }
  if (!err) err = it.Err();
  it.Close();
  return err;
}

}  // namespace orvane::kvstore
