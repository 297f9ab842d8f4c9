#include "platform/core/apiserver/errors.h"

#include <gtest/gtest.h>

#include "platform/core/transaction/itx/itx.h"
#include "util/kxgrpc/status.h"

namespace orvane::core::apiserver {
namespace {

namespace itx = transaction::itx;

struct Case {
  std::string name;
  kxerr::Error err;
  grpc::StatusCode code;
  std::string message;
};

void Check(const std::vector<Case>& cases, grpc::Status (*mapping)(const kxerr::Error&)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status st = mapping(c.err);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

TEST(StdErrCodeTest, MapsErrorsToTheStatusOfTheirAnswer) {
  const kxerr::Error invalid = kxgrpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad name");
  const std::vector<Case> cases = {
      {"status keeps code and message", invalid, grpc::StatusCode::INVALID_ARGUMENT, "bad name"},
      {"wrapped status keeps code, takes the full text", kxerr::Wrap(invalid, "cannot create"),
       grpc::StatusCode::INVALID_ARGUMENT,
       "cannot create: rpc error: code = InvalidArgument desc = bad name"},
      {"not-exists", itx::ErrNotExists, grpc::StatusCode::NOT_FOUND, "a key is not found"},
      {"not-exists through the chain", kxerr::Wrap(itx::ErrNotExists, "cannot get resource"),
       grpc::StatusCode::NOT_FOUND, "cannot get resource: a key is not found"},
      {"missing resource hides not-exists",
       kxerr::Wrap(itx::ErrResourceNotExists, "resource \"NG:0x1\""), grpc::StatusCode::NOT_FOUND,
       "resource \"NG:0x1\": resource does not exist"},
      {"metadata key", ErrMetadataKeyNotExist, grpc::StatusCode::NOT_FOUND,
       "metadata: a key is not found"},
      {"resource does not exist is not not-found", itx::ErrResourceDoesNotExists,
       grpc::StatusCode::INTERNAL, "resource does not exist"},
      {"read-only", kxerr::Wrap(itx::ErrReadOnly, "failed to update"), grpc::StatusCode::INTERNAL,
       "failed to update: read-only transaction"},
      {"any other", ErrWrongLocalResourceID, grpc::StatusCode::INTERNAL, "wrong local resource ID"},
  };
  Check(cases, stdErrCode);
}

TEST(UnaryStatusTest, AConflictIsAbortedSoThatClientsRetryIt) {
  const kxerr::Error invalid = kxgrpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad name");
  const std::vector<Case> cases = {
      {"conflict inside the operation's wrapping",
       kxerr::Wrap(itx::ErrConflict, "failed to register new controller of type \"a\""),
       grpc::StatusCode::ABORTED,
       "failed to register new controller of type \"a\": a conflict occurred"},
      {"status keeps code and message", invalid, grpc::StatusCode::INVALID_ARGUMENT, "bad name"},
      {"any other is unknown with its text",
       kxerr::Wrap(itx::ErrNotExists, "cannot get controller"), grpc::StatusCode::UNKNOWN,
       "cannot get controller: a key is not found"},
  };
  Check(cases, unaryStatus);
}

}  // namespace
}  // namespace orvane::core::apiserver
