/*
 * Checks the mapping of errors to gRPC statuses and back, then the split of full method names.
 * Errors are built plain, wrapped and with a status, and read back through the lookups, which must
 * find a status or a context error below a wrap. The tables name the running case with
 * SCOPED_TRACE, so a failure shows which row broke.
 */
#include "util/kxgrpc/status.h"

#include <gtest/gtest.h>

#include "util/kxctx/kxctx.h"

namespace orvane::kxgrpc {
namespace {

TEST(StatusTest, CodesOfErrors) {
  auto not_found = kxerr::Wrap(Status(grpc::StatusCode::NOT_FOUND, "no such thing"), "reading");
  EXPECT_EQ(Code(kxerr::Error()), grpc::StatusCode::OK);
  EXPECT_EQ(Code(kxerr::New("plain")), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(Code(not_found), grpc::StatusCode::NOT_FOUND);
  // The wrap adds "reading: " to the text only. ToStatus below still yields the bare message, so
  // context added on the way up does not reach the peer.
  EXPECT_EQ(not_found.Text(), "reading: rpc error: code = NotFound desc = no such thing");
  auto st = ToStatus(not_found);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "no such thing");

  EXPECT_TRUE(IsCanceled(kxerr::Wrap(kxctx::Canceled, "waiting")));
  EXPECT_TRUE(IsCanceled(FromStatus(grpc::Status(grpc::StatusCode::CANCELLED, "peer went away"))));
  // An expired deadline is a context error too, but must not count as a cancellation.
  EXPECT_FALSE(IsCanceled(kxctx::DeadlineExceeded));
}

TEST(StatusTest, StdErrCodeMapsContextErrors) {
  struct Case {
    kxerr::Error err;
    std::string msg;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kxctx::DeadlineExceeded, "read", grpc::StatusCode::DEADLINE_EXCEEDED, "read: context deadline exceeded"},
      {kxctx::DeadlineExceeded, "", grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded"},
      {kxerr::Wrap(kxctx::Canceled, "tx"), "commit", grpc::StatusCode::CANCELLED, "commit: tx: context canceled"},
      {kxerr::New("disk full"), "write", grpc::StatusCode::INTERNAL, "write: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto err = StdErrCode(c.err, c.msg);
    // ASSERT, since the next two lines dereference the pointer and a null must end the test here.
    ASSERT_NE(StatusOf(err), nullptr);
    EXPECT_EQ(StatusOf(err)->Code(), c.code);
    EXPECT_EQ(StatusOf(err)->Message(), c.message);
  }
  // A nil error returns before anything is formatted; StdErrCode itself must not be given one.
  EXPECT_FALSE(StdErrCodef(kxerr::Error(), "x {}", 1));
  EXPECT_EQ(StatusOf(StdErrCodef(kxerr::New("e"), "op {}", 7))->Message(), "op 7: e");
}

TEST(SplitFullMethodTest, SplitsAndNeverStops) {
  struct Case {
    std::string full;
    bool ok;
    std::string service, method;
  };
  // "//pkg.Svc/a/b" loses both leading slashes and splits at the next one, leaving "a/b" as the
  // method. "pkg.Svc/" still splits, with an empty method, whereas "/nomethod" has no slash left
  // after the strip and gives nullopt.
  for (const auto& c : std::vector<Case>{{"/pkg.Svc/Do", true, "pkg.Svc", "Do"},
                                         {"//pkg.Svc/a/b", true, "pkg.Svc", "a/b"},
                                         {"pkg.Svc/", true, "pkg.Svc", ""},
                                         {"/nomethod", false, "", ""},
                                         {"", false, "", ""}}) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(SplitFullMethod(c.full).has_value(), c.ok);
    EXPECT_EQ(FullServiceName(c.full), c.service);
    EXPECT_EQ(MethodName(c.full), c.method);
  }
}

}  // namespace
}  // namespace orvane::kxgrpc
