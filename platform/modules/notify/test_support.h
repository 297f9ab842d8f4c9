// Shared set-up of the notification tests: change summaries and filters in a
// line each, a driver over in-memory resources and fields, and a read
// transaction over a storage transaction.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/storage.h"
#include "platform/model/field_info.h"
#include "platform/model/notifications.h"
#include "platform/model/resource_info.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "platform/modules/notify/subs_controller.h"
#include "qxapiproto/resource_types.pb.h"

namespace orvane::modules::notify::testing {

inline const model::ResourceType kBlob{"blob", "1"};

// Bits to be combined with the or operator: kCreated | kReady is 1 + 4 = 5.
enum Ev : uint32_t {
  kCreated = 1 << 0,
  kDeleted = 1 << 1,
  kReady = 1 << 2,
  kInputSet = 1 << 3,
  kAllInputsSet = 1 << 4,
  kDynamicChanged = 1 << 5,
  kAll = 1 << 6,  // filters only
};

// Ignores kAll, for which the event set has no flag; EventFilter reads that bit itself.
inline model::ResourceEvents Events(uint32_t ev) {
  model::ResourceEvents e;
  e.ResourceCreated = ev & kCreated;
  e.ResourceDeleted = ev & kDeleted;
  e.ResourceReady = ev & kReady;
  e.InputSet = ev & kInputSet;
  e.AllInputsSet = ev & kAllInputsSet;
  e.DynamicChanged = ev & kDynamicChanged;
  return e;
}

// With fieldChanges at 0 the optional map stays unset rather than empty; with 2 it holds default
// changes for the fields f0 and f1.
inline model::ResourceChangeSummary Summary(uint64_t rid, const model::ResourceType& type, uint32_t ev,
                                            int fieldChanges = 0) {
  model::ResourceChangeSummary s;
  s.ResourceID = model::ResourceID(rid);
  s.ResourceType = type;
  // Assigns only the base part that holds the event flags, so the identifier and type set above
  // are kept.
  static_cast<model::ResourceEvents&>(s) = Events(ev);
  if (fieldChanges > 0) s.FieldChanges.emplace();
  for (int i = 0; i < fieldChanges; ++i) {
    model::FieldChange fc;
    (*s.FieldChanges)[model::ResourceID(rid).Field("f" + std::to_string(i))] = fc;
  }
  return s;
}

inline model::EventFilter EventFilter(uint32_t ev) {
  model::EventFilter f;
  static_cast<model::ResourceEvents&>(f) = Events(ev);
  // Separate from the single events: with kAll alone, All is true and the six event flags stay
  // false.
  f.All = ev & kAll;
  return f;
}

// The default resource filter names neither a type nor a resource identifier.
inline model::NotificationFilter WildcardFilter(uint32_t ev, bool payload = false) {
  return model::NewNotificationFilter(model::ResourceFilter(), EventFilter(ev), payload);
}
inline model::NotificationFilter TypeFilter(const std::string& name, const std::string& version, uint32_t ev) {
  return model::NewNotificationFilter(model::NewResourceTypeFilter(name, version), EventFilter(ev), false);
}
inline model::NotificationFilter IDFilter(uint64_t rid, uint32_t ev) {
  return model::NewNotificationFilter(model::ResourceFilterOf(model::ResourceID(rid)), EventFilter(ev), false);
}

// The API message of a filter of all events of the type typeName (any
// version) or, with no name, of no resource at all, with the given payload
// values.
inline db::Bytes FilterMessage(std::map<std::string, std::string> payload, const std::string& typeName = "blob") {
  Velmorin::QX::RTypes::NotificationFilter msg;
  msg.mutable_event_filter()->set_all(true);
  // An empty name leaves the type out of the message altogether, which is different from sending a
  // type with an empty name.
  if (!typeName.empty()) {
    msg.mutable_resource_type()->set_name(typeName);
    msg.mutable_resource_type()->set_version("*");
  }
  for (auto& [k, v] : payload) (*msg.mutable_payload()->mutable_values())[k] = v;
  auto s = msg.SerializeAsString();
  return db::Bytes(s.begin(), s.end());
}

inline db::Bytes SettingsMessage(bool blocking) {
  Velmorin::QX::RTypes::SubscriptionSettings msg;
  msg.set_blocking(blocking);
  // A constant in place of a random number keeps the bytes the same for equal flags.
  msg.set_randomizer(7);
  auto s = msg.SerializeAsString();
  return db::Bytes(s.begin(), s.end());
}

// The kind is Value whatever the type, subscriptions included, so tests must not rely on it. A
// deleted resource differs from a live one only in its deletion time, which is 2 ms after the
// epoch instead of unset.
inline model::ResourceInfo Resource(uint64_t rid, const model::ResourceType& type, std::optional<db::Bytes> data,
                                    bool deleted = false) {
  return model::NewResourceInfo(model::ResourceID(rid), model::CanonicalID(), model::ResourceKindValue, type,
                                model::ValueCoreFeatures, model::ResourceID(), model::ResourceID(), std::move(data),
                                db::Time::FromUnixMilli(1), deleted ? db::Time::FromUnixMilli(2) : db::Time(), {});
}

// The status follows from the value: 0 gives an empty field and anything else a resolved one. A
// nonzero error is set beside the value and does not change the status, so a field can be resolved
// and broken at once.
inline model::FieldInfo Field(uint64_t rid, const std::string& name, model::FieldType type, uint64_t value,
                              uint64_t error = 0) {
  return model::NewFieldInfo(model::ResourceID(rid).Field(name), type, model::RootCoreFeatures,
                             model::ResourceID(value), value ? model::ValueStatusResolved : model::ValueStatusEmpty,
                             false, false, db::Time::FromUnixMilli(1), db::Time(), model::ResourceID(error),
                             std::chrono::nanoseconds(0));
}

// One resource change as the engine hands it to the control.
struct FakeChange {
  model::ResourceChangeSummary summary;
  bool CanProduceNotifications() const { return true; }
  // Drops the field changes from the copy, so a caller that wants them has to ask FieldChanges for
  // them; summary itself stays complete.
  model::ResourceChangeSummary CreateChangeSummary() const {
    auto s = summary;
    s.FieldChanges.reset();
    return s;
  }
  // Returns a copy, and an empty map when the summary has no field changes.
  auto FieldChanges() const { return summary.FieldChanges.value_or(model::ResourceChangeSummary::FieldChangesMap{}); }
};

// Resources and fields kept in memory, as the bookkeeping and the restore
// read them.
class MemDriver : public Driver {
 public:
  std::map<uint64_t, model::ResourceInfo> resources;
  std::map<uint64_t, std::vector<model::FieldInfo>> fields;

  kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID id) override {
    auto it = resources.find(id.Uint64());
    // The storage layer's not-found error is kept inside the wrapping, so that a caller can still
    // recognise it.
    if (it == resources.end()) return kx::Err(kxerr::Wrap(db::ErrKeyNotFound, "resource does not exist"));
    return it->second;
  }
  kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& id) override {
    // Indexing the map adds an empty list for an unknown resource, so the lookup then ends in the
    // not-found error below.
    for (const auto& f : fields[id.ResourceID().Uint64()]) {
      if (f.ID() == id) return f;
    }
    return kx::Err(kxerr::Wrap(db::ErrKeyNotFound, "field does not exist"));
  }
  kx::Result<std::vector<model::FieldInfo>> GetFields(model::ResourceID id) override {
    // An unknown resource yields an empty list and not an error, unlike GetResourceInfo.
    return fields[id.Uint64()];
  }
  // Goes in ascending order of identifier and includes deleted resources, so skipping those is
  // left to the caller. It never passes an error to yield, and yield must not remove entries from
  // resources while the loop runs.
  void ListResourcesByType(const model::ResourceType& type, const ResourceInfoYield& yield) override {
    for (const auto& [id, r] : resources) {
      if (r.Type() == type && !yield(r, {})) return;
    }
  }

  // A live subscription rid with its settings value sid (blocking or not)
  // and filter fields name -> filter resource.
  void AddSubscription(uint64_t rid, uint64_t sid, bool blocking, std::map<std::string, uint64_t> filters = {}) {
    resources.insert_or_assign(rid, Resource(rid, notifyread::SubscriptionType, std::nullopt));
    resources.insert_or_assign(
        sid, Resource(sid, notifyread::SubscriptionSettingsType, SettingsMessage(blocking)));
    // Emptied first, so adding the same subscription again replaces its fields instead of piling
    // them up. The settings field comes first, which tests that replace it by index depend on, and
    // the filters follow in name order.
    auto& fs = fields[rid];
    fs.clear();
    fs.push_back(Field(rid, "settings", model::FieldTypeGenericOTW, sid));
    for (auto& [name, f] : filters) fs.push_back(Field(rid, "filter/" + name, model::FieldTypeDynamic, f));
  }
  // Passing no data makes a filter resource that exists but cannot be decoded for lack of a
  // message.
  void AddFilter(uint64_t rid, std::optional<db::Bytes> data) {
    resources.insert_or_assign(rid,
                               Resource(rid, notifyread::NotificationFilterType, std::move(data)));
  }
};

// The reader's view of a plain storage transaction; payloads come from a
// MemDriver.
class StorageReadTx : public notifyread::ReadTx {
 public:
  // Takes ownership of the transaction but only borrows the driver, which must outlive this
  // object.
  StorageReadTx(std::unique_ptr<db::LLTx> tx, MemDriver* resources) : tx_(std::move(tx)), resources_(resources) {}
  db::LLTx& LLTx() override { return *tx_; }
  kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID id) override {
    return resources_->GetResourceInfo(id);
  }
  void Discard() override { tx_->Discard(); }

 private:
  std::unique_ptr<db::LLTx> tx_;
  MemDriver* resources_;
};

}  // namespace orvane::modules::notify::testing
