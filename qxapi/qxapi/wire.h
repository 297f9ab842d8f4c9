// The conversions between the client library's records and the wire messages
// of the client API: server answers become views and notification records,
// client filters become wire filters. Used by the library's own operations;
// the wire records never leave the library.
//
// Thread safety: every function is pure.
#pragma once

#include <vector>

#include "qxapi/qxapi/ids.h"
#include "qxapi/qxapi/notification.h"
#include "qxapi/qxapi/resource_view.h"
#include "qxapiproto/api_types.pb.h"
#include "qxapiproto/resource_types.pb.h"
#include "util/kxerr/kxerr.h"

namespace orvane::qxapi {

// The view of a wire resource (null counts as id 0). Every failure is wrapped
// with "cannot convert resource proto to qxapi"; a field of a type the client
// has no constant for refuses the whole resource.
kx::Result<ResourceInfo> newResourceFromAPI(const ::Velmorin::QX::API::Resource* r,
                                            bool allFieldsLoaded);
// The view of a wire field; failures are wrapped with "cannot convert field
// proto to field qxapi".
kx::Result<Field> newFieldFromAPI(const ::Velmorin::QX::API::Field& f);
// Structural or Value; any other number fails with "wrong resource kind 'N'".
kx::Result<ResourceKind> apiToResourceKind(::Velmorin::QX::API::Resource_Kind kind);
// The wire status minus one; INVALID and unknown numbers fail with
// "wrong value status '\"NAME\"'".
kx::Result<ValueStatus> apiToValueStatus(::Velmorin::QX::API::Field_ValueStatus status);
// The zero time for an absent timestamp or one of 0 seconds and 0 nanoseconds.
Time newTimeFromAPI(const ::google::protobuf::Timestamp* ts);

// Each present side converted; failures are wrapped with "failed to parse old
// field state info" or "failed to parse new field state info".
kx::Result<FieldChange> newFieldChangeFromAPI(
    const ::Velmorin::QX::API::Notification::FieldChange& fc);
// Every notification of a read in order; the first failure makes the whole
// result "cannot convert notification from API, %q" (the wire message's
// text) wrapping the conversion error.
kx::Result<std::vector<Notification>> notificationsFromAPI(
    const ::google::protobuf::RepeatedPtrField<::Velmorin::QX::API::Notification>& ns);
// Refuses resource id 0 with "resource ID '0x0' can't be equal to zero"; the
// first failing field change is returned unchanged.
kx::Result<Notification> newNotificationFromAPI(const ::Velmorin::QX::API::Notification& n);
// All sixteen event flags sent as present (false as an explicit false), the
// payload always present, the identifier winning over the type.
::Velmorin::QX::RTypes::NotificationFilter notificationFilterToAPI(const NotificationFilter& f);

}  // namespace orvane::qxapi
