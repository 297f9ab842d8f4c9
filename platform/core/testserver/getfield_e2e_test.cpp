// Get-field and create-map through the client library's future-field and
// dynamic-map operations, against the API test server as a process: what
// clients see, and that it survives a SIGKILL of the server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/core/testserver/client.h"
#include "platform/db/rocksdrv/test_support.h"
#include "qxapi/qxapiproto/types.h"

namespace orvane::core::inserver::getfield {
namespace {

using qxapi::FieldID;
using qxapi::ResourceID;
using qxapi::Tx;

// The name and version of this type also stand in the expected messages of the error table as
// "e2e/target:1" and in the filter that TargetFieldsCreated builds, so a change here has to be
// carried into those message literals.
const qxapi::ResourceType kTarget{"e2e/target", "1"};
const qxapi::ResourceType kValue{"e2e/value", "1"};
const qxapi::ResourceType kHolder{"e2e/holder", "1"};

class GetFieldE2ETest : public core::testserver::ServerTest {
 protected:
  // Must run inside the write that made id, and its result is what may be used in later
  // transactions. A failed conversion is recorded without ending the test, and an empty ResourceID
  // comes back, so the surrounding callback runs on.
  ResourceID Persistent(Tx& tx, ResourceID id) {
    auto p = tx.ToPersistentID(id);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? *p : ResourceID();
  }
  // Keeps what ref points to alive: unreferenced ephemeral and structural
  // resources are collected.
  static void Hold(Tx& tx, const qxapi::Reference& ref) {
    // Each call makes a root of its own, so several holds in one transaction can use the field
    // name "held" without meeting each other.
    ResourceID root = tx.CreateRoot(kHolder);
    tx.CreateField(root.FieldID("held"), qxapi::FieldTypeDynamic);
    tx.SetField(root.FieldID("held"), ref);
  }
  // A getField on a new target of its own, waiting for the target's output
  // field, once get-field has given it its watch subscription (so that
  // get-field writes to neither any more); all persistent.
  struct Waiting {
    ResourceID target;
    // The field that will carry the result. Its Resource part is replaced by the persistent id
    // while its field name stays as the client library gave it.
    FieldID future;
    // Read from the getField's subscription field, so it exists only once get-field has handled
    // the commit.
    ResourceID watch;
  };
  // Works in two steps: one commit creates and holds the target and the getField, then a wait on
  // the server's reaction supplies the watch. On return the named output is still absent, and
  // SetOutput on the returned target is what lets the future resolve.
  Waiting WaitingGetField(const std::string& field) {
    Waiting w;
    client_->Write([&](Tx& tx) {
      ResourceID t = tx.CreateEphemeral(kTarget, {});
      w.future = tx.GetFutureFieldByResource(t, qxapi::FieldTypeOutput, field, false);
      Hold(tx, t.Ref());
      Hold(tx, w.future.Resource.Ref());
      w.target = Persistent(tx, t);
      w.future.Resource = Persistent(tx, w.future.Resource);
    });
    // This test does not create the subscription field, so it is waited for by name until it has a
    // value. That value is the subscription resource itself.
    qxapi::Field sub = client_->WaitField(w.future.Resource.FieldID("watch/get-field/subscription"),
                                          [](const qxapi::Field& f) { return f.HasValue(); });
    EXPECT_TRUE(sub.HasValue()) << sub.String();
    w.watch = sub.Value;
    return w;
  }
  // Commits the output name of target, pointing at a value of its name.
  void SetOutput(ResourceID target, const std::string& name) {
    // Field and value go into one commit, so no watcher finds the field without its value. The
    // name is wrapped in quotes to make the data a JSON string: the name b gives the data "b",
    // quotes included.
    client_->Write([&](Tx& tx) {
      tx.CreateField(target.FieldID(name), qxapi::FieldTypeOutput);
      tx.SetFieldToResource(target.FieldID(name), Value(tx, "\"" + name + "\""));
    });
  }
  // A value resource for an output to point at.
  ResourceID Value(Tx& tx, const std::string& data) { return tx.CreateValue(kValue, {data}); }
};

// Two getFields are made in one transaction on one target: "a" exists by then, while "b" is
// created by a second commit only after the first result has been seen.
TEST_F(GetFieldE2ETest, AGetFieldResolvesAtOnceAndWhenTheFieldAppearsLater) {
  ResourceID target;
  FieldID now;
  FieldID later;
  client_->Write([&](Tx& tx) {
    ResourceID t = tx.CreateEphemeral(kTarget, {});
    tx.CreateField(t.FieldID("a"), qxapi::FieldTypeOutput);
    tx.SetFieldToResource(t.FieldID("a"), Value(tx, "\"a\""));
    now = tx.GetFutureFieldByResource(t, qxapi::FieldTypeOutput, "a", false);
    later = tx.GetFutureFieldByResource(t, qxapi::FieldTypeOutput, "b", false);
    Hold(tx, t.Ref());
    Hold(tx, now.Resource.Ref());
    Hold(tx, later.Resource.Ref());
    target = Persistent(tx, t);
    now.Resource = Persistent(tx, now.Resource);
    later.Resource = Persistent(tx, later.Resource);
  });
  // Waiting here, before "b" is written, shows that the first getField does not depend on the
  // second one or on a further change to the target.
  qxapi::Field a = client_->WaitSet(now);
  EXPECT_TRUE(a.HasValue()) << a.String();

  // The target's persistent id is used because t belonged to the earlier transaction.
  client_->Write([&](Tx& tx) {
    tx.CreateField(target.FieldID("b"), qxapi::FieldTypeOutput);
    tx.SetFieldToResource(target.FieldID("b"), Value(tx, "\"b\""));
  });
  qxapi::Field b = client_->WaitSet(later);
  EXPECT_TRUE(b.HasValue()) << b.String();
  EXPECT_FALSE(b.HasError()) << client_->ErrorText(b.Error);
}

// Each row is built in its own write on its own target, and the error is read from the getField's
// result field. The commit itself is expected to succeed: a bad request shows up as an error on
// the result and not as a refused transaction.
TEST_F(GetFieldE2ETest, GetFieldErrorsReachTheResult) {
  struct Case {
    std::string name;
    // Builds the target and the getField; returns the getField's result.
    std::function<FieldID(Tx&, ResourceID* target)> build;
    // The expected message, with "$T" for the target's identifier.
    std::string message;
    // Set where the end of the message is not known to the table, so that only its beginning is
    // compared.
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"an Input field missing on a locked target",
       [](Tx& tx, ResourceID* t) {
         *t = tx.CreateEphemeral(kTarget, {});
         // The lock makes the absence final. On an open side the field could still be added, and
         // the getField would wait for it as the one for "b" does in the test above.
         tx.LockInputs(*t);
         return tx.GetFutureFieldByResource(*t, qxapi::FieldTypeInput, "x", false);
       },
       "Input field \"x\" not found in resource \"$T\" (e2e/target:1)"},
      {"type Dynamic",
       [](Tx& tx, ResourceID* t) {
         *t = tx.CreateEphemeral(kTarget, {});
         // The target is open and has no fields, so the error can come only from the field type
         // that is asked for.
         return tx.GetFutureFieldByResource(*t, qxapi::FieldTypeDynamic, "x", false);
       },
       "field type \"Dynamic\" cannot be watched"},
      {"a value target",
       [](Tx& tx, ResourceID* t) {
         *t = tx.CreateValue(kValue, {"\"target\""});
         return tx.GetFutureFieldByResource(*t, qxapi::FieldTypeOutput, "x", false);
       },
       "Output field \"x\" cannot be obtained from value resource \"$T\" (e2e/value:1)"},
      {"a type mismatch",
       [](Tx& tx, ResourceID* t) {
         *t = tx.CreateEphemeral(kTarget, {});
         // The name "i" exists, but as an Input, and it is asked for as an Output. The message
         // names the field by its full path, the target's id followed by "/i".
         tx.CreateField(t->FieldID("i"), qxapi::FieldTypeInput);
         tx.SetFieldToResource(t->FieldID("i"), tx.CreateValue(kValue, {"\"i\""}));
         tx.LockInputs(*t);
         return tx.GetFutureFieldByResource(*t, qxapi::FieldTypeOutput, "i", false);
       },
       "expected field \"$T/i\" to be of type \"Output\", but got \"Input\""},
      {"data that is not JSON",
       [](Tx& tx, ResourceID* t) {
         *t = tx.CreateEphemeral(kTarget, {});
         // The getField is put together by hand, since its data has to be unreadable. Its
         // "resource" and "result" fields are therefore addressed by name. The message goes on
         // after the quote with text that "$T" cannot supply, because $T stands for the target,
         // hence the prefix comparison.
         ResourceID gf =
             tx.CreateEphemeral(qxapi::ResourceType{"json/getField", "1"}, {"not json"});
         tx.SetFieldToResource(gf.FieldID("resource"), *t);
         return gf.FieldID("result");
       },
       "failed to read get-field resource: failed to parse data of \"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceID target;
    FieldID result;
    client_->Write([&](Tx& tx) {
      result = c.build(tx, &target);
      Hold(tx, target.Ref());
      Hold(tx, result.Resource.Ref());
      // From here on target is the persistent id, and this is the form in which the messages are
      // expected to spell it when "$T" is replaced below.
      target = Persistent(tx, target);
      result.Resource = Persistent(tx, result.Resource);
    });
    qxapi::Field f = client_->WaitSet(result);
    // A missing error ends the whole test, so the later rows do not run. A wrong text, checked
    // below, fails only its own row.
    ASSERT_TRUE(f.HasError()) << f.String();
    std::string want = c.message;
    // Replaces the two characters of "$T" until none is left, searching from the start each time.
    // It ends because an identifier's text does not itself contain "$T".
    for (size_t at; (at = want.find("$T")) != std::string::npos;)
      want.replace(at, 2, target.String());
    const std::string got = client_->ErrorText(f.Error);
    if (c.prefix_only) {
      EXPECT_TRUE(got.starts_with(want)) << got;
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

// With the prefix "p/", the outputs "p/a" and "p/b" become the entries "a" and "b". "q" is left
// out for its name and "p/in" for its type, so two entries are expected. The outputs are given no
// values: their existence is enough for an entry.
TEST_F(GetFieldE2ETest, ACreateMapMirrorsItsTargetAndLocksWithTheTargetsOutputs) {
  ResourceID target;
  FieldID result;
  client_->Write([&](Tx& tx) {
    ResourceID t = tx.CreateEphemeral(kTarget, {});
    for (const char* name : {"p/a", "p/b", "q"}) {
      tx.CreateField(t.FieldID(name), qxapi::FieldTypeOutput);
    }
    tx.CreateField(t.FieldID("p/in"), qxapi::FieldTypeInput);
    // The first field returned takes the resource to be watched, and the second delivers the map.
    // The target is connected separately, in the next step.
    auto [watcher, res] = tx.CreateDynamicMap(qxapi::FieldTypeOutput, "p/");
    tx.SetFieldToResource(watcher, t);
    Hold(tx, t.Ref());
    Hold(tx, res.Resource.Ref());
    target = Persistent(tx, t);
    result = res;
    result.Resource = Persistent(tx, res.Resource);
  });
  qxapi::Field r = client_->WaitSet(result);
  ASSERT_TRUE(r.HasValue()) << r.String();
  qxapi::ResourceInfo m = client_->Resource(r.Value);
  EXPECT_EQ(m.Type.Name, "std/map");
  EXPECT_EQ(m.Inputs.size(), 2u);
  EXPECT_TRUE(m.Inputs.contains("a") && m.Inputs.contains("b"));
  // The target's outputs are still open, so the map is delivered while it can still grow.
  EXPECT_FALSE(m.InputsLocked);

  client_->Write([&](Tx& tx) {
    // The new output and the lock arrive in one commit, so the map has to take in "c" before it
    // locks. Its entries go from two to three, in the same map resource that was read above.
    tx.CreateField(target.FieldID("p/c"), qxapi::FieldTypeOutput);
    tx.LockOutputs(target);
  });
  m = client_->WaitResource(r.Value, [](const qxapi::ResourceInfo& i) { return i.InputsLocked; });
  EXPECT_TRUE(m.InputsLocked);
  EXPECT_EQ(m.Inputs.size(), 3u);
  EXPECT_TRUE(m.Inputs.contains("c"));
}

// The prefix "in" has no slash, so the rest of a name is kept as it is: "in/x" gives "/x", "in"
// gives the empty name, and "other" does not match.
TEST_F(GetFieldE2ETest, ACreateMapOfALockedSideIsCompleteAtOnce) {
  FieldID result;
  client_->Write([&](Tx& tx) {
    ResourceID t = tx.CreateEphemeral(kTarget, {});
    for (const char* name : {"in/x", "in", "other"}) {
      tx.CreateField(t.FieldID(name), qxapi::FieldTypeInput);
      tx.SetFieldToResource(t.FieldID(name), Value(tx, "\"" + std::string(name) + "\""));
    }
    // Locked before the map is asked for, so the set of matching inputs can no longer change.
    tx.LockInputs(t);
    auto [watcher, res] = tx.CreateDynamicMap(qxapi::FieldTypeInput, "in");
    tx.SetFieldToResource(watcher, t);
    Hold(tx, t.Ref());
    Hold(tx, res.Resource.Ref());
    result = res;
    result.Resource = Persistent(tx, res.Resource);
  });
  qxapi::Field r = client_->WaitSet(result);
  ASSERT_TRUE(r.HasValue()) << r.String();
  // Waits for the lock instead of reading once, so the test does not require the map to be locked
  // already at the moment the result field is set.
  qxapi::ResourceInfo m =
      client_->WaitResource(r.Value, [](const qxapi::ResourceInfo& i) { return i.InputsLocked; });
  EXPECT_TRUE(m.InputsLocked);
  // A field named like the prefix is the entry with the empty name.
  EXPECT_EQ(m.Inputs.size(), 2u);
  EXPECT_TRUE(m.Inputs.contains("/x") && m.Inputs.contains(""));
  client_->Read([&](Tx& tx) {
    auto exists = tx.FieldExists(result.Resource.FieldID("watch/get-field/subscription"));
    // Inside the callback this leaves only the callback, which is enough to keep the next line
    // from reading a missing answer.
    ASSERT_TRUE(exists.has_value());
    EXPECT_FALSE(*exists) << "a complete map needs no watch";
  });
}

// Both names are accepted at commit and turned down when they are handled, so the errors are
// looked for on the result fields. The getField's name has 70000 characters and the map's prefix 3
// * 1048576 - 4096 = 3141632.
TEST_F(GetFieldE2ETest, NamesNoFieldOrFilterCanHoldAreErrorsAndTheServerRuns) {
  FieldID longField;
  FieldID longPrefix;
  client_->Write([&](Tx& tx) {
    ResourceID t = tx.CreateEphemeral(kTarget, {});
    longField =
        tx.GetFutureFieldByResource(t, qxapi::FieldTypeOutput, std::string(70000, 'f'), false);
    auto [watcher, res] =
        tx.CreateDynamicMap(qxapi::FieldTypeOutput, std::string(3 * 1024 * 1024 - 4096, 'p'));
    tx.SetFieldToResource(watcher, t);
    Hold(tx, t.Ref());
    Hold(tx, longField.Resource.Ref());
    Hold(tx, res.Resource.Ref());
    longField.Resource = Persistent(tx, longField.Resource);
    longPrefix = res;
    longPrefix.Resource = Persistent(tx, res.Resource);
  });
  for (const FieldID& f : {longField, longPrefix}) {
    qxapi::Field got = client_->WaitSet(f);
    ASSERT_TRUE(got.HasError()) << got.String();
    EXPECT_NE(client_->ErrorText(got.Error).find("is too long to be watched"), std::string::npos);
  }
  // Checked after both errors have been read, when the server has already dealt with both names.
  EXPECT_TRUE(server_->Running());
}

TEST_F(GetFieldE2ETest, WaitingGetFieldAndCreateMapCompleteAfterASigkill) {
  ResourceID target;
  FieldID future;
  FieldID map;
  client_->Write([&](Tx& tx) {
    ResourceID t = tx.CreateEphemeral(kTarget, {});
    future = tx.GetFutureFieldByResource(t, qxapi::FieldTypeOutput, "late", false);
    auto [watcher, res] = tx.CreateDynamicMap(qxapi::FieldTypeOutput, "m/");
    tx.SetFieldToResource(watcher, t);
    Hold(tx, t.Ref());
    Hold(tx, future.Resource.Ref());
    Hold(tx, res.Resource.Ref());
    target = Persistent(tx, t);
    future.Resource = Persistent(tx, future.Resource);
    map = res;
    map.Resource = Persistent(tx, res.Resource);
  });
  // Both wait: the map is assigned empty, the future is not.
  qxapi::Field m = client_->WaitSet(map);
  // The map's id is kept from here and used again after the restart, which shows that the same map
  // is completed and not a new one.
  ASSERT_TRUE(m.HasValue()) << m.String();
  // The watch subscriptions are there once the future has its own.
  client_->WaitField(future.Resource.FieldID("watch/get-field/subscription"),
                     [](const qxapi::Field& f) { return f.HasValue(); });

  // Comes after both waits, so the server is killed while the getField and the map are waiting and
  // not before it has taken them up. What is used afterwards are persistent ids and the map id
  // read from a committed field.
  Restart();
  // One commit serves both waiters: "late" resolves the getField, "m/x" adds the entry "x", and
  // the lock lets the map finish.
  client_->Write([&](Tx& tx) {
    tx.CreateField(target.FieldID("late"), qxapi::FieldTypeOutput);
    tx.SetFieldToResource(target.FieldID("late"), Value(tx, "\"late\""));
    tx.CreateField(target.FieldID("m/x"), qxapi::FieldTypeOutput);
    tx.LockOutputs(target);
  });
  qxapi::Field f = client_->WaitSet(future);
  EXPECT_TRUE(f.HasValue()) << f.String();
  qxapi::ResourceInfo mi =
      client_->WaitResource(m.Value, [](const qxapi::ResourceInfo& i) { return i.InputsLocked; });
  EXPECT_TRUE(mi.InputsLocked);
  EXPECT_TRUE(mi.Inputs.contains("x"));
}

// A client filter on every field created on a resource of type kTarget.
qxapi::NotificationFilter TargetFieldsCreated() {
  qxapi::NotificationFilter f;
  // Assigns only the ResourceFilter part of f, leaving the notification's own settings to be set
  // separately.
  static_cast<qxapi::ResourceFilter&>(f) =
      qxapi::NewResourceTypeFilter(kTarget.Name, kTarget.Version);
  f.FieldCreated = true;
  return f;
}

// Get-field's own subscription is the server's: no request of a client
// changes it or takes its notifications, and get-field goes on serving.
TEST_F(GetFieldE2ETest, TheControllersSubscriptionIsRefusedAndGetFieldKeepsServing) {
  qxapi::Qx& api = client_->Handle();
  const kxctx::Context bg = kxctx::Context::Background();
  auto info = api.GetControllerInfo(bg, "get-field");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  // The refused calls below aim at this id, and it is compared again at the end.
  const uint64_t sub = info->SubscriptionID;
  ASSERT_NE(sub, 0u);
  const std::string denied = "is owned by the server";
  struct Case {
    std::string name;
    // Gives plain API calls and whole transactions the same form, so that one loop can check both.
    // The lambdas refer to the locals above and run while those are still in scope.
    std::function<kxerr::Error()> call;
  };
  const std::vector<Case> cases = {
      {"attach (unary)", [&] { return api.SubscriptionAttachFilter(bg, sub, "intruder", 1); }},
      {"detach (unary)", [&] { return api.SubscriptionDetachFilter(bg, sub, "intruder"); }},
      {"attach (stream)",
       [&] {
         return client_->TryWrite([&](Tx& tx) {
           // The filter is a resource made in the same transaction as its attachment, so a refusal
           // leaves neither behind.
           ResourceID f = tx.CreateNotificationFilter(TargetFieldsCreated());
           tx.AttachFilter(ResourceID(sub), "intruder", f);
         });
       }},
      {"acknowledge",
       [&] { return client_->TryWrite([&](Tx& tx) { tx.AckNotification(sub, 1); }); }},
      {"remove",
       [&] { return client_->TryWrite([&](Tx& tx) { tx.RemoveResource(ResourceID(sub)); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kxerr::Error err = c.call();
    ASSERT_TRUE(err);
    // Looks for the ownership text, because a call that failed for some other reason would not
    // show that the subscription is protected.
    EXPECT_NE(err.String().find(denied), std::string::npos) << err.String();
  }
  // A client's long poll finds get-field's waiting and ends at once.
  auto [deadline, cancel] = kxctx::WithTimeout(bg, std::chrono::seconds(30));
  auto polled = api.GetControllerNotifications(deadline, "get-field", 1);
  ASSERT_FALSE(polled.has_value());
  EXPECT_NE(polled.error().String().find("evicted"), std::string::npos) << polled.error().String();
  // Tells an eviction from the 30 second timeout: the poll has ended while its deadline was still
  // open.
  EXPECT_FALSE(deadline.Done());

  // A commit that the refused filter would have matched, and a getField
  // served afterwards.
  const Waiting w = WaitingGetField("b");
  SetOutput(w.target, "b");
  qxapi::Field b = client_->WaitSet(w.future);
  EXPECT_TRUE(b.HasValue()) << b.String();
  EXPECT_TRUE(server_->Running());
  auto still = api.GetControllerInfo(bg, "get-field");
  ASSERT_TRUE(still.has_value()) << still.error().Text();
  // An unchanged id shows that get-field kept its subscription and did not carry on with a new
  // one.
  EXPECT_EQ(still->SubscriptionID, sub);
}

// A filter that a client attaches to a waiting getField's watch
// subscription gives its listener notifications it never asked for: they
// are skipped, and the getField resolves when its field appears.
TEST_F(GetFieldE2ETest, AClientsFilterOnAWatchSubscriptionIsSkipped) {
  // The getField has to be waiting already, since its watch subscription is what the filter is
  // attached to. Unlike the controller's subscription in the test above, this one accepts a
  // client's filter.
  const Waiting w = WaitingGetField("late");
  client_->Write([&](Tx& tx) {
    ResourceID f = tx.CreateNotificationFilter(TargetFieldsCreated());
    tx.AttachFilter(w.watch, "intruder", f);
  });
  // Matched by the client's filter alone (another field), then by both.
  client_->Write(
      [&](Tx& tx) { tx.CreateField(w.target.FieldID("other"), qxapi::FieldTypeOutput); });
  // A separate, later commit, so the unrequested notification for "other" comes first and the
  // getField must still be listening after it.
  SetOutput(w.target, "late");
  qxapi::Field f = client_->WaitSet(w.future);
  EXPECT_TRUE(f.HasValue()) << f.String();
  EXPECT_TRUE(server_->Running());
}

}  // namespace
}  // namespace orvane::core::inserver::getfield
