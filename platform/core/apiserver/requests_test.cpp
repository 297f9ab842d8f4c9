// The field, subscription, notification and key-value request families of
// the transaction stream, through a real gRPC client against a real core.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "platform/core/apiserver/test_server.h"
#include "platform/interfaces/itx/itx.h"

namespace orvane::core::apiserver {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace pb = ::Velmorin::QX;

// Checks what the server answers to field, key-value, subscription and notification requests, both
// when they succeed and when they are refused. Small builders make one request message each, and
// the tests string them into transaction streams that are committed, only read, or compared by
// their last answer. Within a stream a client names new resources by identifiers that carry the
// local bit; later streams must use the persistent ones taken from the answers. Answer 0 belongs
// to the open, so the answer to the first request is at index 1 wherever the answers are not
// stripped.
pb::Base::FieldRef Ref(uint64_t rid, const std::string& name) {
  pb::Base::FieldRef r;
  r.set_resource_id(rid);
  r.set_field_name(name);
  return r;
}
ClientMessage FieldCreate(uint64_t rid, const std::string& name, pb::Base::FieldType type = pb::Base::DYNAMIC) {
  ClientMessage m;
  m.mutable_field_create()->set_type(type);
  // With neither resource nor name the reference stays absent from the message, which is what
  // "field ID is required" is about. Assigning an empty `Ref` would make it present and test
  // another check: resource 0 with name "x" is present and gets "reference must have resource_id
  // to be set".
  if (rid != 0 || !name.empty()) *m.mutable_field_create()->mutable_id() = Ref(rid, name);
  return m;
}
// The value is a reference as well. With the default empty `vname` it points to the resource
// `vrid` itself, and with a name to that field of the resource.
ClientMessage FieldSet(uint64_t rid, const std::string& name, uint64_t vrid, const std::string& vname = "") {
  ClientMessage m;
  *m.mutable_field_set()->mutable_field() = Ref(rid, name);
  *m.mutable_field_set()->mutable_value() = Ref(vrid, vname);
  return m;
}
ClientMessage FieldGet(uint64_t rid, const std::string& name) {
  ClientMessage m;
  *m.mutable_field_get()->mutable_field() = Ref(rid, name);
  return m;
}
ClientMessage FieldExists(uint64_t rid, const std::string& name) {
  ClientMessage m;
  *m.mutable_field_exists()->mutable_field() = Ref(rid, name);
  return m;
}
ClientMessage FieldRemove(uint64_t rid, const std::string& name) {
  ClientMessage m;
  *m.mutable_field_remove()->mutable_field() = Ref(rid, name);
  return m;
}
// The list starts at `from` itself, not after it, so the `next` of one page can be passed on
// unchanged as the start of the following one. An empty `from` starts at the first field and a
// limit of 0 sets no limit.
ClientMessage FieldList(uint64_t rid, const std::string& from, uint32_t limit) {
  ClientMessage m;
  m.mutable_field_list()->set_resource_id(rid);
  m.mutable_field_list()->set_start_from(from);
  m.mutable_field_list()->set_limit(limit);
  return m;
}
ClientMessage CachePeriod(uint64_t rid, const std::string& name, std::optional<int64_t> nanos) {
  ClientMessage m;
  *m.mutable_cache_set_to_field()->mutable_id() = Ref(rid, name);
  // An absent period and a period of 0 are different requests. Without a value the duration is
  // left out and the server answers "invalid nil Duration"; with 0 the calls below make it
  // present, and the lower bound of one millisecond refuses it.
  if (nanos) {
    // A duration travels as whole seconds and a remainder: 1500000000 becomes 1 second and
    // 500000000 nanoseconds. Division and remainder both round toward zero, so the two parts of a
    // negative period would have the same sign, as the duration format demands, and the remainder
    // fits 32 bits.
    m.mutable_cache_set_to_field()->mutable_period()->set_seconds(*nanos / 1000000000);
    m.mutable_cache_set_to_field()->mutable_period()->set_nanos(static_cast<int32_t>(*nanos % 1000000000));
  }
  return m;
}
ClientMessage DeleteExpired() {
  ClientMessage m;
  // Asking for the mutable part is what selects this request in the message. It has no field to
  // fill here, so the returned pointer is dropped; without the call the message would carry no
  // request.
  m.mutable_cache_delete_expired_records();
  return m;
}
ClientMessage KVSet(uint64_t rid, const std::string& key, const std::string& value) {
  ClientMessage m;
  m.mutable_resource_key_value_set()->set_resource_id(rid);
  m.mutable_resource_key_value_set()->set_key(key);
  m.mutable_resource_key_value_set()->set_value(value);
  return m;
}
ClientMessage KVGet(uint64_t rid, const std::string& key) {
  ClientMessage m;
  m.mutable_resource_key_value_get()->set_resource_id(rid);
  m.mutable_resource_key_value_get()->set_key(key);
  return m;
}
// Differs from `KVGet` in how a missing key is told: the answer says that it does not exist, where
// `KVGet` answers with error 5.
ClientMessage KVGetIfExists(uint64_t rid, const std::string& key) {
  ClientMessage m;
  m.mutable_resource_key_value_get_if_exists()->set_resource_id(rid);
  m.mutable_resource_key_value_get_if_exists()->set_key(key);
  return m;
}
ClientMessage KVSetFlag(uint64_t rid, const std::string& key, bool v) {
  ClientMessage m;
  m.mutable_resource_key_value_set_flag()->set_resource_id(rid);
  m.mutable_resource_key_value_set_flag()->set_key(key);
  m.mutable_resource_key_value_set_flag()->set_value(v);
  return m;
}
ClientMessage KVGetFlag(uint64_t rid, const std::string& key, bool ifExists = false) {
  ClientMessage m;
  // Only the chosen side of the conditional runs, so just one of the two requests is selected in
  // the message. Both sides yield the same pointer type, which lets the lines below fill either.
  auto* r = ifExists ? m.mutable_resource_key_value_get_flag_if_exists() : m.mutable_resource_key_value_get_flag();
  r->set_resource_id(rid);
  r->set_key(key);
  return m;
}
ClientMessage KVDelete(uint64_t rid, const std::string& key) {
  ClientMessage m;
  m.mutable_resource_key_value_delete()->set_resource_id(rid);
  m.mutable_resource_key_value_delete()->set_key(key);
  return m;
}
ClientMessage KVList(uint64_t rid, const std::string& from, uint32_t limit) {
  ClientMessage m;
  m.mutable_resource_key_value_list()->set_resource_id(rid);
  m.mutable_resource_key_value_list()->set_start_from(from);
  m.mutable_resource_key_value_list()->set_limit(limit);
  return m;
}
// The identifier must be local and must not carry the root bit, although the subscription that
// results without `gc` is a root. Callers here leave `gc` at false.
ClientMessage SubCreate(uint64_t id, bool blocking, bool gc = false) {
  ClientMessage m;
  m.mutable_subscription_create()->set_id(id);
  m.mutable_subscription_create()->set_blocking(blocking);
  m.mutable_subscription_create()->set_gc(gc);
  return m;
}
// Selects the creation of resources of this type in version "1"; a resource created with another
// version would not match. Callers may narrow the filter further by setting a resource identifier
// on the returned copy.
pb::RTypes::NotificationFilter CreatedOf(const std::string& type) {
  pb::RTypes::NotificationFilter f;
  f.mutable_resource_type()->set_name(type);
  f.mutable_resource_type()->set_version("1");
  f.mutable_event_filter()->set_resource_created(true);
  return f;
}
ClientMessage FilterCreate(uint64_t id, const pb::RTypes::NotificationFilter& f) {
  ClientMessage m;
  m.mutable_subscription_create_filter()->set_id(id);
  *m.mutable_subscription_create_filter()->mutable_filter() = f;
  return m;
}
// `sub` and `filter` may be local identifiers, but then both must have been created earlier in the
// same stream. The name is what `Detach` uses later and what a notification reports as its filter.
ClientMessage Attach(uint64_t sub, const std::string& name, uint64_t filter) {
  ClientMessage m;
  m.mutable_subscription_attach_filter()->set_subscription_id(sub);
  m.mutable_subscription_attach_filter()->set_filter_name(name);
  m.mutable_subscription_attach_filter()->set_filter_id(filter);
  return m;
}
ClientMessage Detach(uint64_t sub, const std::string& name) {
  ClientMessage m;
  m.mutable_subscription_detach_filter()->set_subscription_id(sub);
  m.mutable_subscription_detach_filter()->set_filter_name(name);
  return m;
}
// Builds one of two requests that take the same pair of identifiers: an acknowledgement, or a
// discard if `discard` is true. Only the branch taken touches the message, so the other request
// stays unselected.
ClientMessage Ack(uint64_t sub, uint64_t event, bool discard = false) {
  ClientMessage m;
  if (discard) {
    m.mutable_notification_discard()->set_subscription_id(sub);
    m.mutable_notification_discard()->set_event_id(event);
  } else {
    m.mutable_notification_ack()->set_subscription_id(sub);
    m.mutable_notification_ack()->set_event_id(event);
  }
  return m;
}
// The data is sent as given. Callers pass a quoted text such as "\"b\"", with the quotes as part
// of the data.
ClientMessage ValueCreate(uint64_t id, const std::string& data) {
  ClientMessage m;
  m.mutable_resource_create_value()->set_id(id);
  m.mutable_resource_create_value()->mutable_type()->set_name("test/value");
  m.mutable_resource_create_value()->mutable_type()->set_version("1");
  m.mutable_resource_create_value()->set_data(data);
  return m;
}
ClientMessage ResourceRemove(uint64_t id) {
  ClientMessage m;
  m.mutable_resource_remove()->set_id(id);
  return m;
}

// Adds to the shared fixture the steps that several tests repeat: committing a root or a
// subscription, reading in a transaction of its own, and polling. The helpers use the fixture's
// client `tcp_`, and their results are persistent identifiers or plain answers that stay usable
// after the stream has ended.
class RequestsTest : public ApiFixture {
 protected:
  // A committed root; its persistent identifier.
  uint64_t CommittedRoot(const std::string& type = "test/root") {
    // `Committed` puts the open before the requests and the commit after them, so the creation is
    // answered at index 1. The local identifier can be the same in each call because it has a
    // meaning only within its stream.
    auto a = Committed({Root(kRoot | kLocal | 1, type)});
    // 0 stands for a setup that did not get as far as the creation's answer. The server refuses 0
    // as a resource identifier, so it cannot be mistaken for a real root.
    return a.size() > 1 ? a[1].resource_create_root().resource_id() : 0;
  }
  // The names and next of a field list answer.
  static std::pair<std::vector<std::string>, std::string> Names(const std::vector<ServerMessage>& msgs) {
    std::pair<std::vector<std::string>, std::string> out;
    for (const auto& m : msgs) {
      // A list without entries still sends one message, marked as empty. Counting it would add an
      // empty name to the result.
      if (m.multi_message().is_empty()) continue;
      out.first.push_back(m.field_list().field().id().field_name());
      // The server puts `next` on the answer that uses up the limit. For the fields b, c and aa
      // with limit 2, b comes with an empty `next` and c with "aa", so the pair returned is b, c
      // and "aa".
      if (!m.field_list().next().empty()) out.second = m.field_list().next();
    }
    return out;
  }
  // Works as `Names` does, on the entries of a key-value list: the empty marker is skipped and the
  // last non-empty `next` is kept.
  static std::pair<std::vector<std::string>, std::string> Keys(const std::vector<ServerMessage>& msgs) {
    std::pair<std::vector<std::string>, std::string> out;
    for (const auto& m : msgs) {
      if (m.multi_message().is_empty()) continue;
      out.first.push_back(m.resource_key_value_list().record().key());
      if (!m.resource_key_value_list().next().empty()) out.second = m.resource_key_value_list().next();
    }
    return out;
  }
  // The answers of one read-only request after the open.
  std::vector<ServerMessage> ReadOnly(const ClientMessage& req) {
    // The false makes the transaction read-only. It is not committed, and as a separate stream it
    // sees what earlier transactions have committed.
    auto t = Talk(*tcp_, {Open("read", false), req});
    // This is the status of the whole call. A not-found answer does not end the stream, so callers
    // can use this helper for missing resources and look at the error inside the answer.
    EXPECT_TRUE(t.status.ok()) << t.status.error_message();
    // Drops the open's answer, so that index 0 is the first answer to the request. The check is
    // needed because erasing from an empty vector is undefined, and the vector is empty if the
    // call failed before the open was answered.
    if (!t.answers.empty()) t.answers.erase(t.answers.begin());
    return t.answers;
  }
  // A subscription whose filter "created" selects new resources of type;
  // its persistent identifier.
  uint64_t CommittedSubscription(const std::string& type, bool blocking) {
    // The attach comes last because it names the subscription and the filter by the local
    // identifiers that the two requests before it introduce. The subscription is the first
    // request, so its answer is at index 1.
    auto a = Committed({SubCreate(kLocal | 1, blocking), FilterCreate(kLocal | 2, CreatedOf(type)),
                        Attach(kLocal | 1, "created", kLocal | 2)});
    return a.size() > 1 ? a[1].subscription_create().subscription_id() : 0;
  }
  std::vector<api::Notification> Poll(uint64_t sub, std::chrono::milliseconds deadline, grpc::Status* st = nullptr) {
    // A client context serves a single call, so each poll makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    api::NotificationAPI::Get::Request req;
    req.set_subscription(sub);
    api::NotificationAPI::Get::Response resp;
    grpc::Status s = tcp_->NotificationsGet(&ctx, req, &resp);
    if (st) *st = s;
    // An empty result has several causes: the deadline passed, or the call was refused. Callers
    // that need to tell them apart pass `st`.
    return {resp.notifications().begin(), resp.notifications().end()};
  }
};

TEST_F(RequestsTest, FieldRequestsCheckTheReferenceFirstAndKeepTheTransactionOnNotFound) {
  const uint64_t r = kRoot | kLocal | 1;
  // Each row holds a name, the requests, and the code and text wanted in the last answer; a
  // trailing false makes the transaction read-only. The codes are those of gRPC, such as 3 for an
  // invalid argument and 13 for an internal error. A row can also prove that a stream went on:
  // `FieldGet` of "missing" is followed by requests that end with code 0, which a closed stream
  // could not give.
  const std::vector<LastAnswerCase> cases = {
      {"no reference", {Root(r), FieldCreate(0, "")}, 3, "field ID is required"},
      {"resource 0", {Root(r), FieldCreate(0, "x")}, 3, "reference must have resource_id to be set"},
      {"no name", {Root(r), FieldCreate(r, "")}, 3, "field name is required for field ID"},
      {"no type, the reference first", {Root(r), FieldCreate(r, "x", pb::Base::INVALID)}, 3, "specify field type"},
      {"a value without resource", {Root(r), FieldCreate(r, "d"), FieldSet(r, "d", 0, "x")}, 3,
       "reference must have resource_id to be set"},
      {"a missing field is not found and the transaction goes on",
       {Root(r), FieldGet(r, "missing"), FieldCreate(r, "d"), FieldGet(r, "d")}, 0, ""},
      {"a missing field is removed without effect", {Root(r), FieldRemove(r, "missing")}, 0, ""},
      {"an unknown local identifier ends the call", {FieldExists(kLocal | 9, "x")}, 13,
       "cannot find resource by local TX ID: \"NL:0x9\""},
      {"a cache period needs a duration", {Root(r), FieldCreate(r, "d"), CachePeriod(r, "d", std::nullopt)}, 3,
       "invalid nil Duration"},
      {"a cache period of 0", {Root(r), FieldCreate(r, "d"), CachePeriod(r, "d", 0)}, 13,
       "cache period must be greater or equal than one millisecond"},
      {"expired cache records in a read-only transaction", {DeleteExpired()}, 13, "read-only transaction", false},
      {"no expired cache records", {DeleteExpired()}, 0, ""},
  };
  ExpectLastAnswers(*tcp_, cases);
}

TEST_F(RequestsTest, FieldsSetToResourcesAndToFieldsResolveAtCommit) {
  const uint64_t a = kRoot | kLocal | 1, b = kLocal | 2;
  // The last request reads `toField` before the commit, to show its state while the transaction is
  // still open.
  auto w = Committed({Root(a), ValueCreate(b, "\"b\""), FieldCreate(a, "toRes", pb::Base::ONE_TIME_WRITABLE), FieldCreate(a, "toField"), FieldSet(a, "toRes", b),
                      FieldSet(a, "toField", b), FieldGet(a, "toField")});
  // The open, seven requests and the commit make nine answers. The indexes below depend on this: 1
  // is the root, 2 the value, 3 the creation of `toRes` and 7 the read of `toField`. A request
  // added in between shifts them.
  ASSERT_EQ(w.size(), 9u);
  // The answers are the source of the persistent identifiers. `a` and `b` are local to the stream
  // above and mean nothing in the transactions below.
  const uint64_t pa = w[1].resource_create_root().resource_id(), pbid = w[2].resource_create_value().resource_id();
  EXPECT_EQ(w[3].field_create().global_id().resource_id(), pa) << "answers carry the persistent identifier";
  EXPECT_EQ(w[7].field_get().field().type(), pb::Base::DYNAMIC);
  EXPECT_EQ(w[7].field_get().field().value_status(), api::Field::RESOLVED)
      << "a direct resource reference counts as resolved at once";

  // Reads both field types back in new transactions, so the values come from what was committed
  // and not from the state of the writing stream.
  for (const char* name : {"toRes", "toField"}) {
    SCOPED_TRACE(name);
    auto got = ReadOnly(FieldGet(pa, name));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].field_get().field().value(), pbid);
    EXPECT_EQ(got[0].field_get().field().value_status(), api::Field::RESOLVED);
  }
  // A field that exists is accepted again, whatever type is asked for.
  auto again = Talk(*tcp_, {Open("again"), FieldCreate(pa, "toRes", pb::Base::DYNAMIC), FieldGet(pa, "toRes")});
  // The open, the creation and the read are answered. The stream has no commit, so this repeated
  // creation leaves nothing behind.
  ASSERT_EQ(again.answers.size(), 3u);
  EXPECT_FALSE(again.answers[1].has_error()) << again.answers[1].error().message();
  // The creation asked for a dynamic field and got no error, yet the field keeps the type it was
  // first created with. A client must read the type back if it depends on it.
  EXPECT_EQ(again.answers[2].field_get().field().type(), pb::Base::ONE_TIME_WRITABLE);
}

