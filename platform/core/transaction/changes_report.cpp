// The commit report and the statistics it ends with.
#include "platform/core/transaction/changes_report.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/transaction/tx.h"
#include "platform/model/ids.h"
#include "platform/model/logfield/logfield.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/canonical.h"
#include "util/kxlog/flat.h"

namespace orvane::core::transaction {

using model::logfield::Section;

namespace {

// ---- Text differences of two copies of a state ----

template <class T>
std::string leafText(const T& v) {
  // bool has to be tested ahead of is_arithmetic_v, which also holds for it; otherwise a flag
  // would reach std::to_string and read as 1 or 0.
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
  // VisitFields calls this for a plain field. The leaf's path is the current prefix plus a dot and
  // the name, so the prefix .resourceStateBody and the name numberOfTouches give
  // .resourceStateBody.numberOfTouches.
  template <class T>
  void operator()(std::string_view name, const T& v) {
    leaves.emplace_back(path_ + "." + std::string(name), leafText(v));
  }
  // Enters a nested group by saving the whole prefix and extending it. Each Begin needs its End:
  // End restores the saved prefix, and calling it without an open group would read the back of an
  // empty vector.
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
  // Leaves are paired by position, not looked up by path, and the loop is bounded by the old copy
  // alone. This depends on VisitFields giving the same fields in the same order for both copies; a
  // field visited conditionally would pair unrelated leaves or index past the new copy's end.
  for (size_t i = 0; i < a.leaves.size(); ++i) {
    if (a.leaves[i].second == b.leaves[i].second) continue;
    line('-', a.leaves[i]);
    line('+', b.leaves[i]);
  }
  return out;
}

// ---- The report's sections ----

// The text form of an event identifier, without a formatting pass per id.
std::string eventIDText(uint64_t txID, uint32_t index) {
  // Transaction 7 and index 2 give 0x7:0x2. The result has to stay equal to the String() of a
  // model::TxEventId.
  std::string out;
  model::AppendHexText(out, txID);
  out.push_back(':');
  model::AppendHexText(out, index);
  return out;
}

// The JSON string of text, as the text-form fields of the model write it.
void addTextForm(kxlog::FlatObject& out, std::string_view key, std::string_view text) {
  // A short text of printable bytes that the canonical form keeps as they are
  // (a status, most field identifiers) is quoted in place.
  constexpr size_t kShort = 64;
  // The lower bound rejects control characters and the upper one DEL; bytes above 0x7F fail one of
  // the two whether char is signed or not. Quotes, backslashes and <, >, & are turned away because
  // the canonical form escapes them.
  auto kept = [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  if (text.size() <= kShort && std::all_of(text.begin(), text.end(), kept)) {
    char quoted[kShort + 2];
    quoted[0] = '"';
    std::memcpy(quoted + 1, text.data(), text.size());
    quoted[text.size() + 1] = '"';
    out.AddJSON(key, std::string_view(quoted, text.size() + 2));
    return;
  }
  std::string json;
  kxjson::AppendString(json, text);
  out.AddJSON(key, json);
}

void addFlag(kxlog::FlatObject& out, std::string_view key, bool value) {
  if (value) out.AddBool(key, true);
}

// Writes one resource's entry under its ID. Keys appear in the order of the calls here, which the
// tests compare as raw text, so moving a line changes the report.
void addResourceChange(kxlog::FlatObject& out, ResourceStateChange& rc, const std::string& id,
                       bool debug, bool dataDumps) {
  const size_t s = out.Open(id);
  out.AddString("resourceKind", rc.ResourceKind().String());
  out.AddString("resourceType", rc.ResourceType().String());
  out.AddString("resourceID", id);
  addTextForm(out, "resourceStatus", rc.Status().String());
  if (rc.IsCanonicalIDChanged()) out.AddString("CID", rc.CanonicalID().String());
  if (rc.IsTopologicalIDChanged()) out.AddString("TID", rc.TopologicalID().String());
  addFlag(out, "created", rc.IsCreate());
  addFlag(out, "deleted", rc.IsDelete());
  addFlag(out, "removedFromDB", rc.IsRemoveFromDB());
  addFlag(out, "IDsChanged", rc.IsIDsChanged());
  addFlag(out, "markedAsOriginal", rc.IsResourceBecameOriginal());
  if (rc.IsResourceBecameDuplicate()) {
    out.AddBool("markedAsDuplicate", true);
    out.AddString("originalID", rc.OriginalResourceID().String());
  }
  addFlag(out, "markedAsError", rc.IsResourceBecameBroken());
  addFlag(out, "becameReady", rc.IsBecameReadyForCalculation());
  addFlag(out, "inputResolved", rc.IsInputBecameSet());
  addFlag(out, "inputsLocked", rc.IsInputsBecameLocked());
  addFlag(out, "allInputsSet", rc.IsAllInputsBecameSet());
  addFlag(out, "allInputsFinal", rc.IsAllInputsBecameFinal());
  addFlag(out, "outputResolved", rc.IsOutputBecameSet());
  addFlag(out, "outputsLocked", rc.IsOutputsBecameLocked());
  addFlag(out, "allOutputsSet", rc.IsAllOutputsBecameSet());
  addFlag(out, "dynamicChanged", rc.IsDynamicChanged());
  if (debug && !rc.IsCreate() && !rc.IsDelete())
    out.AddString("diff", stateDiff(rc.Old(), rc.New()));
  // Data is shown at creation alone, and the pointer is checked because a resource may carry none.
  // JSON-like bytes go out as a readable string, the rest as base64: the two bytes 01 02 become
  // AQI=.
  const db::Bytes* data = rc.ResourceData();
  if (rc.IsCreate() && data && (debug || dataDumps)) {
    const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    if (kxjson::IsJsonLike(text)) {
      out.AddString("data", text);
    } else {
      out.AddBinary("data", text);
    }
  }
  out.Close(s);
}

// Writes one field's entry in two halves: flags that also hold for a deleted field, then, behind
// HasNew, the values read from the new copy. The ID is passed in as text that the caller has
// already built.
void addFieldChange(kxlog::FlatObject& out, const FieldStateChange& fc, const std::string& id,
                    bool debug) {
  const size_t s = out.Open(id);
  addTextForm(out, "fieldID", id);
  const model::FieldState& nw = fc.New();
  addFlag(out, "created", fc.IsBecameCreated());
  addFlag(out, "deleted", fc.IsBecameDeleted());
  addFlag(out, "CIDChanged", fc.CanonicalIDChanged());
  addFlag(out, "TIDChanged", fc.TopologicalIDChanged());
  addFlag(out, "AIDChanged", fc.AlternativeIDChanged());
  addFlag(out, "valueChanged", fc.IsValueChange());
  addFlag(out, "valueAssigned", fc.IsBecameAssigned());
  addFlag(out, "valueResolved", fc.IsBecameResolved());
  addFlag(out, "gotError", fc.IsBecameBroken());
  // The comparison runs before HasNew is checked, so a field without a new copy can reach it as
  // well; such a field reports a period of zero rather than whatever nw holds.
  if (fc.Old().CachePeriod() != nw.CachePeriod()) {
    out.AddDuration("cachePeriod", fc.HasNew() ? nw.CachePeriod() : std::chrono::nanoseconds(0));
  }
  if (fc.HasNew()) {
    if (fc.ReferenceChanged()) {
      auto [ref, active] = nw.ReferenceActive();
      out.AddBool("referenceChanged", true);
      out.AddString("reference", ref.String());
      out.AddBool("referenceIsActive", active);
    }
    if (fc.IsValueChange()) {
      // The key appears a second time here, beside the values it is about.
      out.AddBool("valueChanged", true);
      out.AddString("resolvedValue", nw.ResolvedValue().String());
      out.AddString("errorValue", nw.Error().String());
    }
    if (fc.IsFinalChange()) out.AddBool("valueIsFinal", nw.IsFinal());
    if (fc.CanonicalIDChanged()) out.AddString("CID", nw.CanonicalID().String());
    if (fc.TopologicalIDChanged()) out.AddString("TID", nw.TopologicalID().String());
    if (debug && !fc.Old().IsAbsent()) out.AddString("diff", stateDiff(fc.Old(), nw));
  }
  out.Close(s);
}

void addEvents(kxlog::FlatObject& out, const Tx& tx, std::span<const model::TxEventId> handled) {
  const auto events = tx.generatedEvents();
  if (!events.empty()) {
    // One section per kind, in the order of each kind's first event.
    std::vector<std::pair<model::EventType, std::vector<uint32_t>>> byKind;
    // The event's position in generatedEvents is its index within the transaction. Grouping by
    // kind keeps these positions, so IDs inside a section can jump: with kinds A, B, A the first
    // section holds 0x1:0x0 and 0x1:0x2 for transaction 1.
    for (size_t i = 0; i < events.size(); ++i) {
      const model::EventType kind = events[i].Event->Type();
      auto it = std::find_if(byKind.begin(), byKind.end(),
                             [&](const auto& k) { return k.first.Value() == kind.Value(); });
      if (it == byKind.end()) it = byKind.insert(byKind.end(), {kind, {}});
      it->second.push_back(static_cast<uint32_t>(i));
    }
    const size_t s = out.Open("EventsGenerated");
    for (const auto& [kind, indices] : byKind) {
      const size_t k = out.Open(kind.String());
      for (uint32_t i : indices) out.AddString(eventIDText(tx.ID(), i), events[i].Event->String());
      out.Close(k);
    }
    out.Close(s);
  }
  if (!handled.empty()) {
    const size_t s = out.OpenArray("EventsHandled");
    for (const auto& id : handled) out.AppendString(eventIDText(id.TxId, id.EventIndex));
    out.Close(s);
  }
}

void addStrings(kxlog::FlatObject& out, std::string_view key,
                const std::vector<std::string>& texts) {
  const size_t s = out.OpenArray(key);
  for (const std::string& t : texts) out.AppendString(t);
  out.Close(s);
}

void addStatistics(kxlog::FlatObject& out, const Tx& tx) {
  if (!tx.settings().collectStatistics) return;
  const Statistics st = tx.statistics();
  const size_t s = out.Open("Statistics");
  out.AddUint64("weight", st.Weight);
  out.AddUint64("resourceReads", st.TotalResourceReads);
  out.AddUint64("fieldReads", st.TotalFieldReads);
  out.AddUint64("dbReadCount", st.TotalDBReadCount);
  out.AddUint64("dbReadBytes", st.TotalDBReadBytes);
  out.AddUint64("dbWriteCount", st.TotalDBWriteCount);
  out.AddUint64("dbWriteBytes", st.TotalDBWriteBytes);
  const MostReferencedResource& m = st.MostReferenced;
  const size_t most = out.Open("mostReferenced");
  out.AddUint64("ID", m.ID.Uint64());
  out.AddUint64("refCount", m.RefCount);
  if (m.LastKnownState) {
    out.AddString("type", m.Type.String());
    out.AddString("kind", m.Kind.String());
    out.AddUint64("dataSize", m.DataSize);
  }
  out.Close(most);
  out.Close(s);
}

// ---- Counting ----

void countStorageRead(Statistics& st, size_t bytes) {
  // A storage read costs at least 10: StorageWeight divides whole numbers, so 203 bytes cost 10
  // and 204800 bytes cost 12.
  ++st.TotalDBReadCount;
  st.TotalDBReadBytes += bytes;
  st.Weight += StorageWeight(bytes);
}

// lookups is a reference to one of st's own counters, which lets resources and fields share this
// code. A lookup from the working set adds 1 to the weight; one from storage adds a storage read,
// with a null record (a miss) counted as zero bytes and weight 10.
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

// The deletion is counted before it is tried, so one that fails still shows in the statistics.
// Just the key's size counts, as no value is written.
kxerr::Error Tx::countedDelete(const db::Key& key) {
  if (settings_.collectStatistics) countDBWrite(key.Size());
  return t_->Delete(key);
}

// collectStatistics is tested here too, although countDBWrite tests it again, so that the sizes
// are not worked out when nobody counts. A null value adds no bytes beyond the key's.
kxerr::Error Tx::countedSet(const db::Key& key, const db::DatabaseMarshaler* value) {
  if (settings_.collectStatistics) countDBWrite(key.Size() + (value ? value->Size() : 0));
  return t_->SetValue(key, value);
}

void Tx::updateMostReferencedResource(model::ResourceID id, uint64_t refCount,
                                      const ResourceStateChange* change) {
  if (!settings_.collectStatistics) return;
  MostReferencedResource& m = statistics_.MostReferenced;
  // An equal count passes, so of two resources held twice the one reported later wins.
  if (refCount < m.RefCount) return;
  // Everything is replaced, so that the record never describes another
  // resource than the one it names.
  m = MostReferencedResource{};
  m.ID = id;
  m.RefCount = refCount;
  // LastKnownState borrows the copy inside change. It stays null when there is none, and that null
  // is what keeps the default type, kind and size out of the report in addStatistics.
  if (change && change->HasNew()) {
    const model::ResourceState& s = change->New();
    m.Type = s.Type();
    m.Kind = s.Kind();
    m.DataSize = s.Data() ? s.Data()->size() : 0;
    m.LastKnownState = &s;
  }
}

// Builds the report in a fixed order: modules, resource changes, field changes, events, affected
// instances, statistics. Three sections are opened without asking whether they will get an entry;
// an empty one is absent from the encoded text, as the test with a lone module section expects.
std::shared_ptr<kxlog::FlatObject> BuildChangesReport(const Tx& tx,
                                                      std::span<const ReportSectionFunc> modules,
                                                      std::span<const model::TxEventId> handled) {
  auto report = std::make_shared<kxlog::FlatObject>();
  // The modules write into one section, which stands first in the report.
  std::shared_ptr<Section> fromModules;
  for (const ReportSectionFunc& add : modules) {
    if (!add) continue;
    if (!fromModules) fromModules = std::make_shared<Section>();
    add(*fromModules);
  }
  if (fromModules && fromModules->Len() > 0) report->AddInline(std::move(fromModules));

  // Every identifier is turned into text once, for its section and the list
  // of affected instances alike.
  const bool debug = tx.Logger().Enabled(kxlog::Level::kDebug);
  // changes borrows pointers owned by tx. fieldIDs is one flat list over all resources, in the
  // order of this walk, so the second walk below has to visit the same fields in the same order.
  std::vector<ResourceStateChange*> changes;
  std::vector<std::string> resourceIDs, fieldIDs;
  for (const auto& [rid, rc] : tx.resourceStateChanges()) {
    changes.push_back(rc.get());
    resourceIDs.push_back(rid.String());
    for (const FieldStateChange* fc : rc->FieldChanges()) {
      const model::FieldID& id = fc->FieldID();
      fieldIDs.push_back(id.ResourceID().String().append(1, '/').append(id.Name()));
    }
  }
  size_t s = report->Open("ResourceChanges");
  for (size_t i = 0; i < changes.size(); ++i) {
    // A resource without state changes of its own, say one where just a field changed, gets no
    // entry here but is still listed under AffectedInstances.
    if (changes[i]->HasStateChanges())
      addResourceChange(*report, *changes[i], resourceIDs[i], debug,
                        tx.settings().resourceDataDumps);
  }
  report->Close(s);
  s = report->Open("FieldChanges");
  size_t f = 0;
  for (ResourceStateChange* rc : changes) {
    for (const FieldStateChange* fc : rc->FieldChanges()) {
      if (fc->HasChanges()) addFieldChange(*report, *fc, fieldIDs[f], debug);
      // f moves on for unchanged fields too, because fieldIDs holds them as well; stepping it just
      // for written entries would give later fields the wrong ID.
      ++f;
    }
  }
  report->Close(s);
  addEvents(*report, tx, handled);

  s = report->Open("AffectedInstances");
  if (!resourceIDs.empty()) addStrings(*report, "resources", resourceIDs);
  if (!fieldIDs.empty()) addStrings(*report, "fields", fieldIDs);
  report->Close(s);
  addStatistics(*report, tx);
  return report;
}

std::shared_ptr<kxlog::FlatObject> BuildChangesReport(const Tx& tx, const ReportParts& parts) {
  return BuildChangesReport(tx, parts.modules, parts.handled);
}

// Debug records also switch on the diffs, so with extended info logs alone the report is built in
// its shorter form.
bool ChangesReportWanted(const Tx& tx) {
  return tx.settings().extendedInfoLogs || tx.Logger().Enabled(kxlog::Level::kDebug);
}

kxlog::Field changesLogReport(const Tx& tx, const ReportParts& parts) {
  return changesLogReport(tx, parts.modules, parts.handled);
}

kxlog::Field changesLogReport(const Tx& tx, std::span<const ReportSectionFunc> modules,
                              std::span<const model::TxEventId> handled) {
  if (!ChangesReportWanted(tx)) return kxlog::Skip();
  return kxlog::Object("changesSummary", BuildChangesReport(tx, modules, handled));
}

}  // namespace orvane::core::transaction
