#include "qxapi/qxapiproto/resource_error.h"

#include <gtest/gtest.h>

namespace orvane::qxapiproto {
namespace {

TEST(ResourceErrorTest, MarshalCutsAroundTheCapCountingEscapes) {
  struct Case {
    std::string name;
    std::string message;
    int64_t cap;
    std::string want;
  };
  const Case cases[] = {
      {"no cap", std::string(40, 'a'), 0, R"({"message":")" + std::string(40, 'a') + R"("})"},
      {"negative cap", "abc<", -1, R"({"message":"abc\u003c"})"},
      {"exactly the cap", "abcdefghij", 10, R"({"message":"abcdefghij"})"},
      {"one over the cap", "abcdefghijk", 10, R"({"message":"abcdefg..."})"},
      {"16 letters", "abcdefghijklmnop", 10, R"({"message":"abcdefg..."})"},
      {"cap of 2 keeps dots only", "abcd", 2, R"({"message":".."})"},
      {"cap of 1", "abcd", 1, R"({"message":"."})"},
      // 7 "<" and "..." encode to 47 bytes: n = max(10-37+5, 10/6+3) = 4.
      {"12 escapes", std::string(12, '<'), 10, R"({"message":"\u003c..."})"},
      // One escape in a message that fits: the second cut, to at most the
      // cap, would keep it whole at 13 bytes; the longest cut within the cap.
      {"fits, one escape", "ab\"cdefghi", 10, R"({"message":"ab\"cde..."})"},
      // Fits, but two escapes grow its JSON string to 22 bytes: cut to
      // max(10-12+5, 4) = 4 although it was not longer than the cap.
      {"fits, two escapes", "a<b<cdefgh", 10, R"({"message":"a..."})"},
      // An escape in the kept part must not let a message over the cap
      // through whole: it is cut to the cap.
      {"escape near the cap", "a\"bcdefghijk", 10, R"({"message":"a\"bcde..."})"},
      {"line feed counts as two bytes", "a\nbcdefghijk", 10, R"({"message":"a\nbcde..."})"},
      {"invalid byte becomes a replacement escape", "ab\xff", 10, R"({"message":"ab\ufffd"})"},
      {"line separator escaped", "\xe2\x80\xa8", 0, R"({"message":"\u2028"})"},
      // The first cut splits a character into a replacement escape; within
      // the cap the cut ends before that character.
      {"cut may split a character", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 10,
       "{\"message\":\"\xc3\xa9\xc3\xa9...\"}"},
      {"twelve quotes within cap 20", std::string(12, '"'), 20, R"({"message":"\"\"\"\"\"\"\"\"..."})"},
      {"ampersand near the cap", "a &ogether with more", 10, R"({"message":"a ..."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceError e{c.message, c.cap};
    auto got = e.Marshal();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    if (c.cap > 0) {
      EXPECT_LE(got->size(), std::string_view(R"({"message":""})").size() + static_cast<size_t>(c.cap));
    }
  }
}

TEST(ResourceErrorTest, UnmarshalReadsMessageAndIgnoresOtherKeys) {
  ResourceError e;
  e.max_length = 7;
  ASSERT_FALSE(e.Unmarshal(R"({"errorType":"x","message":"boom"})"));
  EXPECT_EQ(e.Error(), "boom");
  EXPECT_EQ(e.max_length, 7);

  struct Bad {
    std::string name;
    std::string data;
  };
  const Bad bad[] = {
      {"not JSON", "{"},
      {"not an object", "[1]"},
      {"message not a string", R"({"message":3})"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ResourceError r;
    auto err = r.Unmarshal(b.data);
    ASSERT_TRUE(err);
    EXPECT_TRUE(std::string(err.Text()).starts_with("cannot unmarshal 'ResourceError' from JSON: "))
        << err.Text();
  }
}

TEST(StackedErrorTest, TextListsInputFieldsLastTraceFirstThenTheMessage) {
  StackedError s;
  ASSERT_FALSE(s.Unmarshal(R"({"errorType":"stacked","errs":[
      {"id":18446744073709551615,"message":"m","errorType":"x",
       "stacks":[[{"n":"a","rt":"A:1"},{"n":"","rt":"E:1"},{"n":"b","rt":"B:1"}],[{"n":"c","rt":"C:1"}]]},
      {"id":2,"message":"second"}]})"));
  ASSERT_EQ(s.errs.size(), 2u);
  EXPECT_EQ(s.errs[0].resource_id, 18446744073709551615u);
  EXPECT_EQ(s.errs[0].stacks[0][0].original_resource_type, "A:1");
  EXPECT_EQ(s.Error(),
            "b: has input errors:\n"
            "a: has input errors:\n"
            "c: has input errors:\n"
            "m\n"
            "second");

  EXPECT_EQ(StackedError{}.Error(), "");

  StackedError bad;
  auto err = bad.Unmarshal(R"({"errs":[{"id":-1}]})");
  ASSERT_TRUE(err);
  EXPECT_TRUE(std::string(err.Text()).starts_with("cannot unmarshal 'ResourceError' from JSON: "))
      << err.Text();
}

}  // namespace
}  // namespace orvane::qxapiproto
