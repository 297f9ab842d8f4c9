/*
 * Checks how errors become gRPC statuses and how much quoted text an answer's message keeps. The
 * text tests compare capped messages byte for byte. The status tests list errors as rows of a
 * table and run them through one helper that takes the mapping as a function pointer, so the same
 * table can be held against both stdErrCode and unaryStatus. Many of the errors are wrapped, mixed
 * or joined, since a mapping has to find the cause anywhere in the chain.
 */
#include "platform/core/apiserver/errors.h"

#include <gtest/gtest.h>

#include "platform/db/storage.h"
#include "platform/interfaces/itx/itx.h"
#include "util/kxgrpc/status.h"

namespace orvane::core::apiserver {
namespace {

namespace itx = interfaces::itx;

// One error with the code and the whole message expected for it. The message is compared for
// equality, so a change in the text that wrapping adds fails the row too.
struct Case {
  std::string name;
  kxerr::Error err;
  grpc::StatusCode code;
  std::string message;
};

// Uses expectations that do not stop the test, so a run reports every row that fails, each under
// its name from the trace.
void Check(const std::vector<Case>& cases, grpc::Status (*mapping)(const kxerr::Error&)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status st = mapping(c.err);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

TEST(AnswerTextTest, QuotedClientTextIsCutBetweenCharacters) {
  // 300 bytes is 44 over the quoted limit of 256, which gives the "cut 44 bytes" below. 255 bytes
  // leaves room for exactly one more, so whatever longer unit follows it straddles the limit.
  const std::string n300(300, 'n');
  const std::string a255(255, 'a');
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  };
  // Where a unit straddles the limit, the cut falls back to byte 255 and the whole unit counts as
  // cut: an escaped quote gives 2 + 300 = 302 bytes, the six-byte escape 6 + 300 = 306, and the
  // two-byte character 302. Unquoted text has only the message limit: 3000 - 2048 = 952.
  const std::vector<Case> cases = {
      {"short message unchanged", "failed to register new name \"x\"",
       "failed to register new name \"x\""},
      {"long quoted text keeps its first bytes, marked, and the text after it",
       "failed to register new name \"" + n300 + "\" for resource \"0x1\"",
       "failed to register new name \"" + std::string(256, 'n') +
           "\u2026(cut 44 bytes)\" for resource \"0x1\""},
      {"an escaped quote does not end the text", "name \"" + a255 + "\\\"" + n300 + "\"",
       "name \"" + a255 + "\u2026(cut 302 bytes)\""},
      {"an escape is not split", "name \"" + a255 + "\\u2028" + n300 + "\"",
       "name \"" + a255 + "\u2026(cut 306 bytes)\""},
      {"a character is not split", "name \"" + a255 + "\u00e9" + n300 + "\"",
       "name \"" + a255 + "\u2026(cut 302 bytes)\""},
      {"a quote left open is cut the same", "name \"" + n300,
       "name \"" + std::string(256, 'n') + "\u2026(cut 44 bytes)"},
      {"unquoted text is cut at the message limit", std::string(3000, 'x'),
       std::string(kAnswerTextLimit, 'x') + "\u2026(cut 952 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capAnswerText(c.message), c.want);
  }
  // Many quoted texts, each within its limit, still end at the message's.
  std::string many;
  // Each piece is 200 letters, two quotes and a space, 203 bytes, so the whole is 4060 bytes and
  // only the message limit applies. It falls inside the eleventh piece, and 4060 - 2048 = 2012
  // bytes are cut.
  for (int i = 0; i < 20; ++i) many += "\"" + std::string(200, 'q') + "\" ";
  const std::string capped = capAnswerText(many);
  // Compared in two parts: the first 2048 bytes must be untouched, and the mark comes after them,
  // so a capped message is longer than the limit by the length of its mark.
  EXPECT_EQ(capped.substr(0, kAnswerTextLimit), many.substr(0, kAnswerTextLimit));
  EXPECT_EQ(capped.substr(kAnswerTextLimit),
            "\u2026(cut " + std::to_string(many.size() - kAnswerTextLimit) + " bytes)");
}

TEST(AnswerTextTest, StatusKeepsItsCodeAndDetails) {
  // A megabyte of quoted text: 1048576 - 256 = 1048320 bytes are cut, and the closing quote still
  // follows the mark. The third argument is the status's binary details, which capping must carry
  // over.
  const grpc::Status st(grpc::StatusCode::INTERNAL, "name \"" + std::string(1 << 20, 'n') + "\"",
                        "details");
  const grpc::Status capped = answerStatus(st);
  EXPECT_EQ(capped.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(capped.error_details(), "details");
  EXPECT_EQ(capped.error_message(), "name \"" + std::string(256, 'n') + "\u2026(cut " +
                                        std::to_string((1 << 20) - 256) + " bytes)\"");
}

TEST(StdErrCodeTest, MapsErrorsToTheStatusOfTheirAnswer) {
  const kxerr::Error invalid = kxgrpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad name");
  // The rows show that the mapping goes by what an error matches and not by its text. The two
  // errors reading "resource does not exist" get different codes, because only
  // ErrResourceNotExists matches the engine's not-exists error. A wrapped status keeps its code,
  // but its message becomes the full chain, including the "rpc error" form of the inner status.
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
  // The last row is where the two mappings part: a wrapped not-exists error is NotFound from
  // stdErrCode but Unknown here. A conflict is recognized through its wrapping and keeps the full
  // text.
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

// Whichever call meets a database that refuses writes (a commit, the
// identifier lease of tx_open or resource_create_root, a unary call) and
// however it wraps the error, the client gets one code and the refusal's
// own text.
TEST(DiskRefusalTest, EveryCallRefusedForTheDiskGetsOneCodeAndText) {
  const std::string text = "database \"/var/db\": input/output error";
  // Mixin makes the error match db::ErrWriteRefused while its text stays the plain one, which is
  // why the expected message is exactly that text.
  const kxerr::Error refusal = kxerr::Mixin(kxerr::New(text), db::ErrWriteRefused);
  // The wrapping texts "cannot lease", "cannot open tx" and "commit", and the joined "other", must
  // all be missing from the answer, unlike the wrapped errors of the tests above, whose full text
  // is kept.
  const std::vector<Case> cases = {
      {"the refusal itself", refusal, grpc::StatusCode::RESOURCE_EXHAUSTED, text},
      {"wrapped by the identifier lease", kxerr::Wrap(kxerr::Wrap(refusal, "cannot lease"), "cannot open tx"),
       grpc::StatusCode::RESOURCE_EXHAUSTED, text},
      {"joined with another error", kxerr::Join(kxerr::New("other"), kxerr::Wrap(refusal, "commit")),
       grpc::StatusCode::RESOURCE_EXHAUSTED, text},
  };
  // Both mappings have to try the refusal before their other rules, or these errors would end as
  // Internal in one and Unknown in the other.
  Check(cases, stdErrCode);
  Check(cases, unaryStatus);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = diskRefusalStatus(c.err);
    // Stops the test on an empty optional, since the next line dereferences it.
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->error_message(), text);
  }
  // The same text without the mixed-in error is no refusal, so the text alone never decides.
  EXPECT_FALSE(diskRefusalStatus(kxerr::New("database \"/var/db\": input/output error")).has_value());
}

}  // namespace
}  // namespace orvane::core::apiserver