TEST_F(RequestsTest, FieldListPagesByNameLengthThenBytes) {
  const uint64_t r = kRoot | kLocal | 1;
  // The fields are created in the order b, aa, c, which is neither the order of the list nor plain
  // alphabetical order. A list that merely followed creation would fail the cases below.
  auto w = Committed({Root(r), FieldCreate(r, "b"), FieldCreate(r, "aa"), FieldCreate(r, "c")});
  const uint64_t root = w[1].resource_create_root().resource_id();
  struct Case {
    std::string from;
    uint32_t limit;
    std::vector<std::string> names;
    std::string next;
  };
  // Shorter names come first, so c precedes aa. Limit 2 stops after c and names aa as the
  // continuation, and starting from aa includes it. Limit 3 equals the number of fields: the page
  // is full but nothing follows, so `next` stays empty.
  for (const Case& c : std::vector<Case>{{"", 2, {"b", "c"}, "aa"},
                                         {"aa", 2, {"aa"}, ""},
                                         {"", 0, {"b", "c", "aa"}, ""},
                                         {"", 3, {"b", "c", "aa"}, ""}}) {
    SCOPED_TRACE(c.from + "/" + std::to_string(c.limit));
    auto got = Names(ReadOnly(FieldList(root, c.from, c.limit)));
    EXPECT_EQ(got.first, c.names);
    EXPECT_EQ(got.second, c.next);
  }
  // Fields created in the same transaction are not stored yet.
  auto t = Talk(*tcp_, {Open("t"), Root(r), FieldCreate(r, "x"), FieldList(r, "", 0)});
  ASSERT_EQ(t.answers.size(), 4u);
  // The one message of an empty list is both the empty marker and the last answer, which tells the
  // client that the list has ended and is not just slow.
  EXPECT_TRUE(t.answers[3].multi_message().is_empty());
  EXPECT_TRUE(t.answers[3].multi_message().is_last());
}

