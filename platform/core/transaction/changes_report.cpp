#include "platform/core/transaction/changes_report.h"

#include <map>
#include <string>

#include "platform/core/transaction/tx.h"
#include "util/kxjson/canonical.h"

namespace orvane::core::transaction {

using model::logfield::Section;

namespace {

void addResourceChange(Section& out, ResourceStateChange& rc, bool debug, bool dataDumps) {
  auto s = out.NewSection(rc.ResourceID().String());
  s->AddField(model::logfield::ResourceKind(rc.ResourceKind()));
  s->AddField(model::logfield::ResourceType(rc.ResourceType()));
  s->AddField(model::logfield::ResourceID(rc.ResourceID()));
  s->AddField(model::logfield::ResourceStatus(rc.Status()));
  if (rc.IsCanonicalIDChanged()) s->AddString("CID", rc.CanonicalID().String());
  if (rc.IsTopologicalIDChanged()) s->AddString("TID", rc.TopologicalID().String());
  s->AddBoolOptional("created", rc.IsCreate());
  s->AddBoolOptional("deleted", rc.IsDelete());
  s->AddBoolOptional("removedFromDB", rc.IsRemoveFromDB());
  s->AddBoolOptional("IDsChanged", rc.IsIDsChanged());
  s->AddBoolOptional("markedAsOriginal", rc.IsResourceBecameOriginal());
  if (rc.IsResourceBecameDuplicate()) {
    s->AddBool("markedAsDuplicate", true);
    s->AddString("originalID", rc.OriginalResourceID().String());
  }
  s->AddBoolOptional("markedAsError", rc.IsResourceBecameBroken());
  s->AddBoolOptional("becameReady", rc.IsBecameReadyForCalculation());
  s->AddBoolOptional("inputResolved", rc.IsInputBecameSet());
  s->AddBoolOptional("inputsLocked", rc.IsInputsBecameLocked());
  s->AddBoolOptional("allInputsSet", rc.IsAllInputsBecameSet());
  s->AddBoolOptional("allInputsFinal", rc.IsAllInputsBecameFinal());
  s->AddBoolOptional("outputResolved", rc.IsOutputBecameSet());
  s->AddBoolOptional("outputsLocked", rc.IsOutputsBecameLocked());
  s->AddBoolOptional("allOutputsSet", rc.IsAllOutputsBecameSet());
  s->AddBoolOptional("dynamicChanged", rc.IsDynamicChanged());
  const db::Bytes* data = rc.ResourceData();
  if (rc.IsCreate() && data && (debug || dataDumps)) {
    std::string text(data->begin(), data->end());
    if (kxjson::IsJsonLike(text)) {
      s->AddString("data", std::move(text));
    } else {
      s->AddField(kxlog::Binary("data", std::move(text)));
    }
  }
}

void addFieldChange(Section& out, const FieldStateChange& fc) {
  auto s = out.NewSection(fc.FieldID().String());
  s->AddField(model::logfield::FieldID(fc.FieldID()));
  const model::FieldState& nw = fc.New();
  s->AddBoolOptional("created", fc.IsBecameCreated());
  s->AddBoolOptional("deleted", fc.IsBecameDeleted());
  s->AddBoolOptional("CIDChanged", fc.CanonicalIDChanged());
  s->AddBoolOptional("TIDChanged", fc.TopologicalIDChanged());
  s->AddBoolOptional("AIDChanged", fc.AlternativeIDChanged());
  s->AddBoolOptional("valueChanged", fc.IsValueChange());
  s->AddBoolOptional("valueAssigned", fc.IsBecameAssigned());
  s->AddBoolOptional("valueResolved", fc.IsBecameResolved());
  s->AddBoolOptional("gotError", fc.IsBecameBroken());
  if (fc.Old().CachePeriod() != nw.CachePeriod()) {
    s->AddDuration("cachePeriod", fc.HasNew() ? nw.CachePeriod() : std::chrono::nanoseconds(0));
  }
  if (!fc.HasNew()) return;
  if (fc.ReferenceChanged()) {
    auto [ref, active] = nw.ReferenceActive();
    s->AddBool("referenceChanged", true);
    s->AddString("reference", ref.String());
    s->AddBool("referenceIsActive", active);
  }
  if (fc.IsValueChange()) {
    // The key appears a second time here, beside the values it is about.
    s->AddBool("valueChanged", true);
    s->AddString("resolvedValue", nw.ResolvedValue().String());
    s->AddString("errorValue", nw.Error().String());
  }
  if (fc.IsFinalChange()) s->AddBool("valueIsFinal", nw.IsFinal());
  if (fc.CanonicalIDChanged()) s->AddString("CID", nw.CanonicalID().String());
  if (fc.TopologicalIDChanged()) s->AddString("TID", nw.TopologicalID().String());
}

void addEvents(Section& out, const Tx& tx, const ReportParts& parts) {
  auto events = tx.generatedEvents();
  if (!events.empty()) {
    auto s = out.NewSection("EventsGenerated");
    std::map<std::string, std::shared_ptr<Section>> byKind;
    for (size_t i = 0; i < events.size(); ++i) {
      const auto& ev = events[i].Event;
      std::string kind = ev->Type().String();
      auto& k = byKind[kind];
      if (!k) k = s->NewSection(kind);
      k->AddString(model::TxEventId{tx.ID(), static_cast<uint32_t>(i)}.String(), ev->String());
    }
  }
  if (!parts.handled.empty()) {
    std::vector<std::string> handled;
    for (const auto& id : parts.handled) handled.push_back(id.String());
    out.AddField(kxlog::Strings("EventsHandled", std::move(handled)));
  }
}

}  // namespace

std::shared_ptr<Section> BuildChangesReport(const Tx& tx, const ReportParts& parts) {
  auto report = std::make_shared<Section>();
  for (const auto& add : parts.modules) add(*report);

  const bool debug = tx.Logger().Enabled(kxlog::Level::kDebug);
  auto resources = std::make_shared<Section>();
  auto fields = std::make_shared<Section>();
  std::vector<std::string> resourceIDs, fieldIDs;
  for (const auto& [rid, rc] : tx.resourceStateChanges()) {
    resourceIDs.push_back(rid.String());
    if (rc->HasStateChanges()) addResourceChange(*resources, *rc, debug, tx.settings().resourceDataDumps);
    for (const FieldStateChange* fc : rc->FieldChanges()) {
      fieldIDs.push_back(fc->FieldID().String());
      if (fc->HasChanges()) addFieldChange(*fields, *fc);
    }
  }
  if (resources->Len() > 0) report->AddObject("ResourceChanges", resources);
  if (fields->Len() > 0) report->AddObject("FieldChanges", fields);
  addEvents(*report, tx, parts);

  auto affected = std::make_shared<Section>();
  if (!resourceIDs.empty()) affected->AddField(kxlog::Strings("resources", std::move(resourceIDs)));
  if (!fieldIDs.empty()) affected->AddField(kxlog::Strings("fields", std::move(fieldIDs)));
  if (affected->Len() > 0) report->AddObject("AffectedInstances", affected);
  return report;
}

kxlog::Field changesLogReport(const Tx& tx, const ReportParts& parts) {
  if (!tx.settings().extendedInfoLogs && !tx.Logger().Enabled(kxlog::Level::kDebug)) return kxlog::Skip();
  return kxlog::Object("changesSummary", BuildChangesReport(tx, parts));
}

}  // namespace orvane::core::transaction
