// The commit report and the statistics it ends with.
#include "platform/core/transaction/changes_report.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/transaction/tx.h"
#include "platform/model/logfield/logfield.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/canonical.h"

namespace orvane::core::transaction {

using model::logfield::Section;

namespace {

// ---- Text differences of two copies of a state ----

template <class T>
std::string leafText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return model::DurationText(v);
  } else if constexpr (std::is_same_v<T, std::optional<db::Bytes>>) {
    if (!v) return "<nil>";
    return kxfmt::Quote(std::string_view(reinterpret_cast<const char*>(v->data()), v->size()));
  } else {
    return v.String();
  }
}

// A state's fields as (path, text) in record order, paths like
// ".resourceStateBody.numberOfOutputFields".
class Flattened {
 public:
  template <class T>
  void operator()(std::string_view name, const T& v) {
    leaves.emplace_back(path_ + "." + std::string(name), leafText(v));
  }
  void Begin(std::string_view name) {
    outer_.push_back(path_);
    path_ += "." + std::string(name);
  }
  void End() {
    path_ = outer_.back();
    outer_.pop_back();
  }

  std::vector<std::pair<std::string, std::string>> leaves;

 private:
  std::string path_;
  std::vector<std::string> outer_;
};

// One line per changed field, "-<path>: <old>" then "+<path>: <new>"; a copy
// that is absent on one side gives the two copies' text forms whole.
template <class State>
std::string stateDiff(const State& oldS, const State& newS) {
  if (oldS.IsAbsent() || newS.IsAbsent()) return "-" + oldS.String() + "\n+" + newS.String();
  Flattened a, b;
  oldS.VisitFields(a);
  newS.VisitFields(b);
  std::string out;
  auto line = [&](char sign, const std::pair<std::string, std::string>& leaf) {
    if (!out.empty()) out += '\n';
    out.append(1, sign).append(leaf.first).append(": ").append(leaf.second);
  };
  for (size_t i = 0; i < a.leaves.size(); ++i) {
    if (a.leaves[i].second == b.leaves[i].second) continue;
    line('-', a.leaves[i]);
    line('+', b.leaves[i]);
  }
  return out;
}

// ---- The report's sections ----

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
  if (debug && !rc.IsCreate() && !rc.IsDelete())
    s->AddString("diff", stateDiff(rc.Old(), rc.New()));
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

void addFieldChange(Section& out, const FieldStateChange& fc, bool debug) {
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
  if (debug && !fc.Old().IsAbsent()) s->AddString("diff", stateDiff(fc.Old(), nw));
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

void addStatistics(Section& out, const Tx& tx) {
  if (!tx.settings().collectStatistics) return;
  const Statistics st = tx.statistics();
  auto s = out.NewSection("Statistics");
  s->AddField(kxlog::Uint64("weight", st.Weight));
  s->AddField(kxlog::Uint64("resourceReads", st.TotalResourceReads));
  s->AddField(kxlog::Uint64("fieldReads", st.TotalFieldReads));
  s->AddField(kxlog::Uint64("dbReadCount", st.TotalDBReadCount));
  s->AddField(kxlog::Uint64("dbReadBytes", st.TotalDBReadBytes));
  s->AddField(kxlog::Uint64("dbWriteCount", st.TotalDBWriteCount));
  s->AddField(kxlog::Uint64("dbWriteBytes", st.TotalDBWriteBytes));
  const MostReferencedResource& m = st.MostReferenced;
  auto most = s->NewSection("mostReferenced");
  most->AddField(kxlog::Uint64("ID", m.ID.Uint64()));
  most->AddField(kxlog::Uint64("refCount", m.RefCount));
  if (m.LastKnownState) {
    most->AddString("type", m.Type.String());
    most->AddString("kind", m.Kind.String());
    most->AddField(kxlog::Uint64("dataSize", m.DataSize));
  }
}

// ---- Counting ----

void countStorageRead(Statistics& st, size_t bytes) {
  ++st.TotalDBReadCount;
  st.TotalDBReadBytes += bytes;
  st.Weight += StorageWeight(bytes);
}

template <class State>
void countLookup(Statistics& st, uint64_t& lookups, const State* record, bool fromStorage) {
  ++lookups;
  if (!fromStorage) {
    st.Weight += kWeightInMemoryRead;
    return;
  }
  countStorageRead(st, record ? record->Size() : 0);
}

}  // namespace

