/*
 * Checks the dispatcher from outside by walking the request oneof through protobuf reflection and
 * sending an empty message of nearly every kind. The transaction handle has no engine, so the
 * answers come from the charge, from the handlers' own checks or from the dispatcher itself, and
 * kinds that would go further are skipped. The first test tells the handlers apart by their error
 * texts, the second covers a message with no request, and the third sets a tiny staging limit to
 * see which kinds are charged.
 */
#include "platform/core/apiserver/dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

namespace orvane::core::apiserver {
namespace {

// Every kind of the request oneof: the table routes each kind to its own
// handler (a stub gives the kind's name back, a served resource kind refuses
// the empty request with its own check), knows which kinds answer with
// several messages and which close the stream. Commit, discard and
// list-by-type (which checks nothing before the engine) need an open
// transaction: the stream's tests cover them.
TEST(DispatchTest, RoutesEveryKindOfTheRequestOneof) {
  const auto* desc = ClientMessage::descriptor()->FindOneofByName("request");
  ASSERT_NE(desc, nullptr);
  // Pins the size of the oneof, so that adding a kind fails here until it has been sorted into the
  // sets below.
  ASSERT_EQ(desc->field_count(), 54);
  // These kinds answer through the multi-message wrapper even when they fail, which the loop
  // checks on their error answers.
  const std::set<std::string> multi = {"resource_list_by_type", "resource_tree", "field_list",
                                       "resource_key_value_list"};
  // A sample of method names checked literally. The Unimplemented texts further down are built
  // from txMethodName itself, so without this sample a wrong name would agree with itself.
  const std::map<std::string, std::string> variants = {
      {"tx_open", "TxOpen"}, {"resource_get_value_id", "ResourceGetValueId"},
      {"notification_get", "NotificationGet"}, {"resource_key_value_get_flag_if_exists",
                                                "ResourceKeyValueGetFlagIfExists"}};
  // The first complaint of each handler about an empty request. The text shows that a handler of
  // the right family ran, though kinds that share a text are not told apart by it.
  const std::map<std::string, std::string> served = {
      {"resource_create_root", "specify resource type name"},
      {"resource_create_struct", "specify resource type name"},
      {"resource_create_ephemeral", "specify resource type name"},
      {"resource_create_value", "specify resource type name"},
      {"resource_create_singleton", "specify resource type name"},
      {"resource_get_value_id", "specify resource type name"},
      {"resource_get_singleton", "specify resource type name"},
      {"resource_get", "resource id must be set and greater than 0"},
      {"resource_exists", "resource id must be set and greater than 0"},
      {"resource_remove", "resource id must be set and greater than 0"},
      {"resource_set_error", "resource id must be set and greater than 0"},
      {"resource_lock_inputs", "resource id must be set and greater than 0"},
      {"resource_lock_outputs", "resource id must be set and greater than 0"},
      {"resource_name_set", "resource ID is required"},
      {"resource_name_get", "resource name is required"},
      {"resource_name_exists", "resource name is required"},
      {"resource_name_delete", "resource name is required"},
      {"resource_tree", "resource id must be set and greater than 0"},
      {"resource_tree_size", "resource id must be set and greater than 0"},
      {"field_create", "field ID is required"},
      {"field_exists", "field ID is required"},
      {"field_set", "field ID is required"},
      {"field_set_error", "field ID is required"},
      {"field_get", "field ID is required"},
      {"field_reset", "field ID is required"},
      {"field_remove", "field ID is required"},
      {"cache_set_to_field", "field ID is required"},
      {"field_list", "resource id must be set and greater than 0"},
      {"subscription_attach_filter", "specify subscription id"},
      {"subscription_detach_filter", "specify subscription id"},
      {"notification_ack", "specify subscription id"},
      {"notification_discard", "specify subscription id"},
      {"resource_key_value_set", "resource id must be set and greater than 0"},
      {"resource_key_value_get", "resource id must be set and greater than 0"},
      {"resource_key_value_get_if_exists", "resource id must be set and greater than 0"},
      {"resource_key_value_set_flag", "resource id must be set and greater than 0"},
      {"resource_key_value_get_flag", "resource id must be set and greater than 0"},
      {"resource_key_value_get_flag_if_exists", "resource id must be set and greater than 0"},
      {"resource_key_value_delete", "resource id must be set and greater than 0"},
      {"resource_key_value_list", "resource id must be set and greater than 0"},
      {"controller_key_value_set", "specify controller type"},
      {"controller_key_value_get", "specify controller type"},
      {"controller_key_value_get_if_exists", "specify controller type"}};
  // Refused before the engine, but not by a check of the request's fields.
  const std::map<std::string, std::string> refusedIdentifier = {
      {"subscription_create", "wrong local resource ID: \"NotSet\" is not local"},
      {"subscription_create_filter", "wrong local resource ID: \"NotSet\" is not local"}};
  // Kinds without a check of their own go to the engine, which this
  // transaction handle does not have.
  const std::set<std::string> reachEngine = {"resource_list_by_type", "cache_delete_expired_records", "controller_features_set",
                                             "controller_features_clear"};
  // One handle serves the whole loop, as none of the kinds sent gets as far as opening or changing
  // a transaction.
  syncTx tx;
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* field = desc->field(i);
    SCOPED_TRACE(field->name());
    if (field->name() == "tx_commit" || field->name() == "tx_discard") continue;
    if (reachEngine.contains(field->name())) continue;
    ClientMessage req;
    // A different id for each kind, for example 103 for the field at index 3, shows that the
    // answer carries the id of its own request.
    req.set_request_id(100 + i);
    // Asking for the mutable message selects this member of the oneof and leaves its fields at
    // their defaults. Without it request_case would be unset and the request would end in the
    // default branch.
    req.GetReflection()->MutableMessage(&req, field);

    Dispatched d = processTxRequest(tx, req);
    ASSERT_NE(d.answer, nullptr);
    // The two closing kinds were skipped above, so for every kind that gets here this expects
    // false.
    EXPECT_EQ(d.closed, field->name() == "tx_commit" || field->name() == "tx_discard");
    ASSERT_TRUE(d.answer->Valid());
    // Taken as a copy before Next moves the iterator on, because the checks below still read it
    // after Close.
    const ServerMessage m = d.answer->Value();
    d.answer->Next();
    EXPECT_FALSE(d.answer->Valid()) << "one message per stub answer";
    d.answer->Close();

    EXPECT_EQ(m.request_id(), uint32_t(100 + i));
    EXPECT_EQ(m.has_multi_message(), multi.contains(field->name()));
    // A failed multi-message answer is still a full sequence of one: it starts at id 1, is marked
    // as the last and is marked empty, so a client that reads until the last message stops here.
    if (m.has_multi_message()) {
      EXPECT_EQ(m.multi_message().id(), 1u);
      EXPECT_TRUE(m.multi_message().is_last());
      EXPECT_TRUE(m.multi_message().is_empty());
    }
    // All the answers in this loop are errors, and an error answer must not select a response
    // field.
    EXPECT_EQ(m.response_case(), ServerMessage::RESPONSE_NOT_SET);
    const std::string name = txMethodName(req);
    if (auto v = variants.find(field->name()); v != variants.end()) {
      EXPECT_EQ(name, "*qxapiproto.TxAPI_ClientMessage_" + v->second);
    }
    // Each group ends with continue, so a kind is held to one expected outcome and what falls
    // through all of them must be Unimplemented.
    if (auto v = served.find(field->name()); v != served.end()) {
      EXPECT_EQ(m.error().code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(m.error().message(), v->second);
      continue;
    }
    // The empty request's identifier is rejected as an ordinary error without a status of its own,
    // hence Internal and not InvalidArgument.
    if (auto v = refusedIdentifier.find(field->name()); v != refusedIdentifier.end()) {
      EXPECT_EQ(m.error().code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(m.error().message(), v->second);
      continue;
    }
    if (field->name() == "resource_create_child") {
      EXPECT_EQ(m.error().code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(m.error().message(), "child resources API is deprecated");
      continue;
    }
    // Of the 54 kinds only tx_open and notification_get are left here: 43 are in served, 2 in
    // refusedIdentifier, 4 in reachEngine, 2 close the stream and 1 is deprecated.
    EXPECT_EQ(m.error().code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(m.error().message(), "method '" + name + "' is not implemented on platform side");
  }
}

// With the oneof unset no case matches and the default branch answers. The request id must still
// come back, and the method name is a fixed placeholder because there is no variant to name.
TEST(DispatchTest, AMessageWithoutARequestIsUnimplemented) {
  syncTx tx;
  ClientMessage req;
  req.set_request_id(9);
  Dispatched d = processTxRequest(tx, req);
  EXPECT_FALSE(d.closed);
  const ServerMessage m = d.answer->Value();
  EXPECT_EQ(m.request_id(), 9u);
  EXPECT_EQ(m.error().code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(m.error().message(), "method '<UnknownTxMethod>' is not implemented on platform side");
}

// With a limit of one byte every request that stages a change is refused
// before its handler runs (this handle has no engine: a handler that ran
// would answer otherwise or fail), and no other kind is charged.
TEST(DispatchTest, OnlyRequestsThatStageAChangeAreCharged) {
  // The same 30 kinds as in stagesChange, written out again by field name so that a kind dropped
  // from or added to the switch shows up as a difference. A new kind that stages a change belongs
  // in both lists.
  const std::set<std::string> changes = {"resource_create_struct",
                                         "resource_create_value",
                                         "resource_lock_inputs",
                                         "resource_lock_outputs",
                                         "resource_remove",
                                         "resource_create_root",
                                         "resource_set_error",
                                         "resource_create_ephemeral",
                                         "resource_create_singleton",
                                         "resource_name_set",
                                         "resource_name_delete",
                                         "field_create",
                                         "field_set",
                                         "field_reset",
                                         "field_set_error",
                                         "field_remove",
                                         "subscription_create",
                                         "subscription_attach_filter",
                                         "subscription_detach_filter",
                                         "subscription_create_filter",
                                         "notification_ack",
                                         "notification_discard",
                                         "resource_key_value_set",
                                         "resource_key_value_set_flag",
                                         "resource_key_value_delete",
                                         "controller_key_value_set",
                                         "cache_set_to_field",
                                         "cache_delete_expired_records",
                                         "controller_features_set",
                                         "controller_features_clear"};
  // The first number is the limit for one transaction. Since the fixed part of a charge alone is
  // 8192, no charge can fit into one byte, however small the request.
  auto server = std::make_shared<StagedBytes>(StagingLimits{1, 0});
  syncTx tx;
  // Attached before the first request, so that the charges in the loop are measured against the
  // limits of this shared account.
  tx.staging.Attach(server);
  const auto* desc = ClientMessage::descriptor()->FindOneofByName("request");
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* field = desc->field(i);
    SCOPED_TRACE(field->name());
    // These reach the engine without a check of their own.
    if (field->name() == "tx_commit" || field->name() == "tx_discard" ||
        field->name() == "resource_list_by_type") {
      continue;
    }
    ClientMessage req;
    req.GetReflection()->MutableMessage(&req, field);
    Dispatched d = processTxRequest(tx, req);
    const ServerMessage m = d.answer->Value();
    d.answer->Close();
    // Comparing two booleans tests both directions: a listed kind must be refused by the limit,
    // and an unlisted one may fail in any other way but not with this code.
    EXPECT_EQ(m.error().code() == grpc::StatusCode::RESOURCE_EXHAUSTED,
              changes.contains(field->name()))
        << m.error().message();
    if (changes.contains(field->name())) {
      // The text names the whole amount asked for, the encoded size plus the fixed part. A request
      // that encodes to 3 bytes, for example, is reported as 8195.
      EXPECT_EQ(m.error().message(), "the transaction would stage " +
                                         std::to_string(req.ByteSizeLong() + kChangeRecordBytes) +
                                         " bytes, above the limit of 1 bytes for one transaction "
                                         "(setting core.txStagedLimit)");
    }
  }
  // Thirty charges were refused on the same handle, and neither the transaction's account nor the
  // shared one may keep any part of them; otherwise refusals would slowly use up the limit.
  EXPECT_EQ(tx.staging.Held(), 0u);
  EXPECT_EQ(server->Held(), 0u);
  // The code used for a refused charge must be one that leaves the transaction open, so that the
  // stream can go on after it.
  EXPECT_TRUE(keepsTransaction(grpc::StatusCode::RESOURCE_EXHAUSTED));
}

}  // namespace
}  // namespace orvane::core::apiserver