TEST_F(RequestsTest, KeyValueRequestsOfAResourceStore) {
  const uint64_t root = CommittedRoot();
  // The rows leave the store of this root empty, since each write is refused and the deletes find
  // nothing; the count of answers further down relies on that. In the row of the missing resource
  // the read is not found and the delete after it still succeeds, so the stream survived. That
  // identifier has no local bit and is therefore looked up as a persistent one.
  const std::vector<LastAnswerCase> cases = {
      {"an empty value", {KVSet(root, "k", "")}, 3, "specify value"},
      {"no resource", {KVSet(0, "k", "v")}, 3, "resource id must be set and greater than 0"},
      {"a missing key", {KVGet(root, "missing")}, 5, "from KV: metadata: a key is not found"},
      {"a delete without key", {KVDelete(root, "")}, 3, "specify key to delete"},
      {"a missing resource is not found", {KVGet(kRoot | 999999, "k"), KVDelete(root, "missing")}, 0, ""},
      {"a lease record is the server's", {KVSet(root, "internal/locks/leasedBy", "x")}, 7,
       "key \"internal/locks/leasedBy\" is reserved for the server"},
      {"so is the list of a controller's features", {KVGet(root, "resourceAPIFeatures/keys")}, 7,
       "key \"resourceAPIFeatures/keys\" is reserved for the server"},
      {"a write in a read-only transaction", {KVSet(root, "k", "v")}, 13, "read-only transaction", false},
  };
  ExpectLastAnswers(*tcp_, cases);

  auto t = Talk(*tcp_, {Open("kv"), KVSetFlag(root, "flag", false), KVGetFlag(root, "flag"),
                        KVGetIfExists(root, "missing"), KVGetFlag(root, "missing", true),
                        KVSet(root, "ctl/ctlsdk/bootstrapDone", "17"), KVGet(root, "ctl/ctlsdk/bootstrapDone"),
                        KVList(root, "", 0), Commit()});
  // Nine messages give ten answers because the list sends one for each of its two entries,
  // "ctl/ctlsdk/bootstrapDone" and "flag". The first is at index 7, the second at 8 and the commit
  // at 9.
  ASSERT_EQ(t.answers.size(), 10u) << t.status.error_message();
  for (const auto& a : t.answers) EXPECT_FALSE(a.has_error()) << a.error().message();
  EXPECT_FALSE(t.answers[2].resource_key_value_get_flag().value());
  // A missing key is an ordinary answer for this request, so the loop above finds no error in it
  // and the stream goes on.
  EXPECT_FALSE(t.answers[3].resource_key_value_get_if_exists().exists());
  // A missing flag reads as false through the request that tolerates absence. The value alone does
  // not tell it from a flag stored as false, like the one read at index 2.
  EXPECT_FALSE(t.answers[4].resource_key_value_get_flag().value());
  EXPECT_EQ(t.answers[6].resource_key_value_get().value(), "17");
  EXPECT_EQ(t.answers[7].resource_key_value_list().record().key(), "ctl/ctlsdk/bootstrapDone")
      << "a value set in the transaction is listed in it";
}

