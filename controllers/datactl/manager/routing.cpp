/*
 * Plans how a blob's data reaches a storage and records the plan as copy requests in the caller's
 * transaction. TransferTo prefers a copy straight into the target and otherwise brings the data to
 * the primary storage with MaterializeToPrimary, then copies on from there. Later copies take an
 * output field of an earlier one as their source, so a whole chain can be requested at once. A
 * Transfer is read in a fixed order: the error first, then the source, whose emptiness means no
 * route was found. ConvertStorageBlob works the other way, from a stored copy to its blob, and
 * ends by linking the request's output.
 */
#include "controllers/datactl/manager/routing.h"

#include <fmt/format.h>

#include <algorithm>

#include "controllers/datactl/shared/incarnation.h"
#include "qxapi/qxapi/errors.h"
#include "util/kxfmt/kxfmt.h"

namespace orvane::datactl::manager {
namespace {

// An empty id never matches, so a blob without an incarnation storage cannot select a route by
// accident.
bool contains(const std::vector<std::string>& list, const std::string& s) {
  return !s.empty() && std::find(list.begin(), list.end(), s) != list.end();
}

std::string quotedID(qxapi::ResourceID id) { return kxfmt::Quote(id.String()); }

// The source may be a storage blob or a field that will later hold one. On failure the source name
// is still filled in, so callers must test err before source.
Transfer copyFrom(qxapi::Tx& tx, const qxapi::Reference& source, const std::string& from, const std::string& to) {
  auto copy = kinds::CreateBlobCopyV1(tx, from, to, source, {});
  if (!copy) return {std::nullopt, from, copy.error()};
  return {std::move(*copy), from, {}};
}

}  // namespace

qxapi::Reference IncarnationFieldRef(const kinds::BlobV1& blob) { return blob.dummy_id.FieldID("value").Ref(); }

void AttachIncarnation(qxapi::Tx& tx, const kinds::BlobV1& blob, const std::string& storage,
                       const qxapi::Reference& ref) {
  // Both conditions count: a matching storage name without a dummy still needs the incarnation
  // set. For a blob with a dummy in "main", attaching "main" changes nothing, while attaching
  // "scratch" replaces the incarnation.
  if (blob.IncarnationStorage == storage && !blob.dummy_id.IsEmpty()) return;
  shared::ReplaceIncarnation(tx, storage, ref, blob);
}

kxerr::Error LinkOutput(qxapi::Tx& tx, const qxapi::StructuralResource& request, const std::string& output,
                        const qxapi::Reference& ref) {
  auto field = request.GetOutput(output);
  if (!field) return qxapi::NewPermanentError(field.error());
  // Because of this check, repeating a request keeps the first value instead of setting the field
  // twice.
  const qxapi::ValueStatus status = (*field)->ValueStatus;
  if (status.IsAssigned() || status.IsResolved()) return {};
  tx.SetField(request.FieldID(output), ref);
  return {};
}

kx::Result<std::optional<kinds::StorageBlobV1>> Router::FindFirstIncarnation(
    qxapi::Tx& tx, const std::vector<std::string>& storages, const kinds::BlobV1Data& data) const {
  // The order of storages is the order of preference, and a lookup error ends the search even if a
  // later storage holds the data.
  for (const auto& s : storages) {
    auto sb = kinds::FindStorageBlobV1(tx, s, data);
    if (!sb) return kx::Err(kxerr::Wrap(sb.error(), "find first incarnation"));
    if (*sb) return std::move(*sb);
  }
  return std::nullopt;
}

kx::Result<std::vector<kinds::StorageBlobV1>> Router::findAll(qxapi::Tx& tx, const std::vector<std::string>& storages,
                                                              const kinds::BlobV1Data& data) const {
  std::vector<kinds::StorageBlobV1> out;
  // Unlike FindFirstIncarnation, this goes on after a hit, because MaterializeToPrimary may need
  // to try each copy and to name them all in its error.
  for (const auto& s : storages) {
    auto sb = kinds::FindStorageBlobV1(tx, s, data);
    if (!sb) return kx::Err(kxerr::Wrap(sb.error(), "find first incarnation"));
    if (*sb) out.push_back(std::move(**sb));
  }
  return out;
}

Transfer Router::fromFirstFound(qxapi::Tx& tx, const kinds::BlobV1Data& data,
                                const std::vector<std::string>& candidates, const std::string& target) const {
  auto found = FindFirstIncarnation(tx, candidates, data);
  if (!found) return {std::nullopt, "", found.error()};
  // An empty Transfer without an error tells the caller that no candidate holds the data and that
  // another route may be tried.
  if (!*found) return {};
  return copyFrom(tx, (*found)->ID().Ref(), (*found)->StorageID, target);
}

// Builds a chain through the first storage that the source leads to and that leads to the target.
// With transfers scratch>mid and mid>main, a copy in "scratch" bound for "main" yields two
// requests, and the returned source is "mid".
Transfer Router::transitive(qxapi::Tx& tx, const kinds::StorageBlobV1& source,
                            const std::vector<std::string>& targetSources, const std::string& target) const {
  for (const auto& via : m_.DestinationsFor(source.StorageID)) {
    if (!contains(targetSources, via)) continue;
    Transfer first = copyFrom(tx, source.ID().Ref(), source.StorageID, via);
    if (first.err) return {std::nullopt, "", first.err};
    // The second copy refers to the first one's incarnation field, not to a finished storage blob,
    // so both can be created together.
    Transfer second = copyFrom(tx, first.copy->IncarnationFieldID().Ref(), via, target);
    return second;
  }
  return {};
}

// Routes are tried from the cheapest: the current incarnation directly, any copy one transfer
// away, two steps from the current incarnation, then two steps from each copy found.
PrimaryTransfer Router::MaterializeToPrimary(qxapi::Tx& tx, const kinds::BlobV1& blob, bool recovery) const {
  const std::string primary = m_.PrimaryID();
  PrimaryTransfer out;
  out.blob = blob;
  auto fail = [&](kxerr::Error err) {
    // Only the returned copy is dropped; requests already created stay in the transaction, so a
    // caller that sees err should not commit it.
    out.copy.reset();
    out.err = kxerr::Wrapf(err, "materialize blob to primary {}", kxfmt::Quote(primary));
    return out;
  };
  // A source without a copy means the blob is already in the primary storage. Recovery skips this
  // shortcut and arranges a new copy even when the recorded incarnation lies there.
  if (blob.IncarnationStorage == primary && !recovery) {
    out.source = primary;
    return out;
  }
  const auto sources = m_.SourcesFor(primary);
  if (sources.empty()) {
    return fail(qxapi::NewPermanentError(
        kxerr::Newf("cannot transfer blob {} data: no transfers lead to the storage", quotedID(blob.ID()))));
  }
  Transfer t;
  const bool has_incarnation = !blob.Incarnation.ID().IsEmpty();
  if (has_incarnation && contains(sources, blob.Incarnation.StorageID)) {
    t = copyFrom(tx, blob.Incarnation.ID().Ref(), blob.Incarnation.StorageID, primary);
  } else {
    t = fromFirstFound(tx, blob, sources, primary);
    if (!t.err && t.source.empty() && has_incarnation) t = transitive(tx, blob.Incarnation, sources, primary);
    if (!t.err && t.source.empty()) {
      auto all = findAll(tx, m_.AllSources(), blob);
      if (!all) return fail(all.error());
      if (all->empty()) {
        // Finding no copy at all is retryable, whereas copies without a usable route fail
        // permanently below.
        return fail(kxerr::Mixin(
            kxerr::Newf("lost blob {} data: no incarnations found in any of storages", quotedID(blob.ID())),
            qxapi::ErrRetryable));
      }
      std::vector<std::string> held;
      for (const auto& sb : *all) {
        held.push_back(sb.StorageID);
        // Once a route or an error is found no further chain is made; the loop continues only to
        // collect storage names for the message.
        if (!t.err && t.source.empty()) t = transitive(tx, sb, sources, primary);
      }
      if (!t.err && t.source.empty()) {
        return fail(qxapi::NewPermanentError(kxerr::Newf(
            "cannot transfer blob {} data: no direct or 2-step transfers found for existing incarnations ({})",
            quotedID(blob.ID()), fmt::join(held, ", "))));
      }
    }
  }
  if (t.err) return fail(t.err);
  // The copy is always set here: no error is left, and a non-empty source then comes only from a
  // successful copyFrom.
  const qxapi::Reference ref = t.copy->IncarnationFieldID().Ref();
  if (recovery) {
    // AttachIncarnation would return early for a blob already recorded in the primary storage, so
    // recovery replaces the incarnation directly.
    shared::ReplaceIncarnation(tx, primary, ref, blob);
  } else {
    AttachIncarnation(tx, blob, primary, ref);
  }
  out.copy = std::move(t.copy);
  out.source = t.source;
  auto updated = kinds::GetBlobV1(tx, blob.ID(), std::nullopt);
  if (!updated) return fail(updated.error());
  out.blob = std::move(updated->record);
  return out;
}

// With transfers scratch>main and main>fast, "main" being primary, a blob held only in "scratch"
// and wanted in "fast" gets two copies: scratch to main, which also becomes its incarnation, then
// main to fast.
Transfer Router::TransferTo(qxapi::Tx& tx, const kinds::BlobV1& blob, const std::string& target) const {
  const auto sources = m_.SourcesFor(target);
  if (contains(sources, blob.IncarnationStorage) && !blob.dummy_id.IsEmpty())
    return copyFrom(tx, IncarnationFieldRef(blob), blob.IncarnationStorage, target);
  Transfer direct = fromFirstFound(tx, blob, sources, target);
  if (direct.err || !direct.source.empty()) return direct;

  const std::string primary = m_.PrimaryID();
  // A copy out of the primary storage that no transfer controller serves
  // would wait for ever; refuse it before anything is made.
  if (target != primary && !m_.HasTransfer(primary, target)) {
    return {std::nullopt, primary,
            qxapi::NewPermanentError(kxerr::Newf(
                "cannot transfer blob {} data to storage {}: no transfer from the primary storage {} leads there",
                quotedID(blob.ID()), kxfmt::Quote(target), kxfmt::Quote(primary)))};
  }
  PrimaryTransfer first = MaterializeToPrimary(tx, blob, false);
  // When the target is the primary storage, the first step is the whole answer, possibly without a
  // copy if the blob is already there.
  if (first.err || target == primary) return static_cast<Transfer&>(first);
  qxapi::Reference source;
  if (first.copy) {
    source = first.copy->IncarnationFieldID().Ref();
  } else if (!first.blob.dummy_id.IsEmpty()) {
    // Already in the primary storage: copy what its incarnation holds.
    source = IncarnationFieldRef(first.blob);
  } else {
    // The blob is recorded in the primary storage but has no dummy to refer to, so the result
    // carries neither a copy nor an error.
    return {std::nullopt, primary, {}};
  }
  return copyFrom(tx, source, primary, target);
}

kxerr::Error Router::ConvertStorageBlob(qxapi::Tx& tx, const qxapi::StructuralResource& request,
                                        const kinds::StorageBlobV1& incarnation) const {
  std::optional<cfg::StorageMode> mode;
  // A storage missing from the configuration leaves mode empty, which equals neither Active nor
  // Primary below.
  if (auto it = m_.Storages.find(incarnation.StorageID); it != m_.Storages.end()) mode = it->second.Mode;
  auto found = kinds::FindBlobV1(tx, incarnation);
  if (!found) return found.error();
  kinds::BlobV1 blob = found->value_or(kinds::BlobV1{});
  if (!*found) {
    const bool active = mode == cfg::StorageMode::Active;
    // A new blob made from an active storage's copy starts without an incarnation; in any other
    // case the copy becomes its incarnation at once.
    auto [made, cerr] = kinds::CreateBlobV1(tx, incarnation, active ? kinds::StorageBlobV1{} : incarnation);
    if (cerr) return cerr;
    blob = std::move(made);
  } else if (mode == cfg::StorageMode::Primary || blob.IncarnationStorage.empty()) {
    // A blob that already has an incarnation gives it up only for a copy in the primary storage;
    // one without takes whichever copy is being converted.
    AttachIncarnation(tx, blob, incarnation.StorageID, incarnation.ID().Ref());
  }
  return LinkOutput(tx, request, "blob", blob.ID().Ref());
}

}  // namespace orvane::datactl::manager
