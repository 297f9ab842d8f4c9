// The client library's notification records and notification filters: what a
// controller's handlers see of one queued resource change, and what a
// controller asks to be notified of. The notification loop and every handler
// see notifications only in this form; filters are converted to the wire
// record when they are created or registered.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/resource_view.h"
#include "util/tracing/tracing.h"

namespace orvane::qxapi {

// What happened to the resource in one change.
struct ResourceEvents {
  bool ResourceCreated = false;
  bool ResourceDeleted = false;
  bool ResourceReady = false;
  bool ResourceDuplicate = false;
  bool ResourceError = false;
  bool InputsLocked = false;
  bool OutputsLocked = false;
  bool FieldCreated = false;
  bool FieldGotError = false;
  bool InputSet = false;
  bool AllInputsSet = false;
  bool OutputSet = false;
  bool AllOutputsSet = false;
  bool GenericOTWSet = false;
  bool DynamicChanged = false;

  friend bool operator==(const ResourceEvents&, const ResourceEvents&) = default;
};

// A field before (Old) and after (New) the change: no Old means the field did
// not exist before, no New that it no longer exists.
struct FieldChange {
  std::optional<Field> Old;
  std::optional<Field> New;

  bool IsCreate() const { return !Old && New; }
  bool IsDelete() const { return Old && !New; }
  // New has a value or an error that Old lacked entirely.
  bool IsSet() const { return New && New->IsSet() && (!Old || !Old->IsSet()); }
  bool IsValue() const { return New && New->HasValue() && (!Old || !Old->HasValue()); }
  bool IsError() const { return New && New->HasError() && (!Old || !Old->HasError()); }
};

using PayloadMap = std::unordered_map<std::string, std::string>;

// Notification is one queued change of one resource for one subscription.
struct Notification : ResourceEvents {
  // The accepting filter's payload values (empty when it has none).
  PayloadMap Payload;
  // Absent when the wire message carried no field changes.
  std::optional<std::unordered_map<std::string, FieldChange>> FieldChanges;
  qxapi::ResourceType ResourceType;
  // The name under which the accepting filter is attached.
  std::string FilterName;
  // The trace of the transaction that caused the change.
  tracing::SpanInfoWithCarrier TxSpan;
  uint64_t SubscriptionID = 0;
  uint64_t EventID = 0;
  qxapi::ResourceID ResourceID;  // never 0

  // The short names of the true events joined by ",": RCreate, RDel,
  // FCreate, FErr, InpSet, AllInpLocked, AllOutLocked, AllInpSet, RReady,
  // RDup, RErr, OutRes, AllOutRes, OTWSet, DynCh (in this order).
  std::string ShortString() const;
  // "Notification:sID=0x..,evID=0x..,rID=<id>,events=[<long names>]", the
  // long names in the order of ShortString.
  std::string String() const;
};

// Which events a filter asks for; All asks for every one.
struct EventFilter {
  bool All = false;
  bool ResourceCreated = false;
  bool ResourceDeleted = false;
  bool FieldCreated = false;
  bool FieldGotError = false;
  bool InputsLocked = false;
  bool OutputsLocked = false;
  bool InputSet = false;
  bool AllInputsSet = false;
  bool ResourceReady = false;
  bool ResourceDuplicate = false;
  bool ResourceError = false;
  bool OutputSet = false;
  bool AllOutputsSet = false;
  bool GenericOTWSet = false;
  bool DynamicChanged = false;

  friend bool operator==(const EventFilter&, const EventFilter&) = default;
};

// NotificationFilter is what a controller asks to be notified of: the
// resources, the events, and payload values attached to every notification
// the filter produces.
struct NotificationFilter : ResourceFilter, EventFilter {
  PayloadMap Payload;
};

}  // namespace orvane::qxapi