TEST_F(RequestsTest, KeyValueListPagesAndSkipsTheServersKeys) {
  const uint64_t root = CommittedRoot();
  Committed({KVSet(root, "a", "1"), KVSet(root, "b", "2"), KVSet(root, "c", "3")});
  // A lease record, as the core writes it, between b and c.
  {
    // The record is written through the core and not through the client, because the server
    // refuses this key to clients with code 7.
    auto tx = core_->NewTx(kxctx::Context::Background(), {.name = "lease", .writable = true});
    ASSERT_TRUE(tx.has_value());
    auto store = (*tx)->ResourceMetadata(model::ResourceID(root), {});
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    const std::string k = "internal/locks/leasedBy";
    // `SetValue` and `Commit` return an error that tests as true when there is one, hence the
    // false that is wanted here. The commit is needed for the lists below, which run in
    // transactions of their own.
    ASSERT_FALSE((*store)->SetValue(db::Encoded(db::Bytes(k.begin(), k.end())), db::Encoded(db::Bytes{1})));
    ASSERT_FALSE((*tx)->Commit());
  }
  struct Case {
    std::string from;
    uint32_t limit;
    std::vector<std::string> keys;
    std::string next;
  };
  // The lease record lies in the same store, so it must neither be listed nor be offered as a
  // `next`. From b with limit 1 the page is b and continues at c; with limit 2 it ends at c, and
  // `next` must be empty although the store holds more than the client may see.
  for (const Case& c : std::vector<Case>{{"b", 1, {"b"}, "c"},
                                         {"b", 0, {"b", "c"}, ""},
                                         {"b", 2, {"b", "c"}, ""},
                                         {"", 0, {"a", "b", "c"}, ""}}) {
    SCOPED_TRACE(c.from + "/" + std::to_string(c.limit));
    auto got = Keys(ReadOnly(KVList(root, c.from, c.limit)));
    EXPECT_EQ(got.first, c.keys);
    EXPECT_EQ(got.second, c.next);
  }
  auto missing = ReadOnly(KVList(kRoot | 999999, "", 0));
  // A missing resource gives a single error answer, not the marker of an empty list, so a client
  // can tell "no such store" from "nothing in it".
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].error().code(), 5) << missing[0].error().message();
}

