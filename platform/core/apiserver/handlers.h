// The request kinds of the transaction stream that have a handler, and the
// handlers' signatures. Each family of requests defines its handlers in a
// file of its own (handlers_<family>.cpp); the dispatch table is generated
// from the list below, so a family changes only its own file.
//
// Thread safety: handlers run on the stream's worker, one at a time.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include <grpcpp/support/status.h>

#include "platform/core/apiserver/response.h"
#include "platform/core/apiserver/sync_tx.h"

namespace orvane::core::apiserver {

// Single-message kinds: S(field, Variant, handler).
#define ORVANE_TX_SINGLE_KINDS(S)                                                  \
  S(tx_commit, TxCommit, handleTxCommit)                                           \
  S(tx_discard, TxDiscard, handleTxDiscard)                                        \
  S(resource_create_struct, ResourceCreateStruct, handleResourceCreateStruct)      \
  S(resource_create_value, ResourceCreateValue, handleResourceCreateValue)         \
  S(resource_lock_inputs, ResourceLockInputs, handleResourceLockInputs)            \
  S(resource_exists, ResourceExists, handleResourceExists)                         \
  S(resource_get, ResourceGet, handleResourceGet)                                  \
  S(resource_lock_outputs, ResourceLockOutputs, handleResourceLockOutputs)         \
  S(resource_remove, ResourceRemove, handleRemoveResource)                         \
  S(resource_create_root, ResourceCreateRoot, handleRootCreate)                    \
  S(resource_set_error, ResourceSetError, handleResourceSetError)                  \
  S(resource_create_ephemeral, ResourceCreateEphemeral, handleResourceCreateEphemeral) \
  S(resource_get_value_id, ResourceGetValueId, handleResourceGetValueID)           \
  S(resource_create_singleton, ResourceCreateSingleton, handleResourceCreateSingleton) \
  S(resource_get_singleton, ResourceGetSingleton, handleResourceGetSingleton)      \
  S(resource_name_set, ResourceNameSet, handleResourceNameSet)                     \
  S(resource_name_get, ResourceNameGet, handleResourceNameGet)                     \
  S(resource_name_exists, ResourceNameExists, handleResourceNameExists)            \
  S(resource_name_delete, ResourceNameDelete, handleResourceNameDelete)            \
  S(resource_tree_size, ResourceTreeSize, handleResourceTreeSize)                  \
  S(field_create, FieldCreate, handleFieldCreate)                                  \
  S(field_set, FieldSet, handleFieldSet)                                           \
  S(field_get, FieldGet, handleFieldGet)                                           \
  S(field_reset, FieldReset, handleFieldReset)                                     \
  S(field_set_error, FieldSetError, handleFieldSetError)                           \
  S(field_remove, FieldRemove, handleFieldRemove)                                  \
  S(field_exists, FieldExists, handleFieldExists)                                  \
  S(subscription_create, SubscriptionCreate, handleSubscriptionCreate)             \
  S(subscription_attach_filter, SubscriptionAttachFilter, handleSubscriptionAttachFilter) \
  S(subscription_detach_filter, SubscriptionDetachFilter, handleSubscriptionDetachFilter) \
  S(subscription_create_filter, SubscriptionCreateFilter, handleSubscriptionCreateFilter) \
  S(notification_ack, NotificationAck, handleNotificationAck)                      \
  S(notification_discard, NotificationDiscard, handleNotificationDiscard)          \
  S(resource_key_value_set, ResourceKeyValueSet, handleResourceKeyValueSet)        \
  S(resource_key_value_get, ResourceKeyValueGet, handleResourceKeyValueGet)        \
  S(resource_key_value_get_if_exists, ResourceKeyValueGetIfExists, handleResourceKeyValueGetIfExists) \
  S(resource_key_value_set_flag, ResourceKeyValueSetFlag, handleResourceKeyValueSetFlag) \
  S(resource_key_value_get_flag, ResourceKeyValueGetFlag, handleResourceKeyValueGetFlag) \
  S(resource_key_value_get_flag_if_exists, ResourceKeyValueGetFlagIfExists,         \
    handleResourceKeyValueGetFlagIfExists)                                         \
  S(resource_key_value_delete, ResourceKeyValueDelete, handleResourceKeyValueDelete) \
  S(controller_key_value_set, ControllerKeyValueSet, handleControllerKeyValueSet)  \
  S(controller_key_value_get, ControllerKeyValueGet, handleControllerKeyValueGet)  \
  S(controller_key_value_get_if_exists, ControllerKeyValueGetIfExists,             \
    handleControllerKeyValueGetIfExists)                                           \
  S(cache_set_to_field, CacheSetToField, handleCacheSetToField)                    \
  S(cache_delete_expired_records, CacheDeleteExpiredRecords, handleCacheDeleteExpiredRecords) \
  S(controller_features_set, ControllerFeaturesSet, handleControllerFeaturesSet)   \
  S(controller_features_clear, ControllerFeaturesClear, handleControllerFeaturesClear)

// Multi-message kinds: M(field, Variant, handler).
#define ORVANE_TX_MULTI_KINDS(M)                                         \
  M(resource_list_by_type, ResourceListByType, handleResourceListByType) \
  M(resource_tree, ResourceTree, handleResourceTree)                     \
  M(field_list, FieldList, handleResourceFieldsList)                     \
  M(resource_key_value_list, ResourceKeyValueList, handleResourceKeyValueList)

// The request and answer variants of a field of the two oneofs.
template <auto Getter>
using RequestOf = std::remove_cvref_t<std::invoke_result_t<decltype(Getter), const ClientMessage&>>;
template <auto Setter>
using ResponseOf = std::remove_pointer_t<std::invoke_result_t<decltype(Setter), ServerMessage&>>;

// A single-message handler's result: the answer body, or none, and a
// status (OK: none).
template <class T>
struct Answer {
  std::optional<T> body;
  grpc::Status status;
};
// A multi-message handler's result: an item iterator with no status, or a
// failing status with no iterator.
template <class T>
struct MultiAnswer {
  std::unique_ptr<iterator<T>> items;
  grpc::Status status;
};

#define ORVANE_DECLARE_SINGLE_HANDLER(field, Variant, handler)             \
  Answer<ResponseOf<&ServerMessage::mutable_##field>> handler(syncTx& tx, \
                                                              const RequestOf<&ClientMessage::field>& req);
