#include "util/kxlog/flat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/kxlog/core.h"

namespace orvane::kxlog {
namespace {

using namespace std::chrono_literals;

struct Inline final : ObjectMarshaler {
  kxerr::Error MarshalLogObject(ObjectEncoder& enc) const override {
    enc.AddInt64("inl", 1);
    return {};
  }
};

// One record carrying value under "r", as an encoder of cfg writes it.
std::string Line(const EncoderConfig& cfg, bool console, const Field& value) {
  auto sink = std::make_shared<BufferSink>();
  auto enc = console ? NewConsoleEncoder(cfg) : NewJSONEncoder(cfg);
  Logger(NewCore(std::move(enc), sink, Level::kInfo)).Info("m", value);
  return sink->Text();
}

// A flat object is written as the same fields added one by one would be, by
// either encoder: nested objects, arrays of texts and of objects, inline
// objects and kept fields in place, and the parts that got nothing left out.
TEST(FlatObjectTest, WritesAsItsFieldsAddedOneByOne) {
  auto flat = std::make_shared<FlatObject>();
  flat->AddString("s", "a\"b\n");
  flat->AddBool("b", true);
  flat->AddUint64("u", 7);
  flat->AddDuration("d", 1500ms);
  flat->AddBinary("bin", std::string("\x01\x02", 2));
  flat->AddJSON("j", R"({"x":1})");
  flat->AddField(Int("i", -3));
  const size_t obj = flat->Open("obj");
  flat->AddString("in", "v");
  EXPECT_FALSE(flat->Close(flat->Open("empty")));
  EXPECT_TRUE(flat->Close(obj));
  const size_t list = flat->OpenArray("list");
  flat->AppendString("x");
  flat->AppendString("y");
  flat->Close(list);
  const size_t objs = flat->OpenArray("objs");
  const size_t element = flat->OpenElement();
  flat->AddBool("k", true);
  flat->Close(element);
  flat->Close(objs);
  EXPECT_FALSE(flat->Close(flat->OpenArray("none")));
  flat->AddInline(std::make_shared<Inline>());
  // Texts and keys that need escapes, a text longer than any one piece the
  // JSON encoder stages, a raw value after which no comma follows, and a
  // namespace that closes with the object it opened in.
  const std::string longText(1500, 'x');
  flat->AddString("k\"ey\x01", "\xff\t");
  flat->AddString("long", longText);
  const size_t texts = flat->OpenArray("texts");
  flat->AppendString("q\"");
  flat->AppendString(longText);
  flat->Close(texts);
  flat->AddJSON("spaced", "2 ");
  flat->AddJSON("fed", "3\n");
  const size_t ns = flat->Open("ns");
  flat->AddField(Namespace("inner"));
  flat->AddUint64("n", 18446744073709551615u);
  flat->Close(ns);
  flat->AddUint64("zero", 0);

  const std::vector<Field> fields = {
      String("s", "a\"b\n"),
      Bool("b", true),
      Uint64("u", 7),
      Duration("d", 1500ms),
      Binary("bin", std::string("\x01\x02", 2)),
      RawJSON("j", R"({"x":1})"),
      Int("i", -3),
      ObjectFunc("obj",
                 [](ObjectEncoder& enc) {
                   enc.AddString("in", "v");
                   return kxerr::Error();
                 }),
      Strings("list", {"x", "y"}),
      ArrayFunc("objs",
                [](ArrayEncoder& enc) {
                  FlatObject o;
                  o.AddBool("k", true);
                  return enc.AppendObject(o);
                }),
      Int("inl", 1),
      String("k\"ey\x01", "\xff\t"),
      String("long", longText),
      Strings("texts", {"q\"", longText}),
      RawJSON("spaced", "2 "),
      RawJSON("fed", "3\n"),
      ObjectFunc("ns",
                 [](ObjectEncoder& enc) {
                   enc.OpenNamespace("inner");
                   enc.AddUint64("n", 18446744073709551615u);
                   return kxerr::Error();
                 }),
      Uint64("zero", 0),
  };
  const Field oneByOne = ObjectFunc("r", [&](ObjectEncoder& enc) {
    for (const Field& f : fields) f.AddTo(enc);
    return kxerr::Error();
  });

  EncoderConfig json = ServiceJSONConfig();
  EncoderConfig console = ConsoleConfig();
  json.time_key.clear();
  console.time_key.clear();
  EXPECT_EQ(Line(json, false, Object("r", flat)), Line(json, false, oneByOne));
  EXPECT_EQ(Line(console, true, Object("r", flat)), Line(console, true, oneByOne));
  EXPECT_EQ(Line(json, false, Object("r", std::make_shared<FlatObject>())),
            R"({"level":"info","msg":"m","r":{}})"
            "\n");
}

// Keys and texts that need an escape are told from plain ones at every
// length and at every place of the byte, by the JSON encoder's flat form and
// its add operations alike.
TEST(FlatObjectTest, EscapesAtEveryPlaceOfKeysAndTexts) {
  EncoderConfig json = ServiceJSONConfig();
  json.time_key.clear();
  const std::pair<char, std::string> escapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\x1f', "\\u001f"}, {'\x80', "\\ufffd"}, {'\x7f', "\x7f"}};
  for (size_t n = 1; n <= 40; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (const auto& [c, escaped] : escapes) {
        std::string text(n, 'a');
        text[at] = c;
        SCOPED_TRACE(testing::Message() << n << " bytes, " << int(c) << " at " << at);
        const std::string quoted =
            '"' + std::string(at, 'a') + escaped + std::string(n - at - 1, 'a') + '"';
        const std::string want = R"({"level":"info","msg":"m","r":{)" + quoted + ":" + quoted +
                                 R"(,"l":[)" + quoted + "]}}\n";
        auto flat = std::make_shared<FlatObject>();
        flat->AddString(text, text);
        const size_t list = flat->OpenArray("l");
        flat->AppendString(text);
        flat->Close(list);
        EXPECT_EQ(Line(json, false, Object("r", flat)), want);
        const Field oneByOne = ObjectFunc("r", [&](ObjectEncoder& enc) {
          enc.AddString(text, text);
          Strings("l", {text}).AddTo(enc);
          return kxerr::Error();
        });
        EXPECT_EQ(Line(json, false, oneByOne), want);
      }
    }
  }
}

}  // namespace
}  // namespace orvane::kxlog