TEST_F(RequestsTest, SubscriptionRequestsCheckIdentifiersAndAttachIdempotently) {
  const uint64_t r = kRoot | kLocal | 1;
  // In the texts, NG, RL and NL stand before the number of the identifier: 5 without the local bit
  // is "NG:0x5", with root and local bits "RL:0x5", and `kLocal | 3` is "NL:0x3". The filter row
  // shows the full value instead, where `kLocal | 0xAB` gives 0x40000000000000AB. The row that
  // attaches twice ends by detaching a name that was not attached, which is accepted as well.
  const std::vector<LastAnswerCase> cases = {
      {"a persistent identifier", {SubCreate(5, false)}, 13, "wrong local resource ID: \"NG:0x5\" is not local"},
      {"a root identifier", {SubCreate(kRoot | kLocal | 5, false)}, 13,
       "wrong local resource ID: subscription ID \"RL:0x5\" can't be root"},
      {"a filter of an unknown local resource",
       {[] {
         auto f = CreatedOf("test/root");
         f.set_resource_id(kLocal | 0xAB);
         return FilterCreate(kLocal | 2, f);
       }()},
       13, "cannot get global ID of resource 0x40000000000000AB in filter: "},
      {"attach without filter", {Attach(7, "n", 0)}, 3, "specify filter to attach"},
      {"attach to a subscription of another transaction", {Attach(kLocal | 3, "n", 5)}, 13,
       "subscription ID \"NL:0x3\" is local, but resource was created in another transaction"},
      {"event 0", {Ack(7, 0)}, 3, "specify event id"},
      {"attached twice, detached and detached again",
       {SubCreate(kLocal | 1, false), FilterCreate(kLocal | 2, CreatedOf("test/root")),
        Attach(kLocal | 1, "n", kLocal | 2), Attach(kLocal | 1, "n", kLocal | 2), Detach(kLocal | 1, "n"),
        Detach(kLocal | 1, "never")},
       0, ""},
      {"a filter by a resource of this stream", {Root(r), [&] {
                                                    // The filter names the root by its local identifier,
                                                    // which works because the creation of the root comes
                                                    // first in the same stream. The row with 0xAB above
                                                    // differs only in that nothing created the resource.
                                                    auto f = CreatedOf("test/root");
                                                    f.set_resource_id(r);
                                                    return FilterCreate(kLocal | 2, f);
                                                  }()},
       0, ""},
  };
  ExpectLastAnswers(*tcp_, cases);

  auto t = Talk(*tcp_, {Open("s"), SubCreate(kLocal | 1, false), SubCreate(kLocal | 2, false),
                        FilterCreate(kLocal | 3, CreatedOf("x")), FilterCreate(kLocal | 4, CreatedOf("x"))});
  ASSERT_EQ(t.answers.size(), 5u);
  // The mask keeps the two marker bits. Equality with `kRoot` means that the root bit is set and
  // the local bit is clear, so the answer carries a persistent root although the request used a
  // local identifier without the root bit.
  EXPECT_EQ(t.answers[1].subscription_create().subscription_id() & (kRoot | kLocal), kRoot)
      << "without gc a subscription is a root";
  EXPECT_NE(t.answers[1].subscription_create().subscription_id(), t.answers[2].subscription_create().subscription_id());
  // The two filters have different local identifiers but equal content, and content decides.
  // Subscriptions behave differently: two equal requests above give two subscriptions.
  EXPECT_EQ(t.answers[3].subscription_create_filter().filter_id(), t.answers[4].subscription_create_filter().filter_id())
      << "identical filters are one";
}

