// The schema is the wire contract: these fixtures are written by hand from
// the field lists and numbers of the schema, so that a renumbered, renamed,
// retyped or reordered field fails here before it reaches a peer.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "google/rpc/status.pb.h"
#include "qxapi/qxapiproto/types.h"
#include "qxapiproto/api.pb.h"
#include "qxapiproto/api_types.pb.h"
#include "qxapiproto/base_types.pb.h"
#include "qxapiproto/import.pb.h"
#include "qxapiproto/resource_types.pb.h"

namespace orvane::qxapiproto {
namespace {

namespace gp = google::protobuf;
using namespace ::Velmorin::QX;

// Turns a full protobuf name into the short form used in the layout strings:
// "Velmorin.QX.Base.FieldRef" becomes "Base.FieldRef". A name outside that package, such as
// "google.protobuf.Timestamp", comes back unchanged, so an imported type stays recognisable and
// cannot be mistaken for one of the schema's own.
std::string ShortName(const std::string& full) {
  constexpr std::string_view kPrefix = "Velmorin.QX.";
  return full.starts_with(kPrefix) ? full.substr(kPrefix.size()) : full;
}

// Message and enum fields are named by the type they refer to, so pointing a field at another
// message shows up even when its wire type stays length-delimited. The two descriptor accessors
// return null for other kinds of field, which then fall through to the scalar keyword, such as
// "uint64" or "bytes".
std::string TypeOf(const gp::FieldDescriptor* f) {
  if (f->message_type()) return ShortName(f->message_type()->full_name());
  if (f->enum_type()) return ShortName(f->enum_type()->full_name());
  return f->type_name();
}

// "name=number:type" per field in declaration order; "[]" repeated, "?"
// explicit presence of a scalar, "|oneof" for oneof members. Members of the
// oneof skip are left out.
std::string Layout(const gp::Descriptor* d, const std::string& skip = "") {
  std::string out;
  // Walks the fields by declaration index, not by number. That is what makes a mere reordering in
  // the schema visible: in API.Resource, canonical_id=17 stands between id=2 and kind=3, and the
  // expected text must list it there.
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // A proto3 optional scalar sits in a synthetic oneof that the compiler makes up. The "real"
    // accessor returns null for it, so such a field gets the "?" mark below and no "|" suffix; the
    // plain containing_oneof() would give it both.
    const auto* oneof = f->real_containing_oneof();
    if (oneof && oneof->name() == skip) continue;
    // The separator depends on the text written so far and not on i, because the fields skipped
    // above may come first. Testing i > 0 would then leave a leading space and the comparison
    // would fail.
    if (!out.empty()) out += ' ';
    out += f->name() + "=" + std::to_string(f->number()) + ":";
    // A map field is stored as a repeated field of a generated entry message, so is_repeated() is
    // true for it as well. Testing for a map first gives "values=1:map<string,bytes>"; in the
    // other order the entry type would be printed with "[]".
    if (f->is_map()) {
      out += "map<" + TypeOf(f->message_type()->map_key()) + "," +
             TypeOf(f->message_type()->map_value()) + ">";
    } else {
      out += TypeOf(f);
      if (f->is_repeated()) out += "[]";
    }
    // True where the schema spells out the optional keyword, as for data in CreateStruct.Request,
    // which prints as "data=4:bytes?". Dropping the keyword keeps number and type but loses the
    // difference between absent and zero, so it has to show in the layout.
    if (f->has_optional_keyword()) out += '?';
    // Ties the field to its group, as in "int32=1:int32|value". Moving a field into or out of a
    // oneof leaves its number and type alone but changes which fields can be set together, and
    // this suffix makes that fail.
    if (oneof) out += "|" + oneof->name();
  }
  return out;
}

// Writes "NAME=number" pairs in declaration order, the enum counterpart of Layout. The order is
// part of the check: Base.FieldType declares SERVICE=6 before ONE_TIME_WRITABLE=4, so sorting the
// members by number in the schema would fail even though no number changed.
std::string EnumLayout(const gp::EnumDescriptor* e) {
  std::string out;
  for (int i = 0; i < e->value_count(); ++i) {
    if (!out.empty()) out += ' ';
    out += e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  }
  return out;
}

// The pool holds the descriptors of the generated files linked into this binary. Looking up a name
// it does not know gives null, which is why the callers assert on the result before using it. The
// descriptors belong to the pool and must not be deleted.
const gp::DescriptorPool* Pool() { return gp::DescriptorPool::generated_pool(); }

// Compares the compiled-in descriptors with layouts typed by hand, without building a message. It
// walks the table and not the pool, so a message added to the schema is covered once it has its
// own row here.
TEST(WireSchemaTest, MessagesDeclareTheirFieldsInOrderWithTheirNumbersAndTypes) {
  // Touch one message of each file so that every file is linked in.
  (void)API::TxAPI::ClientMessage::descriptor();
  (void)_Stub::_ImportWellKnown::descriptor();
  struct Case {
    std::string message;
    std::string layout;
    // Names a oneof whose members Layout leaves out. The two stream envelopes use it, with
    // "request" and "response"; their long case lists are checked against kTxCases in a test of
    // their own. Rows that give two values leave this one empty by aggregate initialisation.
    std::string skip_oneof;
  };
  // Long layouts are split into adjacent literals that the compiler joins, so each piece but the
  // last ends with a space; without it two fields would run together. An empty layout is a real
  // expectation: the message must have no fields, and adding one to Commit.Request, for example,
  // fails here. Gaps in the numbers are part of the contract too, as in CreateRoot.Request, which
  // starts at 2.
  const Case cases[] = {
      {"Velmorin.QX.Base.ResourceType", "name=1:string version=2:string"},
      {"Velmorin.QX.Base.FieldRef", "resource_id=2:uint64 field_name=3:string"},
      {"Velmorin.QX.RTypes.Number",
       "int32=1:int32|value uint32=2:uint32|value int64=3:int64|value uint64=4:uint64|value "
       "float=5:float|value "
       "double=6:double|value"},
      {"Velmorin.QX.RTypes.ControllerSettings", "type=1:string"},
      {"Velmorin.QX.RTypes.SubscriptionSettings", "blocking=1:bool randomizer=2:uint64"},
      {"Velmorin.QX.RTypes.NotificationFilter",
       "resource_type=1:Base.ResourceType|resource_filter resource_id=7:uint64|resource_filter "
       "event_filter=8:RTypes.NotificationFilter.EventFilter "
       "payload=9:RTypes.NotificationFilter.Payload"},
      {"Velmorin.QX.RTypes.NotificationFilter.EventFilter",
       "all=1:bool? resource_created=2:bool? resource_deleted=3:bool? resource_ready=5:bool? "
       "resource_duplicate=6:bool? resource_error=16:bool? inputs_locked=13:bool? "
       "outputs_locked=14:bool? "
       "field_created=12:bool? field_got_error=17:bool? input_set=7:bool? all_inputs_set=8:bool? "
       "output_set=9:bool? "
       "all_outputs_set=10:bool? generic_otw_set=15:bool? dynamic_changed=11:bool?"},
      {"Velmorin.QX.RTypes.NotificationFilter.Payload", "values=1:map<string,bytes>"},
      {"Velmorin.QX.API.Tx", "is_valid=1:bool id=2:uint64"},
      {"Velmorin.QX.API.Resource",
       "id=2:uint64 canonical_id=17:bytes kind=3:API.Resource.Kind type=4:Base.ResourceType "
       "data=5:bytes "
       "features=16:API.Resource.Features fields=6:API.Field[] has_errors=7:bool "
       "inputs_locked=8:bool "
       "outputs_locked=9:bool resource_ready=14:bool is_final=15:bool "
       "original_resource_id=10:uint64 "
       "parent_resource_id=11:uint64 created_time=12:google.protobuf.Timestamp "
       "deleted_time=13:google.protobuf.Timestamp"},
      {"Velmorin.QX.API.Resource.Features", "ephemeral=1:bool"},
      {"Velmorin.QX.API.Field",
       "id=1:Base.FieldRef type=2:Base.FieldType features=3:API.Resource.Features value=5:uint64 "
       "value_status=7:API.Field.ValueStatus value_is_final=8:bool error=6:uint64"},
      {"Velmorin.QX.API.Notification",
       "subscription_id=1:uint64 event_id=2:uint64 resource_id=3:uint64 "
       "resource_type=4:Base.ResourceType "
       "events=5:API.Notification.Events field_changes=6:map<string,API.Notification.FieldChange> "
       "payload=7:RTypes.NotificationFilter.Payload filter_name=8:string tx_span=9:API.SpanInfo"},
      {"Velmorin.QX.API.Notification.Events",
       "resource_created=1:bool resource_deleted=2:bool resource_ready=4:bool "
       "resource_duplicate=5:bool "
       "resource_error=15:bool inputs_locked=12:bool outputs_locked=13:bool field_created=11:bool "
       "field_got_error=16:bool input_set=6:bool all_inputs_set=7:bool output_set=8:bool "
       "all_outputs_set=9:bool "
       "generic_otw_set=14:bool dynamic_changed=10:bool"},
      {"Velmorin.QX.API.Notification.FieldChange", "old=1:API.Field new=2:API.Field"},
      {"Velmorin.QX.API.SpanInfo", "path=1:string carrier=2:map<string,string>"},
      {"Velmorin.QX.API.Subscription", "id=1:uint64 blocking=3:bool"},
      {"Velmorin.QX.API.Controller", "type=1:string id=2:uint64 subscriptionID=3:uint64"},
      {"Velmorin.QX.API.ResourceSchema", "type=1:Base.ResourceType fields=2:API.FieldSchema[]"},
      {"Velmorin.QX.API.FieldSchema", "type=1:Base.FieldType name=2:string"},
      {"Velmorin.QX.API.ResourceAPIFeature",
       "controller_type=1:string feature_name=2:string resource_type=3:Base.ResourceType "
       "endpoint=4:string"},
      {"Velmorin.QX.API.TxAPI", ""},
      {"Velmorin.QX.API.TxAPI.ClientMessage", "request_id=1:uint32", "request"},
      {"Velmorin.QX.API.TxAPI.ServerMessage",
       "request_id=1:uint32 multi_message=2:API.TxAPI.ServerMessage.Multi "
       "error=3:google.rpc.Status",
       "response"},
      {"Velmorin.QX.API.TxAPI.ServerMessage.Multi", "id=1:uint32 is_last=2:bool is_empty=3:bool"},
      {"Velmorin.QX.API.TxAPI.Open", ""},
      {"Velmorin.QX.API.TxAPI.Open.Request",
       "name=1:string writable=2:API.TxAPI.Open.Request.WritableTx enableFormattedErrors=3:bool"},
      {"Velmorin.QX.API.TxAPI.Open.Response", "tx=1:API.Tx"},
      {"Velmorin.QX.API.TxAPI.Commit", ""},
      {"Velmorin.QX.API.TxAPI.Commit.Request", ""},
      {"Velmorin.QX.API.TxAPI.Commit.Response", "success=1:bool"},
      {"Velmorin.QX.API.TxAPI.Discard", ""},
      {"Velmorin.QX.API.TxAPI.Discard.Request", ""},
      {"Velmorin.QX.API.TxAPI.Discard.Response", ""},
      {"Velmorin.QX.API.TxAPI.Sync", ""},
      {"Velmorin.QX.API.TxAPI.Sync.Request", "tx_id=1:uint64"},
      {"Velmorin.QX.API.TxAPI.Sync.Response", ""},
      {"Velmorin.QX.API.ResourceAPI.CreateRoot.Request", "id=2:uint64 type=3:Base.ResourceType"},
      {"Velmorin.QX.API.ResourceAPI.CreateRoot.Response", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.CreateStruct.Request",
       "id=2:uint64 type=3:Base.ResourceType data=4:bytes?"},
      {"Velmorin.QX.API.ResourceAPI.CreateStruct.Response", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.CreateEphemeral.Request",
       "id=2:uint64 type=3:Base.ResourceType data=4:bytes?"},
      {"Velmorin.QX.API.ResourceAPI.CreateEphemeral.Response", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.CreateChild.Request",
       "id=1:uint64 type=2:Base.ResourceType parent_field=3:Base.FieldRef"},
      {"Velmorin.QX.API.ResourceAPI.CreateChild.Response", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.CreateValue.Request",
       "id=2:uint64 type=3:Base.ResourceType data=6:bytes error_if_exists=7:bool"},
      {"Velmorin.QX.API.ResourceAPI.CreateValue.Response", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.CreateSingleton.Request",
       "id=2:uint64 type=3:Base.ResourceType data=6:bytes error_if_exists=7:bool"},
      {"Velmorin.QX.API.ResourceAPI.CreateSingleton.Response", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.GetValueID.Request", "type=1:Base.ResourceType data=2:bytes"},
      {"Velmorin.QX.API.ResourceAPI.GetValueID.Response", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.GetSingleton.Request",
       "type=1:Base.ResourceType data=2:bytes load_fields=3:bool"},
      {"Velmorin.QX.API.ResourceAPI.GetSingleton.Response", "resource=1:API.Resource"},
      {"Velmorin.QX.API.ResourceAPI.LockInputs.Request", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.LockInputs.Response", ""},
      {"Velmorin.QX.API.ResourceAPI.LockOutputs.Request", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.LockOutputs.Response", ""},
      {"Velmorin.QX.API.ResourceAPI.Exists.Request", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.Exists.Response", "exists=1:bool"},
      {"Velmorin.QX.API.ResourceAPI.Get.Request", "resource_id=1:uint64 load_fields=2:bool"},
      {"Velmorin.QX.API.ResourceAPI.Get.Response", "resource=1:API.Resource"},
      {"Velmorin.QX.API.ResourceAPI.SetError.Request",
       "resource_id=1:uint64 error_resource_id=2:uint64"},
      {"Velmorin.QX.API.ResourceAPI.SetError.Response", ""},
      {"Velmorin.QX.API.ResourceAPI.List", ""},
      {"Velmorin.QX.API.ResourceAPI.List.ByType.Request",
       "resource_type=1:Base.ResourceType limit=3:uint32 after=6:uint64 resolve_duplicates=4:bool "
       "load_fields=5:bool"},
      {"Velmorin.QX.API.ResourceAPI.List.ByType.Response", "resource=1:API.Resource"},
      {"Velmorin.QX.API.ResourceAPI.Remove.Request", "id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.Remove.Response", ""},
      {"Velmorin.QX.API.ResourceAPI.Name.Set.Request", "resource_id=1:uint64 name=2:string"},
      {"Velmorin.QX.API.ResourceAPI.Name.Set.Response", ""},
      {"Velmorin.QX.API.ResourceAPI.Name.Get.Request", "name=1:string"},
      {"Velmorin.QX.API.ResourceAPI.Name.Get.Response", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.Name.Exists.Request", "name=1:string"},
      {"Velmorin.QX.API.ResourceAPI.Name.Exists.Response", "exists=1:bool"},
      {"Velmorin.QX.API.ResourceAPI.Name.Delete.Request", "name=1:string"},
      {"Velmorin.QX.API.ResourceAPI.Name.Delete.Response", ""},
      {"Velmorin.QX.API.ResourceAPI.Tree.Request", "resource_id=1:uint64 max_depth=2:uint32?"},
      {"Velmorin.QX.API.ResourceAPI.Tree.Response", "resource=1:API.Resource"},
      {"Velmorin.QX.API.ResourceAPI.TreeSize.Request", "resource_id=1:uint64"},
      {"Velmorin.QX.API.ResourceAPI.TreeSize.Response", "size=1:uint64 resource_count=2:uint64"},
      {"Velmorin.QX.API.FieldAPI.Create.Request", "type=1:Base.FieldType id=2:Base.FieldRef"},
      {"Velmorin.QX.API.FieldAPI.Create.Response", "global_id=1:Base.FieldRef"},
      {"Velmorin.QX.API.FieldAPI.Exists.Request", "field=1:Base.FieldRef"},
      {"Velmorin.QX.API.FieldAPI.Exists.Response", "exists=1:bool"},
      {"Velmorin.QX.API.FieldAPI.Set.Request", "field=1:Base.FieldRef value=2:Base.FieldRef"},
      {"Velmorin.QX.API.FieldAPI.Set.Response", ""},
      {"Velmorin.QX.API.FieldAPI.SetError.Request",
       "field=1:Base.FieldRef err_resource_id=2:uint64"},
      {"Velmorin.QX.API.FieldAPI.SetError.Response", ""},
      {"Velmorin.QX.API.FieldAPI.Get.Request", "field=1:Base.FieldRef"},
      {"Velmorin.QX.API.FieldAPI.Get.Response", "field=1:API.Field"},
      {"Velmorin.QX.API.FieldAPI.Reset.Request", "field=1:Base.FieldRef"},
      {"Velmorin.QX.API.FieldAPI.Reset.Response", ""},
      {"Velmorin.QX.API.FieldAPI.Remove.Request", "field=1:Base.FieldRef"},
      {"Velmorin.QX.API.FieldAPI.Remove.Response", ""},
      {"Velmorin.QX.API.FieldAPI.List.Request",
       "resource_id=1:uint64 start_from=2:string limit=3:uint32"},
      {"Velmorin.QX.API.FieldAPI.List.Response", "field=1:API.Field next=4:string"},
      {"Velmorin.QX.API.SubscriptionAPI.CreateSubscription.Request",
       "id=1:uint64 blocking=2:bool gc=3:bool"},
      {"Velmorin.QX.API.SubscriptionAPI.CreateSubscription.Response", "subscription_id=1:uint64"},
      {"Velmorin.QX.API.SubscriptionAPI.CreateFilter.Request",
       "id=1:uint64 filter=2:RTypes.NotificationFilter"},
      {"Velmorin.QX.API.SubscriptionAPI.CreateFilter.Response", "filter_id=1:uint64"},
      {"Velmorin.QX.API.SubscriptionAPI.AttachFilter.Request",
       "subscription_id=1:uint64 filter_name=2:string filter_id=3:uint64"},
      {"Velmorin.QX.API.SubscriptionAPI.AttachFilter.Response", ""},
      {"Velmorin.QX.API.SubscriptionAPI.DetachFilter.Request",
       "subscription_id=1:uint64 filter_name=2:string"},
      {"Velmorin.QX.API.SubscriptionAPI.DetachFilter.Response", ""},
      {"Velmorin.QX.API.SubscriptionAPI.ListSubscriptions.Request", ""},
      {"Velmorin.QX.API.SubscriptionAPI.ListSubscriptions.Response",
       "subscriptions=1:API.SubscriptionAPI.ListSubscriptions.SubscriptionInfo[]"},
      {"Velmorin.QX.API.SubscriptionAPI.ListSubscriptions.SubscriptionInfo",
       "subscription=1:API.Subscription last_read_time=2:uint64 notification_queue_size=3:uint64"},
      {"Velmorin.QX.API.NotificationAPI.Get.Request",
       "subscription=1:uint64 max_notifications=2:uint32"},
      {"Velmorin.QX.API.NotificationAPI.Get.Response", "notifications=1:API.Notification[]"},
      {"Velmorin.QX.API.NotificationAPI.Ack.Request", "subscription_id=1:uint64 event_id=2:uint64"},
      {"Velmorin.QX.API.NotificationAPI.Ack.Response", ""},
      {"Velmorin.QX.API.NotificationAPI.Discard.Request",
       "subscription_id=1:uint64 event_id=2:uint64"},
      {"Velmorin.QX.API.NotificationAPI.Discard.Response", ""},
      {"Velmorin.QX.API.ResourceKVAPI.List.Request",
       "resource_id=1:uint64 start_from=2:string limit=3:uint32"},
      {"Velmorin.QX.API.ResourceKVAPI.List.Response",
       "record=1:API.ResourceKVAPI.List.Response.KV next=4:string"},
      {"Velmorin.QX.API.ResourceKVAPI.List.Response.KV", "key=2:string value=3:bytes"},
      {"Velmorin.QX.API.ResourceKVAPI.Set.Request",
       "resource_id=1:uint64 key=2:string value=3:bytes"},
      {"Velmorin.QX.API.ResourceKVAPI.Set.Response", ""},
      {"Velmorin.QX.API.ResourceKVAPI.Get.Request", "resource_id=1:uint64 key=2:string"},
      {"Velmorin.QX.API.ResourceKVAPI.Get.Response", "value=1:bytes"},
      {"Velmorin.QX.API.ResourceKVAPI.GetIfExists.Request", "resource_id=1:uint64 key=2:string"},
      {"Velmorin.QX.API.ResourceKVAPI.GetIfExists.Response", "value=1:bytes exists=2:bool"},
      {"Velmorin.QX.API.ResourceKVAPI.Delete.Request", "resource_id=1:uint64 key=2:string"},
      {"Velmorin.QX.API.ResourceKVAPI.Delete.Response", ""},
      {"Velmorin.QX.API.ResourceKVAPI.SetFlag.Request",
       "resource_id=1:uint64 key=2:string value=3:bool"},
      {"Velmorin.QX.API.ResourceKVAPI.SetFlag.Response", ""},
      {"Velmorin.QX.API.ResourceKVAPI.GetFlag.Request", "resource_id=1:uint64 key=2:string"},
      {"Velmorin.QX.API.ResourceKVAPI.GetFlag.Response", "value=1:bool"},
      {"Velmorin.QX.API.ControllerKVAPI.Set.Request",
       "controller_type=1:string key=2:string value=3:bytes"},
      {"Velmorin.QX.API.ControllerKVAPI.Set.Response", ""},
      {"Velmorin.QX.API.ControllerKVAPI.Get.Request", "controller_type=1:string key=2:string"},
      {"Velmorin.QX.API.ControllerKVAPI.Get.Response", "value=1:bytes"},
      {"Velmorin.QX.API.ControllerKVAPI.GetIfExists.Request",
       "controller_type=1:string key=2:string"},
      {"Velmorin.QX.API.ControllerKVAPI.GetIfExists.Response", "value=1:bytes exists=2:bool"},
      {"Velmorin.QX.API.CacheAPI.SetToField.Request",
       "id=1:Base.FieldRef period=2:google.protobuf.Duration"},
      {"Velmorin.QX.API.CacheAPI.SetToField.Response", ""},
      {"Velmorin.QX.API.CacheAPI.DeleteExpiredRecords.Request", ""},
      {"Velmorin.QX.API.CacheAPI.DeleteExpiredRecords.Response", ""},
      {"Velmorin.QX.API.ControllerAPI.Register.Request",
       "controller_type=1:string filters=2:map<string,RTypes.NotificationFilter> "
       "resource_schemas=3:API.ResourceSchema[]"},
      {"Velmorin.QX.API.ControllerAPI.Register.Response",
       "controller_id=1:uint64 subscription_id=2:uint64"},
      {"Velmorin.QX.API.ControllerAPI.Exists.Request", "controller_type=1:string"},
      {"Velmorin.QX.API.ControllerAPI.Exists.Response", "exists=1:bool"},
      {"Velmorin.QX.API.ControllerAPI.Update.Request",
       "controller_type=1:string filters=2:map<string,RTypes.NotificationFilter> "
       "resource_schemas=3:API.ResourceSchema[]"},
      {"Velmorin.QX.API.ControllerAPI.Update.Response", ""},
      {"Velmorin.QX.API.ControllerAPI.Deregister.Request", "controller_type=1:string"},
      {"Velmorin.QX.API.ControllerAPI.Deregister.Response", ""},
      {"Velmorin.QX.API.ControllerAPI.Create.Request", "id=1:uint64 controller_type=2:string"},
      {"Velmorin.QX.API.ControllerAPI.Create.Response", "controller_id=1:uint64"},
      {"Velmorin.QX.API.ControllerAPI.Get.Request", "controller_type=1:string"},
      {"Velmorin.QX.API.ControllerAPI.Get.Response", "controller=1:API.Controller"},
      {"Velmorin.QX.API.ControllerAPI.AttachSubscription.Request",
       "controller_id=1:uint64 subscription_id=2:uint64"},
      {"Velmorin.QX.API.ControllerAPI.AttachSubscription.Response", ""},
      {"Velmorin.QX.API.ControllerAPI.GetNotifications.Request",
       "controller_type=1:string max_notifications=2:uint32"},
      {"Velmorin.QX.API.ControllerAPI.GetNotifications.Response",
       "notifications=1:API.Notification[]"},
      {"Velmorin.QX.API.ControllerAPI.WriteAliasesAndUrls.Request",
       "controller_type=1:string aliases_to_urls=2:map<string,string>"},
      {"Velmorin.QX.API.ControllerAPI.WriteAliasesAndUrls.Response", ""},
      {"Velmorin.QX.API.ControllerAPI.GetUrl.Request",
       "controller_alias=1:string resource_id=2:uint64"},
      {"Velmorin.QX.API.ControllerAPI.GetUrl.Response", "controller_url=2:string"},
      {"Velmorin.QX.API.ControllerAPI.RemoveAliasesAndUrls.Request", "controller_type=1:string"},
      {"Velmorin.QX.API.ControllerAPI.RemoveAliasesAndUrls.Response", ""},
      {"Velmorin.QX.API.ControllerAPI.SetFeatures.Request", "features=2:API.ResourceAPIFeature[]"},
      {"Velmorin.QX.API.ControllerAPI.SetFeatures.Response", ""},
      {"Velmorin.QX.API.ControllerAPI.ClearFeatures.Request", "controller_type=1:string"},
      {"Velmorin.QX.API.ControllerAPI.ClearFeatures.Response", ""},
      {"Velmorin.QX.API.LocksAPI.Lease.Create.Request",
       "resource_id=1:uint64 timeout=3:google.protobuf.Duration name=4:string"},
      {"Velmorin.QX.API.LocksAPI.Lease.Create.Response", "lease_id=1:bytes"},
      {"Velmorin.QX.API.LocksAPI.Lease.Update.Request",
       "resource_id=1:uint64 lease_id=2:bytes timeout=3:google.protobuf.Duration name=4:string"},
      {"Velmorin.QX.API.LocksAPI.Lease.Update.Response", ""},
      {"Velmorin.QX.API.LocksAPI.Lease.Release.Request", "resource_id=1:uint64 lease_id=2:bytes"},
      {"Velmorin.QX.API.LocksAPI.Lease.Release.Response", ""},
      {"Velmorin.QX.API.AuthAPI.ListMethods.Request", ""},
      {"Velmorin.QX.API.AuthAPI.ListMethods.Response",
       "methods=1:API.AuthAPI.ListMethods.MethodInfo[]"},
      {"Velmorin.QX.API.AuthAPI.ListMethods.MethodInfo",
       "type=1:string name=2:string info=3:map<string,string>"},
      {"Velmorin.QX.API.AuthAPI.GetJWTToken.Request", "expiration=1:google.protobuf.Duration"},
      {"Velmorin.QX.API.AuthAPI.GetJWTToken.Response", "token=1:string"},
      {"Velmorin.QX.API.MiscAPI.ListResourceTypes.Request", ""},
      {"Velmorin.QX.API.MiscAPI.ListResourceTypes.Response", "types=1:Base.ResourceType[]"},
      {"Velmorin.QX.API.MaintenanceAPI.Ping.Request", ""},
      {"Velmorin.QX.API.MaintenanceAPI.Ping.Response",
       "core_version=1:string core_full_version=2:string server_info=3:string "
       "compression=4:API.MaintenanceAPI.Ping.Response.Compression instance_id=5:string"},
      {"google.rpc.Status", "code=1:int32 message=2:string details=3:google.protobuf.Any[]"},
      {"Velmorin.QX._Stub._ImportWellKnown",
       "empty=1:google.protobuf.Empty any=2:google.protobuf.Any bytes=3:google.protobuf.BytesValue "
       "bool=4:google.protobuf.BoolValue string=5:google.protobuf.StringValue "
       "int32=6:google.protobuf.Int32Value "
       "uint32=7:google.protobuf.UInt32Value int64=8:google.protobuf.Int64Value "
       "uint64=9:google.protobuf.UInt64Value float=10:google.protobuf.FloatValue "
       "double=11:google.protobuf.DoubleValue duration=12:google.protobuf.Duration "
       "timestamp=13:google.protobuf.Timestamp value=14:google.protobuf.Value "
       "list=15:google.protobuf.ListValue "
       "struct=16:google.protobuf.Struct"},
  };
  for (const auto& c : cases) {
    // Adds the message name to a failure report, since the assertions below stand on the same
    // lines for all rows.
    SCOPED_TRACE(c.message);
    const auto* d = Pool()->FindMessageTypeByName(c.message);
    // Layout dereferences the descriptor, so a name that is not found must end the test here. A
    // wrong layout, by contrast, is reported with EXPECT below and the loop goes on, so one run
    // shows all the mismatches.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Layout(d, c.skip_oneof), c.layout);
  }
}

// Enum values travel as bare numbers, so a renumbered member would be read by a peer as a
// different one. EnumLayout turns each enumeration into one string that is compared with the text
// in the table.
TEST(WireSchemaTest, EnumerationsKeepTheirNumbers) {
  struct Case {
    std::string name;
    std::string layout;
  };
  // Numbers follow the declared members, not their positions: in Base.FieldType the fourth member
  // is SERVICE with number 6 and the sixth is DYNAMIC with 3. Names are given in full because the
  // pool looks them up that way, nested enums included.
  const Case cases[] = {
      {"Velmorin.QX.Base.FieldType",
       "INVALID=0 INPUT=1 OUTPUT=2 SERVICE=6 ONE_TIME_WRITABLE=4 DYNAMIC=3 "
       "MULTIPLE_TIMES_WRITABLE=5"},
      {"Velmorin.QX.API.Resource.Kind", "KIND_INVALID=0 KIND_STRUCTURAL=1 KIND_VALUE=2"},
      {"Velmorin.QX.API.Field.ValueStatus", "INVALID=0 EMPTY=1 ASSIGNED=2 RESOLVED=3"},
      {"Velmorin.QX.API.TxAPI.Open.Request.WritableTx", "INVALID=0 WRITABLE=1 NOT_WRITABLE=2"},
      {"Velmorin.QX.API.MaintenanceAPI.Ping.Response.Compression", "NONE=0 GZIP=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* e = Pool()->FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(EnumLayout(e), c.layout);
  }
}

// The JSON mapping uses names where the binary form uses numbers, so it needs its own check. The
// default conversion drops an underscore and capitalises the letter after it, which turns
// canonical_id into canonicalId.
TEST(WireSchemaTest, JsonNamesAreLowerCamelCaseExceptWhereTheSchemaSpellsThem) {
  struct Case {
    const gp::Descriptor* d;
    std::string field;
    std::string json;
  };
  // The last two fields are spelled without underscores in the schema, so the conversion has
  // nothing to change and "subscriptionID" keeps its capital ID. Respelling it as subscription_id
  // would alter the JSON name to "subscriptionId" while the binary form stayed the same.
  const Case cases[] = {
      {API::Resource::descriptor(), "canonical_id", "canonicalId"},
      {API::Controller::descriptor(), "subscriptionID", "subscriptionID"},
      {API::TxAPI::Open::Request::descriptor(), "enableFormattedErrors", "enableFormattedErrors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Looks the field up by its schema spelling, which is case-sensitive. A renamed field gives
    // null and stops the test before the pointer is used.
    const auto* f = c.d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->json_name(), c.json);
  }
}

// The request kinds of the stream: case name, number, request and response
// types, in the declaration order of the request oneof. Both envelopes carry
// exactly these cases.
struct TxCase {
  // The name of the oneof member, which must be the same in the client and the server envelope.
  std::string name;
  // The field number of the case, also shared by both envelopes: tx_open is 11 in the request and
  // 11 in the response. It must be unique in the table, which the envelope test checks.
  int number;
  // Message names here and in response leave out "Velmorin.QX.API."; the envelope test puts it in
  // front before comparing.
  std::string request;
  std::string response;
};
// Row i is compared with member i of both oneofs, so the rows must stay in declaration order and
// not in number order: resource_create_root (58) comes before resource_remove (57). A row put in
// the wrong place makes the rows around it fail as well. Two cases may share their types, as
// resource_key_value_get_flag (204) and resource_key_value_get_flag_if_exists (205) do; the number
// alone tells them apart on the wire.
const TxCase kTxCases[] = {
    {"tx_open", 11, "TxAPI.Open.Request", "TxAPI.Open.Response"},
    {"tx_commit", 12, "TxAPI.Commit.Request", "TxAPI.Commit.Response"},
    {"tx_discard", 13, "TxAPI.Discard.Request", "TxAPI.Discard.Response"},
    {"resource_create_root", 58, "ResourceAPI.CreateRoot.Request",
     "ResourceAPI.CreateRoot.Response"},
    {"resource_remove", 57, "ResourceAPI.Remove.Request", "ResourceAPI.Remove.Response"},
    {"resource_create_struct", 51, "ResourceAPI.CreateStruct.Request",
     "ResourceAPI.CreateStruct.Response"},
    {"resource_create_ephemeral", 62, "ResourceAPI.CreateEphemeral.Request",
     "ResourceAPI.CreateEphemeral.Response"},
    {"resource_create_value", 52, "ResourceAPI.CreateValue.Request",
     "ResourceAPI.CreateValue.Response"},
    {"resource_get_value_id", 63, "ResourceAPI.GetValueID.Request",
     "ResourceAPI.GetValueID.Response"},
    {"resource_create_singleton", 64, "ResourceAPI.CreateSingleton.Request",
     "ResourceAPI.CreateSingleton.Response"},
    {"resource_get_singleton", 65, "ResourceAPI.GetSingleton.Request",
     "ResourceAPI.GetSingleton.Response"},
    {"resource_create_child", 59, "ResourceAPI.CreateChild.Request",
     "ResourceAPI.CreateChild.Response"},
    {"resource_lock_inputs", 53, "ResourceAPI.LockInputs.Request",
     "ResourceAPI.LockInputs.Response"},
    {"resource_lock_outputs", 56, "ResourceAPI.LockOutputs.Request",
     "ResourceAPI.LockOutputs.Response"},
    {"resource_exists", 54, "ResourceAPI.Exists.Request", "ResourceAPI.Exists.Response"},
    {"resource_get", 55, "ResourceAPI.Get.Request", "ResourceAPI.Get.Response"},
    {"resource_set_error", 61, "ResourceAPI.SetError.Request", "ResourceAPI.SetError.Response"},
    {"resource_list_by_type", 60, "ResourceAPI.List.ByType.Request",
     "ResourceAPI.List.ByType.Response"},
    {"resource_name_set", 66, "ResourceAPI.Name.Set.Request", "ResourceAPI.Name.Set.Response"},
    {"resource_name_get", 67, "ResourceAPI.Name.Get.Request", "ResourceAPI.Name.Get.Response"},
    {"resource_name_exists", 68, "ResourceAPI.Name.Exists.Request",
     "ResourceAPI.Name.Exists.Response"},
    {"resource_name_delete", 69, "ResourceAPI.Name.Delete.Request",
     "ResourceAPI.Name.Delete.Response"},
    {"resource_tree", 70, "ResourceAPI.Tree.Request", "ResourceAPI.Tree.Response"},
    {"resource_tree_size", 71, "ResourceAPI.TreeSize.Request", "ResourceAPI.TreeSize.Response"},
    {"field_create", 101, "FieldAPI.Create.Request", "FieldAPI.Create.Response"},
    {"field_exists", 107, "FieldAPI.Exists.Request", "FieldAPI.Exists.Response"},
    {"field_set", 102, "FieldAPI.Set.Request", "FieldAPI.Set.Response"},
    {"field_set_error", 105, "FieldAPI.SetError.Request", "FieldAPI.SetError.Response"},
    {"field_get", 103, "FieldAPI.Get.Request", "FieldAPI.Get.Response"},
    {"field_reset", 104, "FieldAPI.Reset.Request", "FieldAPI.Reset.Response"},
    {"field_remove", 106, "FieldAPI.Remove.Request", "FieldAPI.Remove.Response"},
    {"field_list", 108, "FieldAPI.List.Request", "FieldAPI.List.Response"},
    {"subscription_create", 111, "SubscriptionAPI.CreateSubscription.Request",
     "SubscriptionAPI.CreateSubscription.Response"},
    {"subscription_attach_filter", 112, "SubscriptionAPI.AttachFilter.Request",
     "SubscriptionAPI.AttachFilter.Response"},
    {"subscription_detach_filter", 113, "SubscriptionAPI.DetachFilter.Request",
     "SubscriptionAPI.DetachFilter.Response"},
    {"subscription_create_filter", 115, "SubscriptionAPI.CreateFilter.Request",
     "SubscriptionAPI.CreateFilter.Response"},
    {"notification_get", 154, "NotificationAPI.Get.Request", "NotificationAPI.Get.Response"},
    {"notification_ack", 155, "NotificationAPI.Ack.Request", "NotificationAPI.Ack.Response"},
    {"notification_discard", 156, "NotificationAPI.Discard.Request",
     "NotificationAPI.Discard.Response"},
    {"resource_key_value_set", 200, "ResourceKVAPI.Set.Request", "ResourceKVAPI.Set.Response"},
    {"resource_key_value_get", 201, "ResourceKVAPI.Get.Request", "ResourceKVAPI.Get.Response"},
    {"resource_key_value_get_if_exists", 202, "ResourceKVAPI.GetIfExists.Request",
     "ResourceKVAPI.GetIfExists.Response"},
    {"resource_key_value_set_flag", 203, "ResourceKVAPI.SetFlag.Request",
     "ResourceKVAPI.SetFlag.Response"},
    {"resource_key_value_get_flag", 204, "ResourceKVAPI.GetFlag.Request",
     "ResourceKVAPI.GetFlag.Response"},
    {"resource_key_value_get_flag_if_exists", 205, "ResourceKVAPI.GetFlag.Request",
     "ResourceKVAPI.GetFlag.Response"},
    {"resource_key_value_delete", 206, "ResourceKVAPI.Delete.Request",
     "ResourceKVAPI.Delete.Response"},
    {"resource_key_value_list", 207, "ResourceKVAPI.List.Request", "ResourceKVAPI.List.Response"},
    {"controller_key_value_set", 250, "ControllerKVAPI.Set.Request",
     "ControllerKVAPI.Set.Response"},
    {"controller_key_value_get", 251, "ControllerKVAPI.Get.Request",
     "ControllerKVAPI.Get.Response"},
    {"controller_key_value_get_if_exists", 252, "ControllerKVAPI.GetIfExists.Request",
     "ControllerKVAPI.GetIfExists.Response"},
    {"cache_set_to_field", 300, "CacheAPI.SetToField.Request", "CacheAPI.SetToField.Response"},
    {"cache_delete_expired_records", 301, "CacheAPI.DeleteExpiredRecords.Request",
     "CacheAPI.DeleteExpiredRecords.Response"},
    {"controller_features_set", 350, "ControllerAPI.SetFeatures.Request",
     "ControllerAPI.SetFeatures.Response"},
    {"controller_features_clear", 351, "ControllerAPI.ClearFeatures.Request",
     "ControllerAPI.ClearFeatures.Response"},
};

// Covers the oneof members that the layout test skips. Both envelopes are held against the same
// table, which proves that each request has a response of the same name and number at the same
// position.
TEST(WireSchemaTest, EnvelopeCasesKeepTheKindTableNumbersAndTypes) {
  // The count is written out so that dropping a case from the schema and the table together still
  // fails. Adding a request kind means a new row in kTxCases and a new figure here and in the
  // uniqueness check below.
  ASSERT_EQ(std::size(kTxCases), 54u);
  std::set<int> numbers;
  // A set keeps one copy of equal numbers, so its size falls below the row count as soon as two
  // rows share a number.
  for (const auto& c : kTxCases) numbers.insert(c.number);
  EXPECT_EQ(numbers.size(), 54u) << "a number is used twice";

  // Pairs an envelope's descriptor with the name of its oneof; the request flag picks which type
  // column of TxCase applies.
  struct Envelope {
    const gp::Descriptor* d;
    const char* oneof;
    bool request;
  };
  for (const Envelope& env :
       {Envelope{API::TxAPI::ClientMessage::descriptor(), "request", true},
        Envelope{API::TxAPI::ServerMessage::descriptor(), "response", false}}) {
    SCOPED_TRACE(env.d->full_name());
    // Oneofs are found by name, so renaming "request" or "response" gives null here.
    const auto* oneof = env.d->FindOneofByName(env.oneof);
    ASSERT_NE(oneof, nullptr);
    // Must be fatal, because the loop below uses the schema's member count to index kTxCases. With
    // more members than rows, a non-fatal check would go on to read past the end of the array.
    ASSERT_EQ(oneof->field_count(), static_cast<int>(std::size(kTxCases)));
    for (int i = 0; i < oneof->field_count(); ++i) {
      const auto* f = oneof->field(i);
      const TxCase& c = kTxCases[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(f->name(), c.name);
      EXPECT_EQ(f->number(), c.number);
      // A scalar member has no message type, and the next statement dereferences the pointer. The
      // assertion turns such a retyped case into a failure with the case name instead of a crash.
      ASSERT_NE(f->message_type(), nullptr);
      // For tx_open the client side expects "Velmorin.QX.API.TxAPI.Open.Request" and the server
      // side "Velmorin.QX.API.TxAPI.Open.Response".
      EXPECT_EQ(f->message_type()->full_name(),
                "Velmorin.QX.API." + (env.request ? c.request : c.response));
    }
  }
}

// Hand encoder of the wire format: each helper writes one field with the
// number given, as the protocol-buffer encoding defines it.
std::string Varint(uint64_t v) {
  std::string out;
  // The body runs before the test because zero still needs one byte, 00. Groups of seven bits go
  // out lowest first. For 300 the low group is 2c and 2 remains, so the first byte becomes ac; the
  // second turn writes 02 and ends, giving "ac 02".
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    // Tested after the shift, so the continuation bit is set just when more groups follow. Setting
    // it on the last byte would make a reader take the next field's tag as part of this number.
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}
// Writes a varint field: the tag is the number shifted left by three with wire type 0 in the low
// bits, so V(1, 5) is "08 05". Bools and enums are encoded this way too. From number 16 on the tag
// itself takes two bytes. A zero is written like any other value, which the cases on explicit
// presence rely on.
std::string V(int num, uint64_t v) { return Varint(static_cast<uint64_t>(num) << 3) + Varint(v); }
// Writes a length-delimited field, wire type 2: tag, byte count, then the bytes. L(1, "t") is "0a
// 01 74". Strings, bytes, submessages and map entries share this form, so calls nest: the inner
// call builds the payload and the outer one counts its bytes.
std::string L(int num, std::string_view b) {
  return Varint((static_cast<uint64_t>(num) << 3) | 2) + Varint(b.size()) + std::string(b);
}
// Writes a float with wire type 5 and four raw bytes. F32(5, 1.5f) gives tag 2d and then "00 00 c0
// 3f".
std::string F32(int num, float f) {
  char b[4];
  std::memcpy(b, &f, 4);  // little-endian host: the wire order
  // The length is passed explicitly because the raw bytes can contain zeros. The bytes of 1.5f
  // begin with 00, so treating the buffer as a C string would lose the value.
  return Varint((static_cast<uint64_t>(num) << 3) | 5) + std::string(b, 4);
}
// The eight-byte counterpart of F32, with wire type 1. F64(6, 2.5) gives tag 31, six zero bytes
// and then "04 40". It copies the host's bytes as they lie, so it depends on a little-endian
// machine as well.
std::string F64(int num, double f) {
  char b[8];
  std::memcpy(b, &f, 8);
  return Varint((static_cast<uint64_t>(num) << 3) | 1) + std::string(b, 8);
}
std::string Flags(std::initializer_list<int> nums, uint64_t v = 1) {
  // The C++ serializer writes known fields in ascending number order. Sorting here lets callers
  // list the flags in the order of the schema and still get the bytes in that order: Flags({2, 1})
  // yields "08 01 10 01". A number listed twice is written once.
  std::set<int> sorted(nums);
  std::string out;
  for (int n : sorted) out += V(n, v);
  return out;
}

// Sets every bool field of m (the event flag records) to true.
void SetEveryFlag(gp::Message* m) {
  // Goes through the descriptor instead of naming setters, so it serves both the filter and the
  // event record. A flag added to the schema is set too, and the byte comparison then fails until
  // its number is added to the expected list.
  const auto* d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    // Fields of other types are left as they are. SetBool on a field that is not a bool would
    // abort the process, so this test also protects the call.
    if (d->field(i)->type() == gp::FieldDescriptor::TYPE_BOOL)
      m->GetReflection()->SetBool(m, d->field(i), true);
  }
}

// The small resource type that the larger fixtures embed. Its encoding is written separately in
// kType, so a change to either value here needs the same change there.
Base::ResourceType Type() {
  Base::ResourceType t;
  t.set_name("t");
  t.set_version("1");
  return t;
}
// The bytes expected for Type(): "0a 01 74 12 01 31". At six bytes it shows up inside a parent as
// a length of 06.
const std::string kType = L(1, "t") + L(2, "1");

// Sets all seven fields of API.Field to values that are not their defaults. A proto3 field without
// explicit presence is left out of the output when it holds its default, so a zero here would hide
// its number from the comparison.
API::Field FullField() {
  API::Field f;
  f.mutable_id()->set_resource_id(5);
  f.mutable_id()->set_field_name("f");
  f.set_type(Base::DYNAMIC);
  f.mutable_features()->set_ephemeral(true);
  f.set_value(9);
  f.set_value_status(API::Field::RESOLVED);
  f.set_value_is_final(true);
  f.set_error(8);
  return f;
}
// Hand encoding of FullField(), in number order and not in the order of the schema: error (6)
// comes before value_status (7), although it is declared after it. The leading id becomes "0a 05
// 10 05 1a 01 66". DYNAMIC and RESOLVED both have the value 3, so the two V calls with 3 differ by
// field number alone.
const std::string kField =
    L(1, V(2, 5) + L(3, "f")) + V(2, 3) + L(3, V(1, 1)) + V(5, 9) + V(6, 8) + V(7, 3) + V(8, 1);

struct BytesCase {
  std::string name;
  // A function and not a finished string, so the message is built inside the loop, where the trace
  // already carries the name of the case.
  std::function<std::string()> encode;
  std::string want;
};

// Turns raw bytes into spaced hex so that a mismatch prints readably, with "ac 02" instead of
// unprintable characters. Both sides of a comparison pass through it.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned on purpose: with a signed char, a byte such as ac would be negative, and the shift
  // would then index before the start of the digit table.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Each case builds a message through the generated setters and compares its serialized form with
// bytes put together by V, L, F32 and F64. The expected side never touches the generated classes,
// so a changed number or wire type cannot move both sides at once. Expected fields are written in
// ascending number order, whatever order the setters are called in.
TEST(WireSchemaTest, EveryMessageWithEveryFieldSetEncodesToTheHandWrittenBytes) {
  const BytesCase cases[] = {
      {"ResourceType", [] { return Type().SerializeAsString(); }, kType},
      {"ResourceType without version", [] {
         // The version is left unset, and a plain proto3 string holding its default is not
         // written, so the result stops after field 1.
         Base::ResourceType t;
         t.set_name("t");
         return t.SerializeAsString();
       },
       L(1, "t")},
      {"FieldRef", [] {
         Base::FieldRef r;
         r.set_resource_id(5);
         r.set_field_name("f");
         return r.SerializeAsString();
       },
       V(2, 5) + L(3, "f")},
      {"Tx", [] {
         API::Tx t;
         t.set_is_valid(true);
         t.set_id(3);
         return t.SerializeAsString();
       },
       V(1, 1) + V(2, 3)},
      {"Field", [] { return FullField().SerializeAsString(); }, kField},
      {"Resource", [] {
         // The schema lists features (16) and canonical_id (17) among the first fields, but they
         // are the last on the wire. Their tags are also the first to need two bytes: field 16
         // with wire type 2 is "82 01".
         API::Resource r;
         r.set_id(7);
         r.set_canonical_id("c");
         r.set_kind(API::Resource::KIND_VALUE);
         *r.mutable_type() = Type();
         r.set_data("d");
         r.mutable_features()->set_ephemeral(true);
         *r.add_fields() = FullField();
         r.set_has_errors(true);
         r.set_inputs_locked(true);
         r.set_outputs_locked(true);
         r.set_resource_ready(true);
         r.set_is_final(true);
         r.set_original_resource_id(3);
         r.set_parent_resource_id(4);
         // A Timestamp is an ordinary submessage with seconds as field 1 and nanos as field 2, so
         // field 12 becomes "62 04 08 01 10 02".
         r.mutable_created_time()->set_seconds(1);
         r.mutable_created_time()->set_nanos(2);
         r.mutable_deleted_time();  // a live resource: present, all zero
         return r.SerializeAsString();
       },
       V(2, 7) + V(3, 2) + L(4, kType) + L(5, "d") + L(6, kField) + V(7, 1) + V(8, 1) + V(9, 1) + V(10, 3) +
           V(11, 4) + L(12, V(1, 1) + V(2, 2)) + L(13, "") + V(14, 1) + V(15, 1) + L(16, V(1, 1)) + L(17, "c")},
      {"Notification", [] {
         API::Notification n;
         n.set_subscription_id(1);
         n.set_event_id(2);
         n.set_resource_id(3);
         *n.mutable_resource_type() = Type();
         auto* e = n.mutable_events();
         // The expected side lists the fifteen numbers in the order of the schema and leaves the
         // sorting to Flags. They are not the numbers of NotificationFilter.EventFilter:
         // resource_ready is 4 here and 5 there, so the two lists cannot be swapped.
         SetEveryFlag(e);
         // On the wire a map entry is a submessage with the key as field 1 and the value as field
         // 2. One entry per map keeps the bytes predictable, because the serializer gives no fixed
         // order for several. The accessor for the field new ends in an underscore because new is
         // a C++ keyword.
         auto& ch = (*n.mutable_field_changes())["f"];
         *ch.mutable_old() = FullField();
         *ch.mutable_new_() = FullField();
         (*n.mutable_payload()->mutable_values())["k"] = "v";
         n.set_filter_name("n");
         n.mutable_tx_span()->set_path("p");
         (*n.mutable_tx_span()->mutable_carrier())["h"] = "x";
         return n.SerializeAsString();
       },
       V(1, 1) + V(2, 2) + V(3, 3) + L(4, kType) + L(5, Flags({1, 2, 4, 5, 15, 12, 13, 11, 16, 6, 7, 8, 9, 14, 10})) +
           L(6, L(1, "f") + L(2, L(1, kField) + L(2, kField))) + L(7, L(1, L(1, "k") + L(2, "v"))) + L(8, "n") +
           L(9, L(1, "p") + L(2, L(1, "h") + L(2, "x")))},
      {"Subscription", [] {
         API::Subscription s;
         s.set_id(4);
         // Field 3 follows field 1 directly; the schema has no field 2 in this message.
         s.set_blocking(true);
         return s.SerializeAsString();
       },
       V(1, 4) + V(3, 1)},
      {"Controller", [] {
         API::Controller c;
         c.set_type("c");
         c.set_id(2);
         // Generated C++ accessors use the lower-cased field name, so subscriptionID is set
         // through set_subscriptionid. The spelling with capitals survives in the descriptor and
         // in JSON.
         c.set_subscriptionid(3);
         return c.SerializeAsString();
       },
       L(1, "c") + V(2, 2) + V(3, 3)},
      {"ResourceSchema", [] {
         API::ResourceSchema s;
         *s.mutable_type() = Type();
         auto* f = s.add_fields();
         // Encodes as 4, the member's number, although it is the fifth member declared.
         f->set_type(Base::ONE_TIME_WRITABLE);
         f->set_name("n");
         return s.SerializeAsString();
       },
       L(1, kType) + L(2, V(1, 4) + L(2, "n"))},
      {"ResourceAPIFeature", [] {
         API::ResourceAPIFeature f;
         f.set_controller_type("c");
         f.set_feature_name("f");
         *f.mutable_resource_type() = Type();
         f.set_endpoint("e");
         return f.SerializeAsString();
       },
       L(1, "c") + L(2, "f") + L(3, kType) + L(4, "e")},
      {"Number int32", [] { RTypes::Number n; n.set_int32(5); return n.SerializeAsString(); }, V(1, 5)},
      {"Number uint32", [] { RTypes::Number n; n.set_uint32(5); return n.SerializeAsString(); }, V(2, 5)},
      {"Number int64", [] { RTypes::Number n; n.set_int64(5); return n.SerializeAsString(); }, V(3, 5)},
      {"Number uint64", [] { RTypes::Number n; n.set_uint64(5); return n.SerializeAsString(); }, V(4, 5)},
      {"Number float", [] { RTypes::Number n; n.set_float_(1.5f); return n.SerializeAsString(); }, F32(5, 1.5f)},
      {"Number double", [] { RTypes::Number n; n.set_double_(2.5); return n.SerializeAsString(); }, F64(6, 2.5)},
      {"ControllerSettings", [] {
         RTypes::ControllerSettings s;
         s.set_type("c");
         return s.SerializeAsString();
       },
       L(1, "c")},
      {"SubscriptionSettings", [] {
         RTypes::SubscriptionSettings s;
         s.set_blocking(true);
         // Chosen large enough to need a varint of two bytes: field 2 becomes "10 ac 02", which
         // exercises the continuation bit in Varint as well.
         s.set_randomizer(300);
         return s.SerializeAsString();
       },
       V(1, 1) + V(2, 300)},
      {"NotificationFilter by type", [] {
         // The expected bytes want the type passed to Filter in field 1, the resource_type member
         // of the resource_filter oneof. The next case covers the other member, resource_id.
         auto f = Filter(Type());
         auto* e = f.mutable_event_filter();
         // Sets all sixteen optional flags. The expected numbers run from 1 to 17 without 4, which
         // the schema does not use.
         SetEveryFlag(e);
         (*f.mutable_payload()->mutable_values())["k"] = "v";
         return f.SerializeAsString();
       },
       L(1, kType) + L(8, Flags({1, 2, 3, 5, 6, 16, 13, 14, 12, 17, 7, 8, 9, 10, 15, 11})) +
           L(9, L(1, L(1, "k") + L(2, "v")))},
      {"NotificationFilter by identifier, flag present and false", [] {
         RTypes::NotificationFilter f;
         f.set_resource_id(6);
         // The flags of the event filter have explicit presence, so setting one to false still
         // writes it: the filter becomes "42 02 08 00". With a plain bool the flag would vanish,
         // and a peer could not tell "false" from "not given".
         f.mutable_event_filter()->set_all(false);
         return f.SerializeAsString();
       },
       V(7, 6) + L(8, V(1, 0))},
      {"ClientMessage tx_open", [] {
         API::TxAPI::ClientMessage m;
         m.set_request_id(1);
         auto* o = m.mutable_tx_open();
         o->set_name("n");
         o->set_writable(API::TxAPI::Open::Request::NOT_WRITABLE);
         // The accessor is the lower-cased enableFormattedErrors, while the schema name keeps its
         // capitals.
         o->set_enableformattederrors(true);
         return m.SerializeAsString();
       },
       V(1, 1) + L(11, L(1, "n") + V(2, 2) + V(3, 1))},
      {"ClientMessage tx_commit", [] {
         API::TxAPI::ClientMessage m;
         m.set_request_id(2);
         // Asking for the mutable submessage is what selects this oneof case, so the call matters
         // even though its result is unused. Commit.Request has no fields, and the selection
         // encodes as "62 00"; without the call the message would carry just its request_id.
         m.mutable_tx_commit();
         return m.SerializeAsString();
       },
       V(1, 2) + L(12, "")},
      {"ClientMessage tx_discard", [] {
         API::TxAPI::ClientMessage m;
         // No request_id is set, so its zero is left out and the output is the selected case
         // alone.
         m.mutable_tx_discard();
         return m.SerializeAsString();
       },
       L(13, "")},
      {"ServerMessage tx_open with multi and error", [] {
         API::TxAPI::ServerMessage m;
         m.set_request_id(1);
         // multi_message and error are ordinary fields beside the response oneof, so setting them
         // does not clear tx_open. Having lower numbers (2 and 3), they come before the response
         // (11) on the wire.
         auto* multi = m.mutable_multi_message();
         multi->set_id(1);
         multi->set_is_last(true);
         multi->set_is_empty(true);
         auto* tx = m.mutable_tx_open()->mutable_tx();
         tx->set_is_valid(true);
         tx->set_id(3);
         m.mutable_error()->set_code(5);
         m.mutable_error()->set_message("m");
         // The element is a google.protobuf.Any, which carries type_url as field 1 and its value
         // bytes as field 2. Nothing is unpacked here, so the placeholder type name need not
         // resolve.
         auto* d = m.mutable_error()->add_details();
         d->set_type_url("u");
         d->set_value("v");
         return m.SerializeAsString();
       },
       V(1, 1) + L(2, V(1, 1) + V(2, 1) + V(3, 1)) + L(3, V(1, 5) + L(2, "m") + L(3, L(1, "u") + L(2, "v"))) +
           L(11, L(1, V(1, 1) + V(2, 3)))},
      {"ServerMessage tx_commit", [] {
         API::TxAPI::ServerMessage m;
         m.set_request_id(4);
         m.mutable_tx_commit()->set_success(true);
         return m.SerializeAsString();
       },
       V(1, 4) + L(12, V(1, 1))},
      {"ServerMessage tx_discard", [] {
         API::TxAPI::ServerMessage m;
         m.mutable_tx_discard();
         return m.SerializeAsString();
       },
       L(13, "")},
      {"Sync.Request", [] {
         API::TxAPI::Sync::Request r;
         r.set_tx_id(9);
         return r.SerializeAsString();
       },
       V(1, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-fatal check, so the remaining cases still run after a mismatch. encode() is called
    // here, within the trace.
    EXPECT_EQ(Hex(c.encode()), Hex(c.want));
  }
}

// Sets every field of m to a value that shows its number and wire type:
// integers to the field's number, bools and enums to 1, strings to "s",
// bytes to "b", messages present and empty, one element per repeated field
// and one entry "s" per map.
void Fill(gp::Message* m) {
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  // Assigns through reflection, so one function serves all the messages in the table below.
  // Setting a member of a oneof clears the others, so a message with a real oneof would keep just
  // its last member; the messages filled in this way have none.
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // Handled before the repeated branch, because a map field also reports itself as repeated and
    // its entry would otherwise stay without the key and value the table expects.
    if (f->is_map()) {
      auto* entry = r->AddMessage(m, f);
      const auto* ed = entry->GetDescriptor();
      // Assumes a string key, as the maps of this schema have. Reflection aborts when a setter
      // does not match the field's type, so a map with integer keys would need a branch here.
      entry->GetReflection()->SetString(entry, ed->map_key(), "s");
      const auto* v = ed->map_value();
      if (v->type() == gp::FieldDescriptor::TYPE_MESSAGE) {
        (void)entry->GetReflection()->MutableMessage(entry, v);
      } else {
        // Reflection uses SetString for bytes as well as strings; the different letter keeps the
        // two types apart in the expected output. A map value of another scalar type would not fit
        // this call.
        entry->GetReflection()->SetString(entry, v,
                                          v->type() == gp::FieldDescriptor::TYPE_BYTES ? "b" : "s");
      }
      continue;
    }
    if (f->is_repeated()) {
      // Repeated scalars have no filler here. The assertion returns from Fill at that point, and
      // the caller stops the test on it.
      ASSERT_EQ(f->type(), gp::FieldDescriptor::TYPE_MESSAGE) << f->full_name();
      (void)r->AddMessage(m, f);
      continue;
    }
    switch (f->type()) {
      case gp::FieldDescriptor::TYPE_UINT64:
        // Field numbers start at 1, so the value is never zero and the field is written even
        // without explicit presence. It also makes the number visible twice: limit=3 in
        // List.ByType.Request comes out as "18 03".
        r->SetUInt64(m, f, f->number());
        break;
      case gp::FieldDescriptor::TYPE_UINT32:
        r->SetUInt32(m, f, f->number());
        break;
      case gp::FieldDescriptor::TYPE_BOOL:
        r->SetBool(m, f, true);
        break;
      case gp::FieldDescriptor::TYPE_ENUM:
        // 1 is a declared member of the enums reached here: INPUT for Base.FieldType and GZIP for
        // the Ping compression. Being non-zero, it is not dropped as a default.
        r->SetEnumValue(m, f, 1);
        break;
      case gp::FieldDescriptor::TYPE_STRING:
        r->SetString(m, f, "s");
        break;
      case gp::FieldDescriptor::TYPE_BYTES:
        r->SetString(m, f, "b");
        break;
      case gp::FieldDescriptor::TYPE_MESSAGE:
        (void)r->MutableMessage(m, f);
        break;
      default:
        // A field type without a case above fails by name instead of being left unset unnoticed.
        // Using a new scalar type in one of these messages means adding its case here.
        FAIL() << "no filler for " << f->full_name();
    }
  }
}

TEST(WireSchemaTest, EveryRequestFamilyMessageWithEveryFieldSetEncodesToTheHandWrittenBytes) {
  // Short names that keep the table readable: s and b match the values Fill gives to string and
  // bytes fields, and e stands for a submessage that is present with nothing set in it.
  const std::string s = "s", b = "b", e = "";
  // Names leave out "Velmorin.QX.API.", which is added at the lookup. Messages without fields have
  // no row, as they would encode to nothing; the layout test covers them. The values follow the
  // rules of Fill, so CreateValue.Request, with fields 2, 3, 6 and 7, becomes "10 02 1a 00 32 01
  // 62 38 01". Fields are written by ascending number, so "after" (6) closes List.ByType.Request
  // although the schema declares it third.
  const std::pair<std::string, std::string> cases[] = {
      {"ResourceAPI.CreateRoot.Request", V(2, 2) + L(3, e)},
      {"ResourceAPI.CreateRoot.Response", V(1, 1)},
      {"ResourceAPI.CreateStruct.Request", V(2, 2) + L(3, e) + L(4, b)},
      {"ResourceAPI.CreateStruct.Response", V(1, 1)},
      {"ResourceAPI.CreateEphemeral.Request", V(2, 2) + L(3, e) + L(4, b)},
      {"ResourceAPI.CreateEphemeral.Response", V(1, 1)},
      {"ResourceAPI.CreateChild.Request", V(1, 1) + L(2, e) + L(3, e)},
      {"ResourceAPI.CreateChild.Response", V(1, 1)},
      {"ResourceAPI.CreateValue.Request", V(2, 2) + L(3, e) + L(6, b) + V(7, 1)},
      {"ResourceAPI.CreateValue.Response", V(1, 1)},
      {"ResourceAPI.CreateSingleton.Request", V(2, 2) + L(3, e) + L(6, b) + V(7, 1)},
      {"ResourceAPI.CreateSingleton.Response", V(1, 1)},
      {"ResourceAPI.GetValueID.Request", L(1, e) + L(2, b)},
      {"ResourceAPI.GetValueID.Response", V(1, 1)},
      {"ResourceAPI.GetSingleton.Request", L(1, e) + L(2, b) + V(3, 1)},
      {"ResourceAPI.GetSingleton.Response", L(1, e)},
      {"ResourceAPI.LockInputs.Request", V(1, 1)},
      {"ResourceAPI.LockOutputs.Request", V(1, 1)},
      {"ResourceAPI.Exists.Request", V(1, 1)},
      {"ResourceAPI.Exists.Response", V(1, 1)},
      {"ResourceAPI.Get.Request", V(1, 1) + V(2, 1)},
      {"ResourceAPI.Get.Response", L(1, e)},
      {"ResourceAPI.SetError.Request", V(1, 1) + V(2, 2)},
      {"ResourceAPI.List.ByType.Request", L(1, e) + V(3, 3) + V(4, 1) + V(5, 1) + V(6, 6)},
      {"ResourceAPI.List.ByType.Response", L(1, e)},
      {"ResourceAPI.Remove.Request", V(1, 1)},
      {"ResourceAPI.Name.Set.Request", V(1, 1) + L(2, s)},
      {"ResourceAPI.Name.Get.Request", L(1, s)},
      {"ResourceAPI.Name.Get.Response", V(1, 1)},
      {"ResourceAPI.Name.Exists.Request", L(1, s)},
      {"ResourceAPI.Name.Exists.Response", V(1, 1)},
      {"ResourceAPI.Name.Delete.Request", L(1, s)},
      {"ResourceAPI.Tree.Request", V(1, 1) + V(2, 2)},
      {"ResourceAPI.Tree.Response", L(1, e)},
      {"ResourceAPI.TreeSize.Request", V(1, 1)},
      {"ResourceAPI.TreeSize.Response", V(1, 1) + V(2, 2)},
      {"FieldAPI.Create.Request", V(1, 1) + L(2, e)},
      {"FieldAPI.Create.Response", L(1, e)},
      {"FieldAPI.Exists.Request", L(1, e)},
      {"FieldAPI.Exists.Response", V(1, 1)},
      {"FieldAPI.Set.Request", L(1, e) + L(2, e)},
      {"FieldAPI.SetError.Request", L(1, e) + V(2, 2)},
      {"FieldAPI.Get.Request", L(1, e)},
      {"FieldAPI.Get.Response", L(1, e)},
      {"FieldAPI.Reset.Request", L(1, e)},
      {"FieldAPI.Remove.Request", L(1, e)},
      {"FieldAPI.List.Request", V(1, 1) + L(2, s) + V(3, 3)},
      {"FieldAPI.List.Response", L(1, e) + L(4, s)},
      {"SubscriptionAPI.CreateSubscription.Request", V(1, 1) + V(2, 1) + V(3, 1)},
      {"SubscriptionAPI.CreateSubscription.Response", V(1, 1)},
      {"SubscriptionAPI.CreateFilter.Request", V(1, 1) + L(2, e)},
      {"SubscriptionAPI.CreateFilter.Response", V(1, 1)},
      {"SubscriptionAPI.AttachFilter.Request", V(1, 1) + L(2, s) + V(3, 3)},
      {"SubscriptionAPI.DetachFilter.Request", V(1, 1) + L(2, s)},
      {"SubscriptionAPI.ListSubscriptions.Response", L(1, e)},
      {"SubscriptionAPI.ListSubscriptions.SubscriptionInfo", L(1, e) + V(2, 2) + V(3, 3)},
      {"NotificationAPI.Get.Request", V(1, 1) + V(2, 2)},
      {"NotificationAPI.Get.Response", L(1, e)},
      {"NotificationAPI.Ack.Request", V(1, 1) + V(2, 2)},
      {"NotificationAPI.Discard.Request", V(1, 1) + V(2, 2)},
      {"ResourceKVAPI.List.Request", V(1, 1) + L(2, s) + V(3, 3)},
      {"ResourceKVAPI.List.Response", L(1, e) + L(4, s)},
      {"ResourceKVAPI.List.Response.KV", L(2, s) + L(3, b)},
      {"ResourceKVAPI.Set.Request", V(1, 1) + L(2, s) + L(3, b)},
      {"ResourceKVAPI.Get.Request", V(1, 1) + L(2, s)},
      {"ResourceKVAPI.Get.Response", L(1, b)},
      {"ResourceKVAPI.GetIfExists.Request", V(1, 1) + L(2, s)},
      {"ResourceKVAPI.GetIfExists.Response", L(1, b) + V(2, 1)},
      {"ResourceKVAPI.Delete.Request", V(1, 1) + L(2, s)},
      {"ResourceKVAPI.SetFlag.Request", V(1, 1) + L(2, s) + V(3, 1)},
      {"ResourceKVAPI.GetFlag.Request", V(1, 1) + L(2, s)},
      {"ResourceKVAPI.GetFlag.Response", V(1, 1)},
      {"ControllerKVAPI.Set.Request", L(1, s) + L(2, s) + L(3, b)},
      {"ControllerKVAPI.Get.Request", L(1, s) + L(2, s)},
      {"ControllerKVAPI.Get.Response", L(1, b)},
      {"ControllerKVAPI.GetIfExists.Request", L(1, s) + L(2, s)},
      {"ControllerKVAPI.GetIfExists.Response", L(1, b) + V(2, 1)},
      {"CacheAPI.SetToField.Request", L(1, e) + L(2, e)},
      {"ControllerAPI.Register.Request", L(1, s) + L(2, L(1, s) + L(2, e)) + L(3, e)},
      {"ControllerAPI.Register.Response", V(1, 1) + V(2, 2)},
      {"ControllerAPI.Exists.Request", L(1, s)},
      {"ControllerAPI.Exists.Response", V(1, 1)},
      {"ControllerAPI.Update.Request", L(1, s) + L(2, L(1, s) + L(2, e)) + L(3, e)},
      {"ControllerAPI.Deregister.Request", L(1, s)},
      {"ControllerAPI.Create.Request", V(1, 1) + L(2, s)},
      {"ControllerAPI.Create.Response", V(1, 1)},
      {"ControllerAPI.Get.Request", L(1, s)},
      {"ControllerAPI.Get.Response", L(1, e)},
      {"ControllerAPI.AttachSubscription.Request", V(1, 1) + V(2, 2)},
      {"ControllerAPI.GetNotifications.Request", L(1, s) + V(2, 2)},
      {"ControllerAPI.GetNotifications.Response", L(1, e)},
      {"ControllerAPI.WriteAliasesAndUrls.Request", L(1, s) + L(2, L(1, s) + L(2, s))},
      {"ControllerAPI.GetUrl.Request", L(1, s) + V(2, 2)},
      {"ControllerAPI.GetUrl.Response", L(2, s)},
      {"ControllerAPI.RemoveAliasesAndUrls.Request", L(1, s)},
      {"ControllerAPI.SetFeatures.Request", L(2, e)},
      {"ControllerAPI.ClearFeatures.Request", L(1, s)},
      {"LocksAPI.Lease.Create.Request", V(1, 1) + L(3, e) + L(4, s)},
      {"LocksAPI.Lease.Create.Response", L(1, b)},
      {"LocksAPI.Lease.Update.Request", V(1, 1) + L(2, b) + L(3, e) + L(4, s)},
      {"LocksAPI.Lease.Release.Request", V(1, 1) + L(2, b)},
      {"AuthAPI.ListMethods.Response", L(1, e)},
      {"AuthAPI.ListMethods.MethodInfo", L(1, s) + L(2, s) + L(3, L(1, s) + L(2, s))},
      {"AuthAPI.GetJWTToken.Request", L(1, e)},
      {"AuthAPI.GetJWTToken.Response", L(1, s)},
      {"MiscAPI.ListResourceTypes.Response", L(1, e)},
      {"MaintenanceAPI.Ping.Response", L(1, s) + L(2, s) + L(3, s) + V(4, 1) + L(5, s)},
  };
  // Builds message objects from descriptors at run time, so the table needs no generated type per
  // row. The factory owns the prototypes and must outlive the messages made from them, which is
  // why it is declared outside the loop.
  gp::DynamicMessageFactory factory;
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    const auto* d = Pool()->FindMessageTypeByName("Velmorin.QX.API." + name);
    ASSERT_NE(d, nullptr);
    // New() hands over ownership, and the smart pointer frees the message at the end of each turn,
    // before the factory goes.
    std::unique_ptr<gp::Message> m(factory.GetPrototype(d)->New());
    // A fatal failure inside Fill leaves Fill and not its caller. This wrapper ends the test as
    // well, so a half-filled message is not compared.
    ASSERT_NO_FATAL_FAILURE(Fill(m.get()));
    EXPECT_EQ(Hex(m->SerializeAsString()), Hex(want));
  }
}

TEST(WireSchemaTest, ExplicitPresenceTellsAbsentFromZero) {
  // Both requests hold the same value for data as far as a getter can tell; they differ in whether
  // the field was set. The comparisons below show that the difference reaches the wire.
  API::ResourceAPI::CreateStruct::Request absent, empty;
  // The setter marks the optional field as present whatever value it is given, so field 4 is
  // written.
  empty.set_data("");
  EXPECT_EQ(Hex(absent.SerializeAsString()), "");
  EXPECT_EQ(Hex(empty.SerializeAsString()), Hex(L(4, "")));
  // CreateEphemeral.Request declares the same optional data field with the same number, so it has
  // to behave the same way.
  API::ResourceAPI::CreateEphemeral::Request ephemeral;
  ephemeral.set_data("");
  EXPECT_EQ(Hex(ephemeral.SerializeAsString()), Hex(L(4, "")));

  API::ResourceAPI::Tree::Request tree;
  // Checked before the setter runs, to show that a fresh request starts without a depth.
  EXPECT_FALSE(tree.has_max_depth());
  // Zero is the default of a uint32, the value that a field without presence would drop. With the
  // optional keyword it is sent as "10 00".
  tree.set_max_depth(0);
  EXPECT_EQ(Hex(tree.SerializeAsString()), Hex(V(2, 0)));
  // Parses into a fresh message so that presence has to come from the bytes. This is the
  // receiver's view: it can tell a depth of zero from no depth at all.
  API::ResourceAPI::Tree::Request back;
  ASSERT_TRUE(back.ParseFromString(tree.SerializeAsString()));
  EXPECT_TRUE(back.has_max_depth());
}

// Checks by serializing and parsing again instead of against fixed bytes. The layout test already
// pins this message's field numbers and types.
TEST(WireSchemaTest, WellKnownStubWithEveryFieldRoundTrips) {
  _Stub::_ImportWellKnown m;
  // Empty has no fields to set, so creating the submessage is what marks it as present.
  m.mutable_empty();
  m.mutable_any()->set_type_url("u");
  m.mutable_bytes()->set_value("b");
  // Accessors end in an underscore where the field name is a C++ keyword, as with bool, float,
  // double and struct. The other fields keep their plain names.
  m.mutable_bool_()->set_value(true);
  m.mutable_string()->set_value("s");
  // Negative values here and in int64 show that the sign survives. Both types encode a negative
  // number as a varint of ten bytes.
  m.mutable_int32()->set_value(-1);
  m.mutable_uint32()->set_value(2);
  m.mutable_int64()->set_value(-3);
  m.mutable_uint64()->set_value(4);
  m.mutable_float_()->set_value(0.5f);
  m.mutable_double_()->set_value(0.25);
  m.mutable_duration()->set_seconds(6);
  m.mutable_timestamp()->set_nanos(7);
  m.mutable_value()->set_string_value("v");
  m.mutable_list()->add_values()->set_bool_value(true);
  (*m.mutable_struct_()->mutable_fields())["k"].set_number_value(8);
  const std::string bytes = m.SerializeAsString();
  _Stub::_ImportWellKnown back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  // Protobuf messages have no equality operator, so their text forms are compared. The struct gets
  // a single key, so map order cannot make two equal messages print differently.
  EXPECT_EQ(back.DebugString(), m.DebugString());
  // The comparison above would also pass if a field had been left unset on both sides. Looking at
  // numbers 1 to 16 one by one proves that each was filled in and came back.
  for (int n = 1; n <= 16; ++n) {
    const auto* f = back.GetDescriptor()->FindFieldByNumber(n);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(back.GetReflection()->HasField(back, f)) << f->name();
  }
}

// Checks the built-in types as values: their names and versions identify them to a peer, so a
// changed spelling would refer to a different type.
TEST(BuiltinTypesTest, NamesVersionsAndSchemas) {
  struct Case {
    const Base::ResourceType& t;
    std::string name;
  };
  // The version is not a column because the loop expects "1" for all of the rows. A built-in type
  // with another version would need one.
  const Case cases[] = {
      {BinaryV1(), "binary"},
      {JsonV1(), "json/object"},
      {ResourceErrorV1(), "json/resourceError"},
      {ErrorTraceV1(), "json/errorTrace"},
      {MapV1(), "std/map"},
      {SubscriptionV1(), "system/subscription"},
      {SubscriptionSettingsV1(), "system/subscription-settings"},
      {NotificationFilterV1(), "system/notification-filter"},
      {ControllerV1(), "system/controller"},
      {ControllerSettingsV1(), "system/controller-settings"},
      {DummyV1Type(), "Dummy"},
      {GetFieldV1Type(), "json/getField"},
      {CreateMapV1Type(), "json/createMap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.name(), c.name);
    EXPECT_EQ(c.t.version(), "1");
  }

  // Hand encoding of two entries of the repeated field 2, an input named "resource" (type 1) and
  // an output named "result" (type 2). The first is "12 0c 08 01 12 08" followed by the eight
  // letters of its name. Repeated elements keep their order, so swapping the two in the schema
  // fails.
  const std::string fields = L(2, V(1, 1) + L(2, "resource")) + L(2, V(1, 2) + L(2, "result"));
  // Encodes field 1 of ResourceSchema, a ResourceType with the given name and version "1".
  // Followed by the shared field bytes, it gives the complete message expected below; the two
  // schemas differ in the type name alone.
  const auto typeBytes = [](const char* name) { return L(1, L(1, name) + L(2, "1")); };
  EXPECT_EQ(Hex(GetFieldV1Schema().SerializeAsString()), Hex(typeBytes("json/getField") + fields));
  EXPECT_EQ(Hex(CreateMapV1Schema().SerializeAsString()),
            Hex(typeBytes("json/createMap") + fields));
}

// Tests the conversion between field type numbers and texts in both directions. Declaration order
// and numbers differ in this enum, so a lookup by position would go wrong: the member at index 3
// is SERVICE, while number 3 is DYNAMIC.
TEST(BuiltinTypesTest, FieldTypeTextsFollowTheMembersNotTheNumbers) {
  EXPECT_EQ(FieldTypeName(3), "DYNAMIC");
  EXPECT_EQ(FieldTypeName(4), "ONE_TIME_WRITABLE");
  EXPECT_EQ(FieldTypeName(6), "SERVICE");
  // 7 lies just above the highest member and -1 below the lowest. Numbers without a member must
  // give no text, and they must not be used to index outside a table.
  EXPECT_EQ(FieldTypeName(7), "");
  EXPECT_EQ(FieldTypeName(-1), "");
  EXPECT_EQ(FieldTypeNumber("DYNAMIC"), 3);
  EXPECT_EQ(FieldTypeNumber("ONE_TIME_WRITABLE"), 4);
  // INVALID is a declared member, so its text yields the number 0. An unknown text yields nullopt,
  // and callers must keep the two results apart.
  EXPECT_EQ(FieldTypeNumber("INVALID"), 0);
  // The match is case-sensitive; the lower-case spelling of a real member is unknown.
  EXPECT_EQ(FieldTypeNumber("dynamic"), std::nullopt);
  // Every member of the schema's enumeration has its entry.
  const auto* e = Base::FieldType_descriptor();
  // Takes the members from the descriptor, so a member added to the enum without a text for
  // FieldTypeName fails here without a new line in this test.
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(FieldTypeName(e->value(i)->number()), e->value(i)->name());
  }
}

}  // namespace
}  // namespace orvane::qxapiproto