#define ORVANE_DECLARE_MULTI_HANDLER(field, Variant, handler)                   \
  MultiAnswer<ResponseOf<&ServerMessage::mutable_##field>> handler(syncTx& tx, \
                                                                   const RequestOf<&ClientMessage::field>& req);
ORVANE_TX_SINGLE_KINDS(ORVANE_DECLARE_SINGLE_HANDLER)
ORVANE_TX_MULTI_KINDS(ORVANE_DECLARE_MULTI_HANDLER)
#undef ORVANE_DECLARE_SINGLE_HANDLER
#undef ORVANE_DECLARE_MULTI_HANDLER

// The checks of a filter's attachment and detachment, in their order: what
// the stream kinds and the unary calls of the same requests refuse with
// InvalidArgument and the error's text before anything else is done.
[[nodiscard]] kxerr::Error checkAttachFilter(const api::SubscriptionAPI::AttachFilter::Request& req);
[[nodiscard]] kxerr::Error checkDetachFilter(const api::SubscriptionAPI::DetachFilter::Request& req);

// "method '%s' is not implemented on platform side" with the kind name.
grpc::Status notImplemented(std::string_view variant);

// A handler not yet served: its answer is Unimplemented with the kind's
// name, as for a kind without a handler.
#define ORVANE_TX_HANDLER_STUB(field, Variant, handler)                                          \
  Answer<ResponseOf<&ServerMessage::mutable_##field>> handler(syncTx&,                          \
                                                              const RequestOf<&ClientMessage::field>&) { \
    return {std::nullopt, notImplemented(#Variant)};                                             \
  }
#define ORVANE_TX_MULTI_HANDLER_STUB(field, Variant, handler)                                           \
  MultiAnswer<ResponseOf<&ServerMessage::mutable_##field>> handler(syncTx&,                            \
                                                                   const RequestOf<&ClientMessage::field>&) { \
    return {nullptr, notImplemented(#Variant)};                                                         \
  }

}  // namespace orvane::core::apiserver