TEST_F(RequestsTest, AFilteredSubscriptionIsWokenByACommitAndItsAckReleasesTheEvent) {
  // Blocking is what makes the second half of the test possible, since the creation's event is
  // then held until its notification is acknowledged.
  const uint64_t sub = CommittedSubscription("test/watched", true);
  ASSERT_NE(sub, 0u);
  grpc::Status st;
  // Nothing of the watched type has been created yet, so the poll must wait until its deadline and
  // come back without notifications.
  EXPECT_TRUE(Poll(sub, 100ms, &st).empty());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << "the deadline ends an empty poll";

  // The launch policy forces a thread of its own. A deferred task would not start before `get`,
  // and the wait below would report it as deferred instead of running.
  auto woken = std::async(std::launch::async, [&] { return Poll(sub, 30s); });
  // Shows that the poll is still open before the commit that should wake it. Without this, a poll
  // that returned at once would not be noticed here.
  EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout) << "an empty queue does not answer";
  auto w = Committed({Root(kRoot | kLocal | 1, "test/watched")});
  // The open's answer carries the transaction's identifier, which `TxSync` needs below to wait for
  // the events of this very commit.
  const uint64_t txID = w[0].tx_open().tx().id();
  // Waits for the poll, which ends at the latest with its own deadline of 30 seconds. A
  // notification that did not arrive then shows as a wrong size and not as a hanging test.
  auto got = woken.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subscription_id(), sub);
  EXPECT_EQ(got[0].filter_name(), "created");
  EXPECT_TRUE(got[0].events().resource_created());
  EXPECT_EQ(got[0].resource_id(), w[1].resource_create_root().resource_id());
  EXPECT_TRUE(got[0].has_payload()) << "a notification without payload carries an empty one";

  // The blocking notification holds the creation's event until the ack.
  auto sync = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    api::TxAPI::Sync::Request req;
    req.set_tx_id(txID);
    api::TxAPI::Sync::Response resp;
    return tcp_->TxSync(&ctx, req, &resp);
  });
  EXPECT_EQ(sync.wait_for(50ms), std::future_status::timeout) << "the event waits for the acknowledgement";
  // The same event is acknowledged twice in one transaction. The second finds nothing and gets
  // code 5, but neither the stream nor the commit suffers from it.
  auto ack = Talk(*tcp_, {Open("ack"), Ack(sub, got[0].event_id()), Ack(sub, got[0].event_id()), Commit()});
  ASSERT_EQ(ack.answers.size(), 4u);
  EXPECT_FALSE(ack.answers[1].has_error()) << ack.answers[1].error().message();
  EXPECT_EQ(ack.answers[2].error().code(), 5) << "the second acknowledgement finds nothing";
  EXPECT_TRUE(ack.answers[3].tx_commit().success());
  // Must come after the committed acknowledgement, since that is what lets the waiting call
  // return.
  EXPECT_TRUE(sync.get().ok());
}

