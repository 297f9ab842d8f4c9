/*
 * Turns one persistent counter record into a run of identifiers served from memory. Lease moves
 * the record forward by a whole block in its own transaction, and Next serves from next_ up to
 * leased_, leasing again once the two meet. With an absent record and a block of 1024, the record
 * becomes 1025 and identifiers 1 to 1024 go out without touching storage.
 */
#include "platform/model/sequence.h"

#include <fmt/format.h>

#include "platform/model/key_codec.h"
#include "platform/model/tables.h"

namespace orvane::model {
namespace {

// Discards the transaction on the way out: a no-op after a successful
// commit, and the release of the transaction on every failure path.
struct DiscardOnExit {
  db::LLTx& tx;
  ~DiscardOnExit() { tx.Discard(); }
};

}  // namespace

db::MarshalResult SequenceKey::MarshalTo(db::MutableBytes buf) const {
  return detail::MarshalTableKey(buf, Size(), "can't serialize 'SequenceKey' type", TableSequence,
                                 db::UInt8(number_));
}

kxerr::Error SequenceKey::UnmarshalBinary(db::ByteView data) {
  db::UInt8 n;
  if (kxerr::Error err =
          detail::UnmarshalTableKey(data, "can't deserialize 'SequenceKey' type", TableSequence, n)) {
    return err;
  }
  number_ = n.value;
  return {};
}

std::string SequenceKey::String() const { return fmt::format("Sequence|{}", number_); }

Sequence::Sequence(db::LLDb& database, const SequenceKey& key, std::string_view name, uint64_t bandwidth)
    : db_(database), key_(key), name_(name), bandwidth_(bandwidth) {}

kx::Result<std::unique_ptr<Sequence>> NewSequence(const kxctx::Context& ctx, std::string_view name,
                                                  db::LLDb& database, const SequenceKey& key,
                                                  uint64_t bandwidth) {
  // With 0, a lease would start and end at the same value, and Next would still hand out an
  // identifier that the stored record doesn't cover.
  kxerr::Assertf(bandwidth >= 1, "sequence {} needs a block of at least 1 identifier", name);
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<Sequence> s(new Sequence(database, key, name, bandwidth));
  if (kxerr::Error err = s->Lease(ctx)) return kx::Err(err);
  return s;
}

kxerr::Error Sequence::Lease(const kxctx::Context& ctx) {
  std::unique_ptr<db::LLTx> tx = db_.NewTransaction(ctx, "sequence(" + name_ + ").Lease", true);
  // Declared after tx, so it is destroyed first, while the transaction still exists.
  DiscardOnExit discard{*tx};

  uint64_t v = 1;  // an absent record: nothing leased yet
  auto found = tx->GetValueIfExists(key_, [&](db::ByteView data) {
    db::UInt64 stored;
    kxerr::Error err = stored.UnmarshalBinary(data);
    if (!err) v = stored.value;
    return err;
  });
  if (!found) return found.error();
  next_ = v;
  if (kxerr::Error err = tx->SetValue(key_, db::UInt64(v + bandwidth_))) return err;
  if (kxerr::Error err = tx->Commit()) return err;
  // Set only after the commit: a failed one must not open a block whose end isn't stored.
  leased_ = v + bandwidth_;
  return {};
}

kx::Result<uint64_t> Sequence::Next(const kxctx::Context& ctx) {
  std::lock_guard lock(mu_);
  if (next_ >= leased_) {
    if (kxerr::Error err = Lease(ctx)) return kx::Err(err);
  }
  return next_++;
}

kxerr::Error Sequence::Release(const kxctx::Context& ctx) {
  std::lock_guard lock(mu_);
  std::unique_ptr<db::LLTx> tx = db_.NewTransaction(ctx, "sequence(" + name_ + ").Release", true);
  DiscardOnExit discard{*tx};
  if (kxerr::Error err = tx->SetValue(key_, db::UInt64(next_))) return err;
  if (kxerr::Error err = tx->Commit()) return err;
  // Empties the block in memory, so the following Next leases from the record just written.
  leased_ = next_;
  return {};
}

}  // namespace orvane::model
