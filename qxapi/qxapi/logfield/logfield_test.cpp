/*
 * Logs three records through a capturing logger and checks their text, with one context read
 * before and after its cancellation.
 */
#include "qxapi/qxapi/logfield/logfield.h"

#include <gtest/gtest.h>

#include "util/kxlog/capture.h"

namespace orvane::qxapi::logfield {
namespace {

TEST(LogFieldTest, FieldsReadAsTheLibraryWritesThem) {
  auto [logger, capture] = kxlog::NewCaptureLogger();
  auto [ctx, cancel] = kxctx::WithCancelCause(kxctx::Context::Background());
  logger.Info("running", Cause({}), CtxCause(ctx));
  cancel(kxerr::New("stopped by test"));
  logger.Info("done", Cause(kxerr::New("boom")), NotificationID(0x1A, 255), Attempt(3),
              Hex("resourceID", uint64_t{0xBEEF}));
  logger.Info("ended", CtxCause(ctx));

  auto recs = capture->Records();
  ASSERT_EQ(recs.size(), 3u);
  // Neither the empty error nor the running context may leave a key in the first record.
  EXPECT_FALSE(recs[0].Text("cause").has_value());
  EXPECT_EQ(recs[1].Text("cause"), "boom");
  // The inner quotes belong to the encoded JSON value; Hex gives a plain string without them.
  EXPECT_EQ(recs[1].Text("notificationID"), "\"0x1A:0xFF\"");
  EXPECT_EQ(recs[1].Text("attempt"), "3");
  EXPECT_EQ(recs[1].Text("resourceID"), "0xBEEF");
  EXPECT_EQ(recs[2].Text("cause"), "stopped by test");
}

}  // namespace
}  // namespace orvane::qxapi::logfield
