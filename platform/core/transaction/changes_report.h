// The commit report: a structured description of everything a transaction
// changed, attached as "changesSummary" to the records of its commit. It is
// built only when someone reads it (debug records, or extended info logs),
// anew for every record.
//
// Thread safety: built on the transaction's thread from its working set.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/model/ids.h"
#include "platform/model/logfield/logfield.h"
#include "util/kxlog/kxlog.h"

namespace orvane::core::transaction {

class Tx;

// What the report takes besides the working set: the sections of the
// per-transaction modules (schemas, subscriptions, notifications, in that
// order; each adds its section only when it has something to say) and the
// events this transaction handled, in handling order.
struct ReportParts {
  std::vector<std::function<void(model::logfield::Section&)>> modules;
  std::vector<model::TxEventId> handled;
};

// Whether anyone reads the report of tx: extended info logs, or a logger
// that writes debug records.
bool ChangesReportWanted(const Tx& tx);

// The "changesSummary" section of tx.
std::shared_ptr<model::logfield::Section> BuildChangesReport(const Tx& tx,
                                                             const ReportParts& parts);

// The "changesSummary" field; a skipped field when neither extended info
// logs nor debug records are on, in which case nothing is walked.
kxlog::Field changesLogReport(const Tx& tx, const ReportParts& parts);

}  // namespace orvane::core::transaction
