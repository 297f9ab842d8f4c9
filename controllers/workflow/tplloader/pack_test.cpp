/*
 * Checks pack parsing and validation through the public functions, on packs that are compressed in
 * memory. One test follows a good document into the record, one compares the exact text of the
 * validation errors, and one does the same for parse failures. Most expectations are literal
 * messages, so a change of wording, order or separator in the parser or validator shows up here.
 */
#include "controllers/workflow/tplloader/pack.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "util/kxarchive/gzip.h"

namespace orvane::workflow::tplloader {
namespace {

// Compresses in a single deflate call. Window bits of 31 are zlib's 15 plus 16, which asks for a
// gzip header and trailer in place of the zlib ones.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the worst case, which lets one call with Z_FINISH reach
  // Z_STREAM_END.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // avail_out is the unused tail, so the difference is the compressed length.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

kx::Result<Template> ParseGz(const std::string& gz) {
  kxio::StringReader r(gz);
  return ParsePackGz(r);
}

// No error reads as "", so that success and failure can be compared with the same expectation.
std::string Text(const kxerr::Error& e) { return e ? std::string(e.Text()) : ""; }

// Holds an unknown member and text after the closing brace, both of which the parser has to
// ignore.
constexpr const char* kGood =
    R"({"type":"qx.virla-template.v2","name":"t","version":"1","src":"x := 1","hashOverride":"h",
        "unknown":{"ignored":[1,2]},
        "libs":{"l":{"name":"l","version":"2","src":"y"}},
        "software":{"s":{"name":"s","version":"3","src":"{}"}},
        "templates":{"sub":{"type":"qx.virla-template.v2","name":"sub","version":"4","src":"z"}}} trailing)";

TEST(PackTest, ParsesTheDocumentAndIgnoresWhatFollows) {
  auto t = ParseGz(Gzip(kGood));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Name, "t");
  EXPECT_EQ(t->hash_override, std::optional<std::string>("h"));
  EXPECT_EQ(t->Libs.at("l").Version, "2");
  EXPECT_EQ(t->Software.at("s").Src, "{}");
  EXPECT_EQ(t->Templates.at("sub").Src, "z");
  // A kxerr::Error converts to true when it holds an error, so false means that the pack is valid.
  EXPECT_FALSE(t->Validate()) << t->Validate().Text();
  // Members one after another read as one stream.
  const std::string doc = kGood;
  // Byte 40 falls inside the value "t" of "name", so the two gzip members parse only if they are
  // joined without a gap.
  auto split = ParseGz(Gzip(doc.substr(0, 40)) + Gzip(doc.substr(40)));
  ASSERT_TRUE(split) << split.error().Text();
  EXPECT_EQ(split->Templates.size(), 1u);
}

TEST(PackTest, ValidationReportsEveryRule) {
  struct Case {
    const char* json;
    std::string want;
  };
  // The messages come in the order of the checks, then by map key. In the library case "e" is
  // wholly empty and gives one line, while "n" has a name and so gives two, with the key only
  // before the first.
  const Case cases[] = {
      {"{}",
       "unsupported template pack type: \"\"\nlibrary name is required\n'version' is empty\n"
       "'src' is empty (no source code)"},
      {R"({"type":"QX.virla-template.v2","name":"","version":"1","src":"s"})",
       "unsupported template pack type: \"QX.virla-template.v2\"\nlibrary name is required"},
      {R"({"type":"qx.virla-template.v2","name":"t","version":"1","src":"s",
           "templates":{"sub":{"name":"n","version":"1","src":"s"}}})",
       "sub: unsupported template pack type: \"\""},
      {R"({"type":"qx.virla-template.v2","name":"t","version":"1","src":"s","libs":{"e":{},"n":{"name":"n"}}})",
       "e: empty library info\nn: 'version' is empty\n'src' is empty (no source code)"},
      {R"({"type":"qx.virla-template.v2","name":"t","version":"1","src":"s","software":{"e":{},"v":{"version":"1"}}})",
       "e: empty software info\nv: software name is required\n'src' is empty (no software desription)"},
      {R"({"type":"qx.virla-template.v2","name":"t","version":"1","src":"s","libs":null,"templates":{
           "a":{"type":"qx.virla-template.v2","name":"a","version":"1","src":"s",
                "templates":{"b":{"type":"qx.virla-template.v2","version":"1","src":"s"}}}}})",
       "a: b: library name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto t = ParseGz(Gzip(c.json));
    // Invalid packs must still parse, as the rules are checked by Validate alone.
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(Text(t->Validate()), c.want);
  }
  EXPECT_EQ(Text(ValidatePackType("qx.virla-template.v2")), "");
}

TEST(PackTest, ParseFailures) {
  const std::string gz = Gzip(kGood);
  // One object and 100 arrays make 101 levels, over the bound of 64. They sit under an unknown
  // member, which shows that ignored content is bounded too.
  std::string deep = R"({"type":"qx.virla-template.v2","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  std::string nested = "{\"name\":\"t\"";
  // Opens 17 sub-templates, one more than allowed, with two braces each. The next loop closes them
  // in pairs and the last brace closes the outer template.
  for (int i = 0; i < kMaxSubTemplateDepth + 1; ++i) nested += R"(,"templates":{"s":{"name":"t")";
  for (int i = 0; i < kMaxSubTemplateDepth + 1; ++i) nested += "}}";
  nested += "}";

  struct Case {
    std::string in;  // the stream given to ParsePackGz
    std::string want;
  };
  // Five bytes end within the gzip header, so that error comes unwrapped. Half of the stream ends
  // in the compressed data, after the header has passed, so it carries the "invalid JSON" prefix.
  // The last case is one byte over the size bound.
  const Case cases[] = {
      {"", "EOF"},
      {"plain text", "gzip: invalid header"},
      {gz.substr(0, 5), "unexpected EOF"},
      {gz.substr(0, gz.size() / 2), "invalid JSON: unexpected EOF"},
      {Gzip(R"({"name": 5})"), "invalid JSON: 'name' must be a string, not number"},
      {Gzip(R"({"libs": []})"), "invalid JSON: 'libs' must be an object, not array"},
      {Gzip("[1]"), "invalid JSON: a template must be an object, not array"},
      {Gzip(deep), "invalid JSON: JSON nesting deeper than 64"},
      {Gzip(nested), "invalid JSON: sub-templates nested deeper than 16"},
      {Gzip(std::string(size_t(kMaxPackDecompressedBytes) + 1, ' ')),
       "invalid JSON: pack decompresses to more than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto t = ParseGz(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(Text(t.error()), c.want);
  }
  // Callers can tell these errors by identity, not only by text.
  EXPECT_TRUE(kxerr::Is(ParseGz("plain text").error(), kxarchive::ErrGzipHeader));
  EXPECT_TRUE(kxerr::Is(ParseGz("").error(), kxio::ErrEOF));
  auto bad = ParseGz(Gzip("{\"name\": }"));
  ASSERT_FALSE(bad);
  // Only the prefix is compared, because the rest of the message comes from the JSON library.
  EXPECT_TRUE(Text(bad.error()).starts_with("invalid JSON: ")) << bad.error().Text();
}

}  // namespace
}  // namespace orvane::workflow::tplloader
