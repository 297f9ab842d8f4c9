// The transaction operations on resource and controller metadata, and the
// three listings: metadata page by page, resources by type, resource trees.
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_ops.h"
#include "qxapi/qxapi/wire.h"

namespace orvane::qxapi {

namespace {

using Listing = valueIterator<std::shared_ptr<const ServerMessage>>;

// An error part with the code OK counts as no error, so its presence alone does not decide.
bool carriesError(const ServerMessage& m) { return m.has_error() && m.error().code() != grpc::StatusCode::OK; }

// A sequence of the resources a listing's messages carry. The messages are
// taken one at a time as the caller iterates; stopping early drains the rest
// of the answer, so that the transaction's later answers can be read.
ResourceInfoSeq resourceSeq(std::shared_ptr<Listing> it, bool allFieldsLoaded,
                            const ::Velmorin::QX::API::Resource* (*resourceOf)(const ServerMessage&)) {
  // Shared, so that copies of the returned function agree on it: whichever copy runs first uses up
  // the listing, and every later pass yields nothing.
  auto used = std::make_shared<bool>(false);
  return [it = std::move(it), used, allFieldsLoaded,
          resourceOf](const std::function<bool(kx::Result<ResourceInfo>)>& yield) {
    if (std::exchange(*used, true)) return;
    while (it->Valid()) {
      std::shared_ptr<const ServerMessage> m = it->Value();
      // The iterator moves on before the message is used; m keeps the message alive while its
      // resource is converted.
      it->Next();
      // An answer without resources still arrives as one message, marked empty. It ends the
      // sequence without a yield.
      if (m && m->multi_message().is_empty()) break;
      // A message the stream did not deliver carries no resource: it yields
      // the conversion error of an empty item, and is the last one.
      if (!yield(newResourceFromAPI(m ? resourceOf(*m) : nullptr, allFieldsLoaded))) break;
    }
    // Reached at the end, on an empty answer and on an early stop alike. It runs only once the
    // sequence is called: a listing that nobody iterates keeps its messages queued and holds back
    // the transaction's later answers.
    it->Close();
  };
}

// The request leaves when the listing is asked for, not when it is iterated. The iterator is
// shared: the transaction puts messages in, and the sequence takes them out.
std::shared_ptr<Listing> sendListing(Tx& tx, ClientMessage req) {
  auto it = std::make_shared<Listing>(noParsing);
  tx.sendWithSettable(std::move(req), it);
  return it;
}

// What the items and the page key of one metadata page share.
struct KvPage {
  std::string next;  // written on the receive path before the message is handed over
  bool used = false;
  // Makes the page key available once; a second call gives an empty string.
  bool next_taken = false;
};

}  // namespace

void Tx::ResourceKeyValueSet(ResourceID rID, const std::string& key, const std::string& value) {
  ClientMessage req;
  auto* r = req.mutable_resource_key_value_set();
  r->set_resource_id(rID.Uint64());
  r->set_key(key);
  r->set_value(value);
  sendWithSettable(std::move(req), nullptr);
}

// NOT_FOUND becomes ErrMetadataDoesNotExist here. In the IfExists variants a missing key is an
// ordinary answer, so the same code there stands for a missing resource.
kx::Result<std::string> Tx::ResourceKeyValueGet(ResourceID rID, const std::string& key) {
  ClientMessage req;
  req.mutable_resource_key_value_get()->set_resource_id(rID.Uint64());
  req.mutable_resource_key_value_get()->set_key(key);
  return detail::awaitAnswer<std::string>(
      *this, std::move(req), [](const ServerMessage& m) { return m.resource_key_value_get().value(); },
      {{grpc::StatusCode::NOT_FOUND, ErrMetadataDoesNotExist}});
}

kx::Result<std::optional<std::string>> Tx::ResourceKeyValueGetIfExists(ResourceID rID, const std::string& key) {
  ClientMessage req;
  req.mutable_resource_key_value_get_if_exists()->set_resource_id(rID.Uint64());
  req.mutable_resource_key_value_get_if_exists()->set_key(key);
  return detail::awaitAnswer<std::optional<std::string>>(
      *this, std::move(req),
      [](const ServerMessage& m) -> std::optional<std::string> {
        const auto& a = m.resource_key_value_get_if_exists();
        // Tells a missing key from a stored empty value: the first gives nullopt, the second an
        // empty string.
        if (!a.exists()) return std::nullopt;
        return a.value();
      },
      {{grpc::StatusCode::NOT_FOUND, ErrResourceDoesNotExist}});
}

void Tx::ResourceKeyValueSetFlag(ResourceID rID, const std::string& key, bool value) {
  ClientMessage req;
  auto* r = req.mutable_resource_key_value_set_flag();
  r->set_resource_id(rID.Uint64());
  r->set_key(key);
  r->set_value(value);
  sendWithSettable(std::move(req), nullptr);
}

kx::Result<bool> Tx::ResourceKeyValueGetFlag(ResourceID rID, const std::string& key) {
  ClientMessage req;
  req.mutable_resource_key_value_get_flag()->set_resource_id(rID.Uint64());
  req.mutable_resource_key_value_get_flag()->set_key(key);
  return detail::awaitAnswer<bool>(
      *this, std::move(req), [](const ServerMessage& m) { return m.resource_key_value_get_flag().value(); },
      {{grpc::StatusCode::NOT_FOUND, ErrMetadataDoesNotExist}});
}

// A flag that was never set reads as false, the same as one stored as false.
// ResourceKeyValueGetFlag keeps the two apart by failing on the missing one.
kx::Result<bool> Tx::ResourceKeyValueGetFlagIfExists(ResourceID rID, const std::string& key) {
  ClientMessage req;
  req.mutable_resource_key_value_get_flag_if_exists()->set_resource_id(rID.Uint64());
  req.mutable_resource_key_value_get_flag_if_exists()->set_key(key);
  return detail::awaitAnswer<bool>(
      *this, std::move(req), [](const ServerMessage& m) { return m.resource_key_value_get_flag_if_exists().value(); },
      {{grpc::StatusCode::NOT_FOUND, ErrResourceDoesNotExist}});
}

void Tx::ResourceKeyValueDelete(ResourceID rID, const std::string& key) {
  ClientMessage req;
  req.mutable_resource_key_value_delete()->set_resource_id(rID.Uint64());
  req.mutable_resource_key_value_delete()->set_key(key);
  sendWithSettable(std::move(req), nullptr);
}

// Returns the pairs of one page and a function that gives the key of the next page. To walk all
// pages, pass that key as startFrom until it is empty. With the keys a, b, c and a limit of 2, the
// first page has a and b and the key is "c"; the page from "c" starts with c itself.
std::pair<KeyValueSeq, std::function<std::string()>> Tx::ResourceKeyValueList(ResourceID rID,
                                                                               const std::string& startFrom,
                                                                               int limit) {
  ClientMessage req;
  auto* r = req.mutable_resource_key_value_list();
  r->set_resource_id(rID.Uint64());
  r->set_start_from(startFrom);
  r->set_limit(static_cast<uint32_t>(limit));
  auto page = std::make_shared<KvPage>();
  // Looks at each message as it is received, whether or not the caller takes it later. The first
  // key that is not empty is kept, so it does not matter which message of the page carries it.
  auto it = std::make_shared<Listing>([page](const ServerMessage* m) {
    if (m != nullptr && page->next.empty()) page->next = m->resource_key_value_list().next();
    return noParsing(m);
  });
  sendWithSettable(std::move(req), it);

  KeyValueSeq items = [it, page](const std::function<bool(const std::string&, const std::string&)>& yield) {
    if (std::exchange(page->used, true)) return;
    static const std::string kNone;
    while (it->Valid()) {
      std::shared_ptr<const ServerMessage> m = it->Value();
      it->Next();
      // A failed message reaches the sequence without its content.
      if (!m || carriesError(*m)) {
        // The pair has no room for an error, so a failure shows as one empty pair, and its cause
        // is found in the error of the transaction. The answer of yield is ignored, as the
        // sequence ends here anyway.
        yield(kNone, kNone);
        break;
      }
      if (m->multi_message().is_empty()) break;
      const auto& rec = m->resource_key_value_list().record();
      // The strings belong to m and are valid only during the call, so a caller that wants to keep
      // them has to copy them.
      if (!yield(rec.key(), rec.value())) break;
    }
    it->Close();
  };
  auto next = [it, page]() -> std::string {
    // Asking for the key gives up the pairs not yet taken: a later pass over the items yields
    // nothing.
    page->used = true;
    // Has to come before next is read. The key may sit on a message that is still to be received,
    // and closing drains the answer up to its end.
    it->Close();
    if (std::exchange(page->next_taken, true)) return {};
    return page->next;
  };
  return {std::move(items), std::move(next)};
}

void Tx::ControllerKeyValueSet(const std::string& controllerType, const std::string& key, const std::string& value) {
  ClientMessage req;
  auto* r = req.mutable_controller_key_value_set();
  r->set_controller_type(controllerType);
  r->set_key(key);
  r->set_value(value);
  sendWithSettable(std::move(req), nullptr);
}

// Unlike ResourceKeyValueGet it names no error for NOT_FOUND. Where a key may be missing,
// ControllerKeyValueGetIfExists gives nullopt.
kx::Result<std::string> Tx::ControllerKeyValueGet(const std::string& controllerType, const std::string& key) {
  ClientMessage req;
  req.mutable_controller_key_value_get()->set_controller_type(controllerType);
  req.mutable_controller_key_value_get()->set_key(key);
  return detail::awaitAnswer<std::string>(*this, std::move(req),
                                          [](const ServerMessage& m) { return m.controller_key_value_get().value(); });
}

kx::Result<std::optional<std::string>> Tx::ControllerKeyValueGetIfExists(const std::string& controllerType,
                                                                         const std::string& key) {
  ClientMessage req;
  req.mutable_controller_key_value_get_if_exists()->set_controller_type(controllerType);
  req.mutable_controller_key_value_get_if_exists()->set_key(key);
  return detail::awaitAnswer<std::optional<std::string>>(
      *this, std::move(req), [](const ServerMessage& m) -> std::optional<std::string> {
        const auto& a = m.controller_key_value_get_if_exists();
        if (!a.exists()) return std::nullopt;
        return a.value();
      });
}

// The LoadFields option goes to the server and also marks each resource yielded, so that a caller
// can tell one listed without fields from one that has none.
ResourceInfoSeq Tx::ListResourcesByType(const ResourceType& type, const ListResourcesByTypeOptions& opts) {
  ClientMessage req;
  auto* r = req.mutable_resource_list_by_type();
  *r->mutable_resource_type() = type.ToProto();
  r->set_limit(opts.Limit);
  r->set_after(opts.After.Uint64());
  r->set_load_fields(opts.LoadFields);
  r->set_resolve_duplicates(opts.ResolveDuplicates);
  return resourceSeq(sendListing(*this, std::move(req)), opts.LoadFields, [](const ServerMessage& m) {
    // The null matters: for a message without a resource the accessor would give a default object,
    // which would look like a resource with ID 0. With null the sequence yields a conversion
    // error.
    return m.resource_list_by_type().has_resource() ? &m.resource_list_by_type().resource() : nullptr;
  });
}

ResourceInfoSeq Tx::ResourceTree(ResourceID rID, uint32_t maxDepth) {
  ClientMessage req;
  req.mutable_resource_tree()->set_resource_id(rID.Uint64());
  // Always present: the server's default depth never applies.
  req.mutable_resource_tree()->set_max_depth(maxDepth);
  // The request has no option for fields, and the resources are marked as having all of them
  // loaded.
  return resourceSeq(sendListing(*this, std::move(req)), true, [](const ServerMessage& m) {
    return m.resource_tree().has_resource() ? &m.resource_tree().resource() : nullptr;
  });
}

}  // namespace orvane::qxapi