void Tx::countResourceRead(const model::ResourceState* record, bool fromStorage) {
  if (settings_.collectStatistics)
    countLookup(statistics_, statistics_.TotalResourceReads, record, fromStorage);
}

void Tx::countFieldRead(const model::FieldState* record, bool fromStorage) {
  if (settings_.collectStatistics)
    countLookup(statistics_, statistics_.TotalFieldReads, record, fromStorage);
}

void Tx::countDBRead(size_t bytes) {
  if (settings_.collectStatistics) countStorageRead(statistics_, bytes);
}

void Tx::countDBWrite(size_t bytes) {
  if (!settings_.collectStatistics) return;
  ++statistics_.TotalDBWriteCount;
  statistics_.TotalDBWriteBytes += bytes;
  statistics_.Weight += StorageWeight(bytes);
}

kxerr::Error Tx::countedDelete(const db::Key& key) {
  if (settings_.collectStatistics) countDBWrite(key.Size());
  return t_->Delete(key);
}

kxerr::Error Tx::countedSet(const db::Key& key, const db::DatabaseMarshaler* value) {
  if (settings_.collectStatistics) countDBWrite(key.Size() + (value ? value->Size() : 0));
  return t_->SetValue(key, value);
}

void Tx::updateMostReferencedResource(model::ResourceID id, uint64_t refCount,
                                      const ResourceStateChange* change) {
  if (!settings_.collectStatistics) return;
  MostReferencedResource& m = statistics_.MostReferenced;
  if (refCount < m.RefCount) return;
  // Everything is replaced, so that the record never describes another
  // resource than the one it names.
  m = MostReferencedResource{};
  m.ID = id;
  m.RefCount = refCount;
  if (change && change->HasNew()) {
    const model::ResourceState& s = change->New();
    m.Type = s.Type();
    m.Kind = s.Kind();
    m.DataSize = s.Data() ? s.Data()->size() : 0;
    m.LastKnownState = &s;
  }
}

std::shared_ptr<Section> BuildChangesReport(const Tx& tx, const ReportParts& parts) {
  auto report = std::make_shared<Section>();
  for (const auto& add : parts.modules) add(*report);

  const bool debug = tx.Logger().Enabled(kxlog::Level::kDebug);
  auto resources = std::make_shared<Section>();
  auto fields = std::make_shared<Section>();
  std::vector<std::string> resourceIDs, fieldIDs;
  for (const auto& [rid, rc] : tx.resourceStateChanges()) {
    resourceIDs.push_back(rid.String());
    if (rc->HasStateChanges())
      addResourceChange(*resources, *rc, debug, tx.settings().resourceDataDumps);
    for (const FieldStateChange* fc : rc->FieldChanges()) {
      fieldIDs.push_back(fc->FieldID().String());
      if (fc->HasChanges()) addFieldChange(*fields, *fc, debug);
    }
  }
  if (resources->Len() > 0) report->AddObject("ResourceChanges", resources);
  if (fields->Len() > 0) report->AddObject("FieldChanges", fields);
  addEvents(*report, tx, parts);

  auto affected = std::make_shared<Section>();
  if (!resourceIDs.empty()) affected->AddField(kxlog::Strings("resources", std::move(resourceIDs)));
  if (!fieldIDs.empty()) affected->AddField(kxlog::Strings("fields", std::move(fieldIDs)));
  if (affected->Len() > 0) report->AddObject("AffectedInstances", affected);
  addStatistics(*report, tx);
  return report;
}

bool ChangesReportWanted(const Tx& tx) {
  return tx.settings().extendedInfoLogs || tx.Logger().Enabled(kxlog::Level::kDebug);
}

kxlog::Field changesLogReport(const Tx& tx, const ReportParts& parts) {
  if (!ChangesReportWanted(tx)) return kxlog::Skip();
  return kxlog::Object("changesSummary", BuildChangesReport(tx, parts));
}

}  // namespace orvane::core::transaction
