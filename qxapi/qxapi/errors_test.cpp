/*
 * Checks that errors keep their exact text while matching hidden classes, and that marking an
 * error never alters the one passed in. The first tests cover the package's shared values, alone
 * and under wraps and mixins. The later ones cover the functions that attach a class: permanent,
 * wrong resource type, the class chosen for a gRPC status, and the context errors. Where nothing
 * applies, the input must come back unchanged.
 */
#include "qxapi/qxapi/errors.h"

#include <gtest/gtest.h>

#include "util/kxctx/kxctx.h"
#include "util/kxgrpc/status.h"

namespace orvane::qxapi {
namespace {

// Searches the chain by node type rather than by value, so it also finds the notFatalError inside
// ErrNotExist when that is only mixed in.
bool isNotFatal(const kxerr::Error& err) { return kxerr::As<notFatalError>(err) != nullptr; }

// Each row gives a value's text and its one expected class, and the loop also checks that the
// other classes do not match.
TEST(ErrorValuesTest, TextsAndHiddenClasses) {
  struct Case {
    const char* name;
    kxerr::Error err;
    std::string text;
    kxerr::Error matches;  // nil: matches no class value
    bool not_fatal;
  };
  // ErrNotExist itself shows the "not fatal: " prefix, while the values that mix it in keep only
  // their own text, because a hidden error adds nothing to Text.
  const Case cases[] = {
      {"commit conflict", ErrCommitConflict, "conflicted commit occurred", ErrRetryable, false},
      {"wrong type", ErrWrongResourceType, "wrong resource type", ErrPermanent, false},
      {"wrong data", ErrWrongResourceData, "wrong resource data", ErrPermanent, false},
      {"locked", ErrAlreadyLocked, "resource already is locked", ErrPermanent, false},
      {"not exist", ErrNotExist, "not fatal: not exist", {}, true},
      {"resource", ErrResourceDoesNotExist, "resource does not exist", ErrNotExist, true},
      {"name", ErrResourceNameDoesNotExist, "resource name does not exist", ErrNotExist, true},
      {"subscription", ErrSubcriptionDoesNotExist, "subscription does not exist", ErrNotExist,
       true},
      {"metadata", ErrMetadataDoesNotExist, "failed to get metadata", ErrNotExist, true},
      {"too many", ErrTooManyAttempts, "too many attempts", {}, false},
      {"persistent", ErrPersistentIDNotExists, "a persistent id does not exists", {}, false},
      {"field missing", ErrFieldNotExists, "resource does not have field", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.text);
    if (c.matches) {
      EXPECT_TRUE(kxerr::Is(c.err, c.matches));
    }
    EXPECT_EQ(isNotFatal(c.err), c.not_fatal);
    // Comparing with the row's class tests both directions: a permanent row must not be retryable,
    // and a row with a nil class must be neither.
    EXPECT_EQ(IsRetryableError(c.err), c.matches == ErrRetryable);
    EXPECT_EQ(kxerr::Is(c.err, ErrPermanent), c.matches == ErrPermanent);
  }
}

TEST(ErrorValuesTest, ClassesAreFoundThroughWrapsAndMixins) {
  // Each wrap puts its text and ": " in front, so the inner one gives "read 5: ..." and the outer
  // one adds "handler: ".
  kxerr::Error wrapped =
      kxerr::Wrap(kxerr::Wrapf(ErrResourceDoesNotExist, "read {}", 5), "handler");
  EXPECT_EQ(wrapped.Text(), "handler: read 5: resource does not exist");
  EXPECT_TRUE(kxerr::Is(wrapped, ErrNotExist));
  EXPECT_TRUE(isNotFatal(wrapped));

  // The retryable class sits two levels deep here: ErrCommitConflict is hidden in the new error,
  // and ErrRetryable is hidden in ErrCommitConflict.
  kxerr::Error mixed = kxerr::Wrap(kxerr::Mixin(kxerr::New("commit"), ErrCommitConflict), "tx");
  EXPECT_EQ(mixed.Text(), "tx: commit");
  EXPECT_TRUE(IsRetryableError(mixed));
  EXPECT_FALSE(isNotFatal(mixed));

  // Permanent and not fatal are independent classes: marking the error permanent keeps the
  // notFatalError it already had below it.
  kxerr::Error permanent =
      kxerr::Wrap(NewPermanentError(kxerr::Wrap(ErrMetadataDoesNotExist, "meta")), "x");
  EXPECT_EQ(permanent.Text(), "x: meta: failed to get metadata");
  EXPECT_TRUE(kxerr::Is(permanent, ErrPermanent));
  EXPECT_TRUE(kxerr::Is(permanent, ErrMetadataDoesNotExist));
  EXPECT_TRUE(isNotFatal(permanent));
}

TEST(PermanentErrorTest, MarksOnceAndLeavesTheGivenErrorAlone) {
  EXPECT_FALSE(NewPermanentError(kxerr::Error()));
  kxerr::Error once = NewPermanentError(kxerr::New("bad"));
  EXPECT_EQ(once.Text(), "bad");
  EXPECT_TRUE(kxerr::Is(once, ErrPermanent));
  // An error that is already permanent is returned as it is, so repeated marking does not grow the
  // chain.
  EXPECT_EQ(NewPermanentError(once), once);

  // A package value mixed into must not become permanent for every holder.
  kxerr::Error marked = NewPermanentError(ErrResourceDoesNotExist);
  EXPECT_TRUE(kxerr::Is(marked, ErrPermanent));
  EXPECT_TRUE(kxerr::Is(marked, ErrResourceDoesNotExist));
  EXPECT_FALSE(kxerr::Is(ErrResourceDoesNotExist, ErrPermanent));
}

TEST(PermanentErrorTest, ResourceTypeError) {
  kxerr::Error err = NewResourceTypeError(ResourceType{"json/object", "1"}, "JSON");
  EXPECT_EQ(err.Text(), "\"json/object:1\" is not a JSON resource");
  EXPECT_TRUE(kxerr::Is(err, ErrWrongResourceType));
  // Holds only through ErrWrongResourceType, which carries ErrPermanent; NewResourceTypeError does
  // not mix the permanent class in itself.
  EXPECT_TRUE(kxerr::Is(err, ErrPermanent));
}

TEST(StatusErrorTest, MixesTheErrorOfTheStatusCode) {
  const StatusMixins notFound{{grpc::StatusCode::NOT_FOUND, ErrResourceDoesNotExist}};
  kxerr::Error st = kxgrpc::Status(grpc::StatusCode::NOT_FOUND, "no resource 5");
  // The status is wrapped before the call, so the lookup has to search the chain and not just the
  // outermost error.
  kxerr::Error got = statusErr(kxerr::Wrap(st, "get"), notFound);
  EXPECT_EQ(got.Text(), "get: rpc error: code = NotFound desc = no resource 5");
  EXPECT_TRUE(kxerr::Is(got, ErrResourceDoesNotExist));
  EXPECT_TRUE(kxerr::Is(got, ErrNotExist));
  EXPECT_TRUE(isNotFatal(got));
  // The mixed error is built on top of the old one, so the status code can still be read after the
  // class is added.
  EXPECT_EQ(kxgrpc::Code(got), grpc::StatusCode::NOT_FOUND);

  kxerr::Error internal = kxgrpc::Status(grpc::StatusCode::INTERNAL, "boom");
  // Three cases leave the error alone: a code missing from the map, an error without a status, and
  // nil.
  EXPECT_EQ(statusErr(internal, notFound), internal);
  kxerr::Error plain = kxerr::New("plain");
  EXPECT_EQ(statusErr(plain, notFound), plain);
  EXPECT_FALSE(statusErr(kxerr::Error(), notFound));
}

TEST(StatusErrorTest, ContextErrorsOfCanceledAndExpiredCalls) {
  struct Case {
    grpc::StatusCode code;
    kxerr::Error want;  // nil: unchanged
  };
  const Case cases[] = {
      {grpc::StatusCode::CANCELLED, kxctx::Canceled},
      {grpc::StatusCode::DEADLINE_EXCEEDED, kxctx::DeadlineExceeded},
      {grpc::StatusCode::UNAVAILABLE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kxgrpc::CodeName(c.code));
    kxerr::Error before = kxerr::Wrap(kxgrpc::Status(c.code, "call"), "read");
    // mixinContextError replaces the error through its pointer, so the original is kept in before
    // for the comparisons.
    kxerr::Error err = before;
    mixinContextError(&err);
    EXPECT_EQ(err.Text(), before.Text());
    if (c.want) {
      EXPECT_TRUE(kxerr::Is(err, c.want));
      EXPECT_EQ(kxgrpc::Code(err), c.code);
    } else {
      EXPECT_EQ(err, before);
    }
  }
  kxerr::Error none;
  mixinContextError(&none);
  EXPECT_FALSE(none);
  // A null pointer must be ignored; there is nothing to compare, so the check is that the call
  // returns.
  mixinContextError(nullptr);
}

}  // namespace
}  // namespace orvane::qxapi
