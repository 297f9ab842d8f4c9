// The commit report: a structured description of everything a transaction
// changed, attached as "changesSummary" to the records of its commit, and
// what it is made of: the counters the transaction keeps about its lookups,
// storage reads and writes (with a cost figure, the weight), and the places
// through which the per-transaction module objects add their sections. The
// report is built only when someone reads it (debug records, or extended
// info logs), anew for every record.
//
// Thread safety: like the transaction, used by one thread; plain counters
// without locks, and the report is built on the transaction's thread from
// its working set.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/model/event_kinds.h"
#include "platform/model/ids.h"
#include "platform/model/kinds.h"
#include "platform/model/resource_state.h"
#include "util/kxlog/flat.h"
#include "util/kxlog/kxlog.h"

namespace orvane::model::logfield {
class Section;
}

namespace orvane::core::transaction {

// The resource with the highest holder count the transaction read back.
struct MostReferencedResource {
  model::ResourceID ID;
  model::ResourceType Type;
  model::ResourceKind Kind;
  // The count last seen.
  uint64_t RefCount = 0;
  uint64_t DataSize = 0;
  // The working set's new copy of the resource, when it held one; valid
  // while the transaction lives.
  const model::ResourceState* LastKnownState = nullptr;
};

// Everything starts at zero and stays there unless collectStatistics is on.
struct Statistics {
  uint64_t Weight = 0;
  // Lookups, served by the working set or by storage.
  uint64_t TotalResourceReads = 0;
  uint64_t TotalFieldReads = 0;
  uint64_t TotalDBReadCount = 0;
  uint64_t TotalDBReadBytes = 0;
  // Writes and deletions.
  uint64_t TotalDBWriteCount = 0;
  // Keys and values written, keys deleted.
  uint64_t TotalDBWriteBytes = 0;
  MostReferencedResource MostReferenced;
};

// The cost of a lookup the working set served.
inline constexpr uint64_t kWeightInMemoryRead = 1;
// The cost of one storage read or write of bytes (a read that found nothing
// costs as one of no bytes).
constexpr uint64_t StorageWeight(size_t bytes) { return bytes / 102400 + 10; }

// The sections the per-transaction module objects add to the commit report,
// in the order the report carries them.
enum class ReportSection : size_t {
  kResourceSchemaChanges,
  kSubscriptionChanges,
  kNotificationsGenerated,
  kCount,
};

// Adds the module's section to the report (a module with nothing to report
// adds nothing). Called anew for every record that carries the report.
using ReportSectionFunc = std::function<void(model::logfield::Section&)>;
using ReportSections = std::array<ReportSectionFunc, static_cast<size_t>(ReportSection::kCount)>;

class Tx;

// The "changesSummary" field of the commit records: the report with the
// modules' sections and the events the transaction handled.
kxlog::Field ChangesSummary(const Tx& tx);

// What the report takes besides the working set: the sections of the
// per-transaction modules (schemas, subscriptions, notifications, in that
// order; each adds its section only when it has something to say) and the
// events this transaction handled, in handling order.
struct ReportParts {
  std::vector<ReportSectionFunc> modules;
  std::vector<model::TxEventId> handled;
};

// Whether anyone reads the report of tx: extended info logs, or a logger
// that writes debug records.
bool ChangesReportWanted(const Tx& tx);

// The "changesSummary" section of tx.
std::shared_ptr<kxlog::FlatObject> BuildChangesReport(const Tx& tx, const ReportParts& parts);
std::shared_ptr<kxlog::FlatObject> BuildChangesReport(const Tx& tx,
                                                      std::span<const ReportSectionFunc> modules,
                                                      std::span<const model::TxEventId> handled);

// The "changesSummary" field; a skipped field when neither extended info
// logs nor debug records are on, in which case nothing is walked.
kxlog::Field changesLogReport(const Tx& tx, const ReportParts& parts);
kxlog::Field changesLogReport(const Tx& tx, std::span<const ReportSectionFunc> modules,
                              std::span<const model::TxEventId> handled);

}  // namespace orvane::core::transaction