// The server's own subscriptions, the queue cleanup's and one that an
// in-server controller made beside its registered one: nothing of the API
// changes one or takes its notifications.
TEST_F(RequestsTest, TheServersSubscriptionsAreRefusedAndStayAsTheyWere) {
  const uint64_t kept = CommittedSubscription("test/kept", true);
  ASSERT_NE(kept, 0u);
  // The subscription is made through the client and marked afterwards. The mark needs the
  // persistent identifier, and the attachment in the setup would be refused on a subscription that
  // is already kept.
  core_->KeepFromClients(model::SubscriptionID(kept));
  struct Owned {
    const char* name;
    uint64_t id;
    std::string filter;
  };
  // Covers both ways in which a subscription belongs to the server: the one it made itself, with a
  // filter named "main", and one marked in the line above, with "created". The same checks run on
  // each.
  for (const Owned& o : {Owned{"queue cleanup", core_->ServerSubscription().Uint64(), "main"},
                         Owned{"kept from clients", kept, "created"}}) {
    SCOPED_TRACE(o.name);
    const uint64_t owned = o.id;
    ASSERT_NE(owned, 0u);
    // The text names the subscription in the core's own notation, so it is built from the
    // identifier and then compared with both stream answers and the status of the poll.
    const std::string denied =
        "subscription \"" + model::ResourceID(owned).String() + "\" is owned by the server";
    // The rows reach the subscription by its dedicated requests and also by plain resource and
    // field requests, since its filters are fields named "filter/" and the filter's name.
    // Acknowledge and discard use event 1, which need not exist: ownership is checked before the
    // event is looked up, otherwise the answer would not be code 7. Creating a filter stays
    // allowed, so the attach row is refused at its last request.
    const std::vector<LastAnswerCase> cases = {
        {"remove", {ResourceRemove(owned)}, 7, denied},
        {"write its filter field", {FieldSet(owned, "filter/" + o.filter, owned)}, 7, denied},
        {"reset its settings", {[&] {
           ClientMessage m;
           *m.mutable_field_reset()->mutable_field() = Ref(owned, "settings");
           return m;
         }()},
         7, denied},
        {"attach",
         {FilterCreate(kLocal | 2, CreatedOf("x")), Attach(owned, o.filter, kLocal | 2)},
         7,
         denied},
        {"detach", {Detach(owned, o.filter)}, 7, denied},
        {"acknowledge", {Ack(owned, 1)}, 7, denied},
        {"discard", {Ack(owned, 1, true)}, 7, denied},
    };
    ExpectLastAnswers(*tcp_, cases);
    grpc::Status st;
    // The refusal has to come at once in place of a wait. A poll that was let in and found an
    // empty queue would end with the deadline's code and fail the comparison.
    Poll(owned, 10s, &st);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), denied);
    // The filter calls also exist outside the transaction stream. They are tried separately,
    // because a check made only for the stream's requests would leave these two open.
    for (auto [name, detach] : {std::pair{"attach", false}, std::pair{"detach", true}}) {
      SCOPED_TRACE(name);
      grpc::ClientContext ctx;
      if (detach) {
        api::SubscriptionAPI::DetachFilter::Request req;
        req.set_subscription_id(owned);
        req.set_filter_name(o.filter);
        api::SubscriptionAPI::DetachFilter::Response resp;
        st = tcp_->SubscriptionDetachFilter(&ctx, req, &resp);
      } else {
        api::SubscriptionAPI::AttachFilter::Request req;
        req.set_subscription_id(owned);
        req.set_filter_name(o.filter);
        // The number need not name an existing filter, as the call must be refused for its
        // subscription before the filter matters.
        req.set_filter_id(1);
        api::SubscriptionAPI::AttachFilter::Response resp;
        st = tcp_->SubscriptionAttachFilter(&ctx, req, &resp);
      }
      EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    }
    // Still there, with its filter; its own reads still see the queue.
    auto read = ReadOnly(FieldGet(owned, "filter/" + o.filter));
    // Reading stays allowed, and it is how the test sees that the refused requests changed
    // nothing: the subscription is there and its filter field still resolves.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_FALSE(read[0].has_error()) << read[0].error().message();
    EXPECT_EQ(read[0].field_get().field().value_status(), api::Field::RESOLVED);
  }
}

