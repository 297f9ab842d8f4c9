// Identifier sequences: resource identifiers, transaction numbers and
// notification event numbers come from persistent counters of table 0xF101.
// A sequence leases a block of identifiers in a storage transaction of its own
// and hands the block out from memory, so identifiers are unique and
// increasing for the life of the database even when the transaction that
// asked for one is discarded; the unused rest of a block is skipped after a
// restart.
//
// Thread safety: a Sequence may be used by any number of threads; it hands out
// each identifier exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/db/codec.h"
#include "platform/db/storage.h"
#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::model {

// SequenceKey is the key of one sequence's record: table 0xF101 and the
// sequence number, 3 bytes.
class SequenceKey final : public db::Key, public db::DatabaseUnmarshaler {
 public:
  constexpr SequenceKey() = default;
  constexpr explicit SequenceKey(uint8_t number) : number_(number) {}
  constexpr uint8_t Number() const { return number_; }

  size_t Size() const override { return 3; }
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;
  // "Sequence|" and the number in decimal.
  std::string String() const override;

 private:
  uint8_t number_ = 0;
};

inline const SequenceKey ResourceIdSequenceKey{1};
inline const SequenceKey TransactionIdSequenceKey{2};
inline const SequenceKey EventIDSequenceKey{5};

class Sequence {
 public:
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // The next identifier. When the block is used up a new one is leased
  // first, while other callers wait; a failed lease returns its error, hands
  // nothing out, and the next call leases again.
  kx::Result<uint64_t> Next(const kxctx::Context& ctx);

  // Stores the first identifier not handed out, so that the next block
  // starts exactly there. A failure leaves the sequence as it was.
  [[nodiscard]] kxerr::Error Release(const kxctx::Context& ctx);

 private:
  friend kx::Result<std::unique_ptr<Sequence>> NewSequence(const kxctx::Context& ctx, std::string_view name,
                                                           db::LLDb& database, const SequenceKey& key,
                                                           uint64_t bandwidth);
  Sequence(db::LLDb& database, const SequenceKey& key, std::string_view name, uint64_t bandwidth);

  // REQUIRES: mu_ held, or the sequence not yet shared.
  [[nodiscard]] kxerr::Error Lease(const kxctx::Context& ctx);

  db::LLDb& db_;
  const SequenceKey key_;
  const std::string name_;
  const uint64_t bandwidth_;

  // Held across the lease's storage transaction: callers of Next wait for a
  // lease in progress rather than lease twice.
  std::mutex mu_;
  uint64_t next_ = 0;    // guarded by mu_
  uint64_t leased_ = 0;  // guarded by mu_; the end of the current block
};

// NewSequence makes the sequence of key and leases its first block of
// bandwidth identifiers at once; a failed lease is returned. name appears in
// the names of the sequence's storage transactions ("sequence(" + name +
// ").Lease"). REQUIRES: bandwidth >= 1; database outlives the sequence.
kx::Result<std::unique_ptr<Sequence>> NewSequence(const kxctx::Context& ctx, std::string_view name,
                                                  db::LLDb& database, const SequenceKey& key,
                                                  uint64_t bandwidth);

}  // namespace orvane::model
