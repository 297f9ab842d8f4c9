// Resource leases of the core object: each lease lives in the metadata of
// the leased resource (of its original, for a duplicate), written in a
// transaction of its own and retried on storage conflicts.
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <time.h>

#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/core/qx/conflict_retry.h"
#include "platform/core/qx/qx.h"
#include "platform/model/cache.h"

namespace orvane::core::qx {

namespace {

// The deadline as the server's local wall-clock time, to the second.
std::string localTime(const db::Time& t) {
  // Floor, not a cast, so that times before 1970 also round down: -0.5 s becomes -1 s, not 0. An
  // unset time is shown as the epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.IsUnset() ? db::Time::Point{} : t.point());
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm lt {};
  localtime_r(&tt, &lt);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                     lt.tm_min, lt.tm_sec);
}

// now + timeout, held at the ends of the clock's range.
db::Time::Point deadlineAfter(db::Time::Point now, std::chrono::nanoseconds timeout) {
  int64_t ns = 0;
  // A plain sum could overflow, which is undefined for signed integers. With now at 10 ns, a
  // timeout of -5 gives 5, while the largest possible timeout overflows and is held at the
  // maximum; the sign of the timeout tells which end was passed.
  if (__builtin_add_overflow(now.time_since_epoch().count(), timeout.count(), &ns)) {
    ns = timeout.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return db::Time::Point(std::chrono::nanoseconds(ns));
}

// The kind opens the text and stays recognisable to kxerr::Is, so callers can test for it while
// people read the deadline and the name of the current holder.
kxerr::Error leaseError(const kxerr::Error& kind, const model::LeaseSettings& lease) {
  return kxerr::Newf("{} til {}: {}", kind, localTime(lease.Deadline()), lease.Name());
}

kx::Result<model::LeaseID> generateLeaseID(model::ResourceID rID, db::Time::Point deadline, std::string_view name) {
  auto gen = [&]() -> kx::Result<model::LeaseID> {
    // Layout: resource identifier in bytes 0-7, deadline in 8-15, the name from 16, then 4 random
    // bytes. For the name "runner" that is 26 bytes, with the random part at 22-25.
    std::vector<uint8_t> buf(name.size() + 20);
    db::UInt64::StoreFixed(buf.data(), rID.Uint64());
    db::Int64::StoreFixed(buf.data() + 8, deadline.time_since_epoch().count());
    std::copy(name.begin(), name.end(), buf.begin() + 16);
    // Without the random bytes, two leases of one resource with equal deadline and name would get
    // the same identifier, and an earlier holder could pass for the later one.
    if (RAND_bytes(buf.data() + 16 + name.size(), 4) != 1) {
      return kx::Err(kxerr::Wrap(kxerr::New("random source failed"), "failed to add randomness to lease ID generator"));
    }
    std::array<uint8_t, SHA256_DIGEST_LENGTH> sum;
    SHA256(buf.data(), buf.size(), sum.data());
    model::LeaseID::Array id;
    // Keeps only the leading bytes of the digest, as many as a LeaseID holds.
    std::copy_n(sum.begin(), id.size(), id.begin());
    return model::LeaseID(id);
  };
  auto r = gen();
  if (!r) return kx::Err(kxerr::Wrapf(r.error(), "failed to generate lease ID for resource {:?}", rID.String()));
  return r;
}

const db::Encoded& leaseKey() {
  // Built once, on the first call; the returned reference stays valid for later calls from any
  // thread.
  static const db::Encoded kKey(
      db::ByteView(reinterpret_cast<const uint8_t*>(model::kLeaseMetadataKey.data()),
                   model::kLeaseMetadataKey.size()));
  return kKey;
}

// The lease record of the open store, when there is one.
kx::Result<bool> readLease(interfaces::ikv::Storage& md, model::LeaseSettings& lease) {
  return md.GetValueIfExists(leaseKey(), [&](db::ByteView b) { return lease.UnmarshalBinary(b); });
}

kxerr::Error writeLease(interfaces::ikv::Storage& md, const model::LeaseSettings& lease) {
  // Encoding comes first, so a lease that cannot be encoded leaves the stored record as it was.
  auto bytes = db::MarshalField(lease);
  if (!bytes) return bytes.error();
  return md.SetValue(leaseKey(), db::Encoded(std::move(*bytes)));
}

// Discards the transaction on every way out; a no-op after its commit.
struct DiscardOnExit {
  // A reference, so the guard has to be declared after the owner of the transaction and is then
  // destroyed before it.
  interfaces::itx::Tx& tx;
  ~DiscardOnExit() { tx.Discard(); }
};

}  // namespace

kx::Result<model::LeaseID> Qx::LeaseResource(const kxctx::Context& ctx, model::ResourceID rID,
                                             std::chrono::nanoseconds timeout, std::string_view name) {
  // Everything is read again on each try, the clock included. A client that lost a race therefore
  // sees the winner's lease on its next try and reports it as already leased, and the deadline
  // counts from the try that committed.
  auto attempt = [&]() -> kx::Result<model::LeaseID> {
    auto tx = NewTx(ctx, {.name = "LeaseResource", .writable = true});
    if (!tx) return kx::Err(tx.error());
    DiscardOnExit discard{**tx};
    auto md = (*tx)->ResourceMetadata(rID, {.ResolveDuplicates = true});
    if (!md) return kx::Err(md.error());
    model::LeaseSettings current;
    auto found = readLease(**md, current);
    if (!found) return kx::Err(found.error());
    const db::Time::Point now = clock_->Now();
    // Only an active lease refuses; an expired record is simply overwritten below. The name is not
    // compared, so a holder asking again is refused too and has to use UpdateLease.
    if (*found && current.IsActive(now)) return kx::Err(leaseError(ErrResourceAlreadyLeased, current));
    const db::Time::Point deadline = deadlineAfter(now, timeout);
    auto id = generateLeaseID(rID, deadline, name);
    if (!id) return kx::Err(id.error());
    model::LeaseSettings lease(*id);
    lease.SetName(std::string(name)).SetDeadline(deadline);
    if (kxerr::Error err = writeLease(**md, lease)) {
      return kx::Err(kxerr::Wrap(err, "failed to save lease to resource metadata"));
    }
    if (kxerr::Error err = (*tx)->Commit()) return kx::Err(err);
    return *id;
  };
  auto r = detail::retryOnConflict(attempt);
  if (!r) return kx::Err(kxerr::Wrapf(r.error(), "failed to lease resource {:?}", rID.String()));
  return r;
}

// Renews by identifier alone: the name is replaced, not checked. The new deadline counts from now,
// not from the old deadline, so a short timeout can also bring it forward.
kxerr::Error Qx::UpdateLease(const kxctx::Context& ctx, model::ResourceID rID, const model::LeaseID& leaseID,
                             std::chrono::nanoseconds timeout, std::string_view name) {
  auto attempt = [&]() -> kxerr::Error {
    auto tx = NewTx(ctx, {.name = "UpdateLease", .writable = true});
    if (!tx) return tx.error();
    DiscardOnExit discard{**tx};
    auto md = (*tx)->ResourceMetadata(rID, {.ResolveDuplicates = true});
    if (!md) return md.error();
    model::LeaseSettings lease;
    auto found = readLease(**md, lease);
    if (!found) return found.error();
    if (!*found) return kxerr::Newf("resource {:?} has no active lease", rID.String());
    // Compared before the record is changed, so that the error shows the deadline and name of the
    // actual holder.
    if (lease.ID() != leaseID) return leaseError(ErrResourceLeasedByAnother, lease);
    // The core's clock, as for a new lease, so that one clock governs every
    // deadline; the holder may extend an expired lease nobody took since.
    lease.SetName(std::string(name)).SetDeadline(deadlineAfter(clock_->Now(), timeout));
    if (kxerr::Error err = writeLease(**md, lease)) {
      return kxerr::Wrap(err, "failed to save updated lease to resource metadata");
    }
    return (*tx)->Commit();
  };
  // Success passes through here as well: wrapping a nil error yields nil.
  return kxerr::Wrapf(detail::retryOnConflict(attempt), "failed to update resource {:?} lease", rID.String());
}

// Releasing can be repeated: a missing resource, a missing lease and a lease with another
// identifier all count as success and change nothing. The clock is not consulted, so the holder's
// expired record is deleted as well.
kxerr::Error Qx::ReleaseLease(const kxctx::Context& ctx, model::ResourceID rID, const model::LeaseID& leaseID) {
  auto attempt = [&]() -> kxerr::Error {
    auto tx = NewTx(ctx, {.name = "ReleaseLease", .writable = true});
    if (!tx) return tx.error();
    DiscardOnExit discard{**tx};
    // Asked before the metadata is opened, since a missing resource is a success here, whereas
    // LeaseResource reports it as an error.
    auto exists = (*tx)->ResourceExists(rID);
    if (!exists) return exists.error();
    if (!*exists) return {};
    auto md = (*tx)->ResourceMetadata(rID, {.ResolveDuplicates = true});
    if (!md) return md.error();
    model::LeaseSettings lease;
    auto found = readLease(**md, lease);
    if (!found) return found.error();
    if (!*found || lease.ID() != leaseID) return {};
    if (kxerr::Error err = (*md)->Delete(leaseKey())) return err;
    return (*tx)->Commit();
  };
  return kxerr::Wrapf(detail::retryOnConflict(attempt), "failed to release resource {:?} lease", rID.String());
}

}  // namespace orvane::core::qx