// Every request that writes, in a read-only transaction, is that request's
// error answer and ends the call; none may reach the storage layer's write,
// whose refusal is a fault that would leave the stream without an answer.
TEST_F(RequestsTest, EveryWritingRequestInAReadOnlyTransactionIsAnErrorAnswer) {
  const uint64_t r = kRoot | kLocal | 1;
  // Prepares real targets, so that the requests below are refused for being writes and not for a
  // missing resource, field or key.
  auto setup = Committed({Root(r), FieldCreate(r, "d"),
                          KVSet(r, "k", "v"), SubCreate(kLocal | 2, false),
                          FilterCreate(kLocal | 3, CreatedOf("test/x")),
                          Attach(kLocal | 2, "f", kLocal | 3)});
  // The open, six requests and the commit. The root is answered at index 1 and the subscription at
  // 4, after the field and the key.
  ASSERT_EQ(setup.size(), 8u);
  const uint64_t root = setup[1].resource_create_root().resource_id();
  const uint64_t sub = setup[4].subscription_create().subscription_id();
  ASSERT_NE(root, 0u);
  ASSERT_NE(sub, 0u);
  // Lets a request without a builder of its own be written inside the table: `fill` sets up an
  // empty message, which is then returned by value. As a generic lambda it takes closures of
  // different types.
  auto make = [](auto fill) {
    ClientMessage m;
    fill(m);
    return m;
  };
  auto typed = [](pb::Base::ResourceType* t) {
    t->set_name("test/x");
    t->set_version("1");
  };
  api::ResourceAPIFeature feature;
  feature.set_controller_type("ctl");
  feature.set_feature_name("svc.Upload");
  feature.mutable_resource_type()->set_name("test/x");
  feature.mutable_resource_type()->set_version("1");
  feature.set_endpoint("127.0.0.1:1");
  // One entry for each request that writes; a new one has to be added here to be covered. The
  // names label failures and are also the keys of the exceptions below. Local identifier 7 can be
  // repeated since each entry runs in its own stream. Some arguments are only well formed, such as
  // event 1 or the subscription given as its own filter, because the refusal comes before they are
  // used.
  const std::vector<std::pair<std::string, ClientMessage>> writes = {
      {"resource_create_root", Root(kRoot | kLocal | 7)},
      {"resource_create_struct", make([&](ClientMessage& m) {
         m.mutable_resource_create_struct()->set_id(kLocal | 7);
         typed(m.mutable_resource_create_struct()->mutable_type());
       })},
      {"resource_create_ephemeral", make([&](ClientMessage& m) {
         m.mutable_resource_create_ephemeral()->set_id(kLocal | 7);
         typed(m.mutable_resource_create_ephemeral()->mutable_type());
       })},
      {"resource_create_value", ValueCreate(kLocal | 7, "\"v\"")},
      {"resource_create_singleton", make([&](ClientMessage& m) {
         m.mutable_resource_create_singleton()->set_id(kLocal | 7);
         typed(m.mutable_resource_create_singleton()->mutable_type());
         m.mutable_resource_create_singleton()->set_data("{}");
       })},
      {"resource_create_child", make([&](ClientMessage& m) {
         m.mutable_resource_create_child()->set_id(kLocal | 7);
         typed(m.mutable_resource_create_child()->mutable_type());
         *m.mutable_resource_create_child()->mutable_parent_field() = Ref(root, "d");
       })},
      {"resource_remove", ResourceRemove(root)},
      {"resource_lock_inputs",
       make([&](ClientMessage& m) { m.mutable_resource_lock_inputs()->set_resource_id(root); })},
      {"resource_lock_outputs",
       make([&](ClientMessage& m) { m.mutable_resource_lock_outputs()->set_resource_id(root); })},
      {"resource_set_error", make([&](ClientMessage& m) {
         m.mutable_resource_set_error()->set_resource_id(root);
         m.mutable_resource_set_error()->set_error_resource_id(root);
       })},
      {"resource_name_set", make([&](ClientMessage& m) {
         m.mutable_resource_name_set()->set_resource_id(root);
         m.mutable_resource_name_set()->set_name("n");
       })},
      {"resource_name_delete",
       make([&](ClientMessage& m) { m.mutable_resource_name_delete()->set_name("n"); })},
      {"field_create", FieldCreate(root, "e")},
      {"field_set", FieldSet(root, "d", root)},
      {"field_set_error", make([&](ClientMessage& m) {
         *m.mutable_field_set_error()->mutable_field() = Ref(root, "d");
         m.mutable_field_set_error()->set_err_resource_id(root);
       })},
      {"field_reset",
       make([&](ClientMessage& m) { *m.mutable_field_reset()->mutable_field() = Ref(root, "d"); })},
      {"field_remove", FieldRemove(root, "d")},
      {"subscription_create", SubCreate(kLocal | 7, false)},
      {"subscription_create_filter", FilterCreate(kLocal | 7, CreatedOf("test/y"))},
      {"subscription_attach_filter", Attach(sub, "g", sub)},
      {"subscription_detach_filter", Detach(sub, "f")},
      {"notification_ack", Ack(sub, 1)},
      {"notification_discard", Ack(sub, 1, true)},
      {"resource_key_value_set", KVSet(root, "k", "w")},
      {"resource_key_value_set_flag", KVSetFlag(root, "flag", true)},
      {"resource_key_value_delete", KVDelete(root, "k")},
      {"controller_key_value_set", make([&](ClientMessage& m) {
         // No controller "ctl" was registered, so this request fails on the lookup with code 5
         // before the read-only check. The exceptions below list it for that reason.
         m.mutable_controller_key_value_set()->set_controller_type("ctl");
         m.mutable_controller_key_value_set()->set_key("k");
         m.mutable_controller_key_value_set()->set_value("v");
       })},
      {"cache_set_to_field", CachePeriod(root, "d", 1000000000)},
      {"cache_delete_expired_records", DeleteExpired()},
      {"controller_features_set", make([&](ClientMessage& m) {
         *m.mutable_controller_features_set()->add_features() = feature;
       })},
      {"controller_features_clear", make([&](ClientMessage& m) {
         m.mutable_controller_features_clear()->set_controller_type("ctl");
       })},
  };
  // Refused before a write is reached: the answer is still the request's.
  const std::map<std::string, std::pair<int, std::string>> refusedEarlier = {
      {"resource_create_child", {14, "child resources API is deprecated"}},
      {"controller_key_value_set", {5, "a key is not found"}},
  };
  for (const auto& [name, req] : writes) {
    SCOPED_TRACE(name);
    // Each request gets a new stream, because the refusal usually ends the call and would swallow
    // whatever followed.
    auto t = Talk(*tcp_, {Open("read", false), req});
    // Exactly two answers: the open's and the error for the request itself. If the write had
    // reached the storage layer, the stream would break with the open's answer alone and the size
    // would be 1.
    ASSERT_EQ(t.answers.size(), 2u) << t.status.error_message();
    const auto& err = t.answers[1].error();
    // The lookup is guarded by `count` because `at` throws for a missing name. Entries that are
    // not listed expect code 13 and the read-only text.
    auto [code, text] = refusedEarlier.count(name) ? refusedEarlier.at(name)
                                                   : std::pair<int, std::string>{13, "read-only transaction"};
    EXPECT_EQ(err.code(), code) << err.message();
    EXPECT_NE(err.message().find(text), std::string::npos) << err.message();
    // Code 5 is an answer that leaves the transaction open, so the call's status does not repeat
    // it and is not compared. With 13 or 14 the error ends the call, and the status must carry the
    // same code as the answer.
    if (code != 5) {
      EXPECT_EQ(int(t.status.error_code()), code) << t.status.error_message();
    }
  }
  // The graph is as the setup left it.
  auto kept = ReadOnly(KVGet(root, "k"));
  ASSERT_EQ(kept.size(), 1u);
  // The table tried both to overwrite this key with "w" and to delete it. Finding "v" shows that
  // neither took effect.
  EXPECT_EQ(kept[0].resource_key_value_get().value(), "v");
}

}  // namespace
}  // namespace orvane::core::apiserver
