/*
 * Checks the script module "qxapi" by the exact results and error texts of its members. Tests of
 * run facts and failures go through RunScript on a runtime from NewConfiguredRuntime, while the
 * codec tests use Call, which takes a member's function object out of builtinModules() and invokes
 * it without a script. The exit test goes through Interpreter instead, as it needs a context
 * loader and the run's result. A runtime refuses changes to its settings once a script has used
 * it, so the tests finish the set-up before the first run.
 */
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "controllers/workflow/lang/base32.h"
#include "controllers/workflow/lang/interpreter.h"
#include "controllers/workflow/lang/runtime.h"
#include "controllers/workflow/lang/strict_map.h"
#include "controllers/workflow/lang/test_support.h"
#include "util/kxlog/capture.h"
#include "virla/containers.h"
#include "virla/values.h"

namespace orvane::workflow::lang {
namespace {

// Builds a field that counts as having a value: the id is set, where a default FieldValue reads as
// a field without one.
qxapi::FieldValuePtr Value(uint64_t id) {
  auto f = std::make_shared<qxapi::FieldValue>();
  f->Value = qxapi::ResourceID(id);
  return f;
}

// A render resource with two outputs and, when withInputs, an "inputs"
// field that has no value yet.
qxapi::StructuralResource Renderer(bool withInputs) {
  // The ids come back in script results as decimals: 0x40 as 64, 0x41 as 65. Field names carry the
  // "outputs/" prefix here, while scripts ask for the bare "result".
  qxapi::ResourceInfo info;
  info.ID = qxapi::ResourceID(0x40);
  info.Kind = qxapi::ResourceKindStructural;
  info.Type = {"Render", "1"};
  info.Outputs["outputs/result"] = Value(0x41);
  info.Outputs["outputs/log"] = std::make_shared<qxapi::FieldValue>();
  if (withInputs) info.Inputs["inputs"] = std::make_shared<qxapi::FieldValue>();
  // Fields gets the same pointers as Outputs and Inputs, so each field is found by its full name
  // in both places with one value behind it.
  for (auto& [n, v] : info.Outputs) info.Fields[n] = v;
  for (auto& [n, v] : info.Inputs) info.Fields[n] = v;
  return *qxapi::NewStructuralResource(info);
}

// The facts set here are what MembersAndRunFacts expects, printed in decimal: software id 0x21 is
// 33, its blob's resource 0x22 is 34 and template "sub" 0x31 is 49. Change them together.
std::shared_ptr<RuntimeV1> NewConfiguredRuntime(RuntimeContext ctx = {}) {
  auto rt = RuntimeV1::Create(kxlog::Nop(), std::move(ctx));
  SoftwareInfo sw{qxapi::ResourceID(0x21), "samtools", "1.9", qxapi::ResourceID(0x22).FieldID("blob"), "desc"};
  rt->WithDeps(TemplateDeps{"tpl", "1.0", {}, {{"samtools", sw}}, {{"sub", {qxapi::ResourceID(0x31), "sub", "2"}}}})
      .WithCoreVersion("0.0.0")
      .WithFeatureFlags({{"workdirLimits", true}, {"serviceFields", false}})
      .WithRunners({"local", "batch"})
      .WithExpensiveAssertions(true);
  return rt;
}

// Calls a qxapi member from the host: its result or its error's text.
struct CallOut {
  // The raw content of a Bytes or Str result, else the display form. It is empty on failure too,
  // so only error tells an empty result from a failed call.
  std::string bytes;
  std::string error;
};
// Each call gets a runtime of its own. With no script around the member, error texts come without
// the "Runtime Error: " that RunScript reports, and strings come without quotes. An unknown member
// name throws from at().
CallOut Call(const char* member, std::vector<virla::Obj> args) {
  auto rt = NewConfiguredRuntime();
  auto m = rt->builtinModules()["qxapi"];
  auto r = m->entries.at(member)->Call(args);
  if (!r) return {"", std::string(r.error().Text())};
  if (auto* b = virla::As<virla::Bytes>(*r)) return {b->Value(), ""};
  if (auto* s = virla::As<virla::Str>(*r)) return {s->Value(), ""};
  return {(*r)->String(), ""};
}
virla::Obj B(std::string s) { return virla::NewBytes(std::move(s)); }
virla::Obj S(std::string s) { return virla::NewString(std::move(s)); }

// Even empty input gives a header and a trailer, so empty output means the call failed; the check
// reports that here rather than in a later comparison.
std::string Gzip(const std::string& data) {
  std::string out = Call("gzipEncode", {B(data)}).bytes;
  EXPECT_FALSE(out.empty());
  return out;
}

TEST(QxapiModuleTest, MembersAndRunFacts) {
  RuntimeContext ctx;
  ctx.IsInit = true;
  ctx.FuncName = "main";
  auto rt = NewConfiguredRuntime(ctx);
  auto m = rt->builtinModules()["qxapi"];
  // Pins the size of the member set: adding or removing a member must change this number.
  EXPECT_EQ(m->entries.size(), 38u);
  EXPECT_EQ(m->entries.at("exit")->TypeName(), "user-function:");
  EXPECT_EQ(m->entries.at("isStrictMap")->TypeName(), "user-function:");

  struct Case {
    const char* src;
    const char* out;
  };
  // Results are compared in display form, so strings are quoted and ids are decimal. A flag that
  // was never set reads as false, just like one switched off. The getExecutionCtx case writes
  // through one call and reads through a second, which shows that both return the same map.
  const Case cases[] = {
      {"out = [qxapi.coreVersion, qxapi.apiVersion, qxapi.isInit, qxapi.funcName, qxapi.osSeparator, "
       "qxapi.enableExpensiveAsserts]",
       R"(["0.0.0", 7, true, "main", "/", true])"},
      {R"(out = [qxapi.isFeatureEnabled("workdirLimits"), qxapi.isFeatureEnabled("serviceFields"),
              qxapi.isFeatureEnabled("unknownFlag")])",
       "[true, false, false]"},
      {"out = qxapi.getExecutors()", R"(["local", "batch"])"},
      {R"(out = qxapi.getTemplateId("sub"))", "49"},
      {R"(s := qxapi.getSoftwareInfo("samtools")
          out = [s.id, s.name, s.version, s.blobRef.ResourceID, s.blobRef.Name, string(s.descriptor)])",
       R"([33, "samtools", "1.9", 34, "blob", "desc"])"},
      {"a := qxapi.getExecutionCtx()\na.k = 1\nout = qxapi.getExecutionCtx().k", "1"},
      {R"(out = qxapi.newFieldID(5, "x"))", R"({Name: "x", ResourceID: 5})"},
  };
  // The cases share one runtime, and one of them writes to the execution context; the check for an
  // empty context after the loop therefore takes a new runtime.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    ScriptRun r = RunScript(*rt, c.src);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.out, c.out);
  }
  // A fresh runtime starts with an empty execution context.
  EXPECT_EQ(RunScript(*NewConfiguredRuntime(), "out = len(qxapi.getExecutionCtx())").out, "0");
}

TEST(QxapiModuleTest, FailuresCarryTheirPrefixes) {
  const std::string wrong = "wrong number of arguments";
  struct Case {
    bool renderer;  // run with a render resource (that has an "inputs" field without value)
    const char* src;
    // A std::string rather than a char pointer, because some cases append the shared text in
    // wrong.
    std::string error;
  };
  // The texts are compared whole, so the prefixes are part of the contract with scripts. They
  // don't always match the member called: getTemplateId reports as getTemplateID, and
  // getPersistentCtx as qxapi.getCtx. In the newField case the zero id complained of is the third
  // argument, as the field id itself is 5.
  const Case cases[] = {
      {false, R"(qxapi.getTemplateId("x"))",
       "Runtime Error: getTemplateID: template \"x\" is not available in current execution context"},
      {false, "qxapi.getTemplateId()", "Runtime Error: getTemplateID: " + wrong},
      {false, R"(qxapi.getSoftwareInfo("gcc"))",
       "Runtime Error: getSoftwareInfo: software \"gcc\" is not available in current execution context"},
      {false, "qxapi.getExecutors(1)", "Runtime Error: getExecutors: " + wrong},
      {false, "qxapi.isFeatureEnabled()", "Runtime Error: isFeatureEnabled: " + wrong},
      {false, "qxapi.exit(1, 2)", "Runtime Error: wrong number of arguments in call to 'user-function:'"},
      {false, "qxapi.getCtx()", "Runtime Error: qxapi.getCtx: execution context is not available"},
      {false, "qxapi.getPersistentCtx(1, 2)", "Runtime Error: qxapi.getCtx: execution context is not available"},
      {false, R"(qxapi.setTemplateError("boom"))", "Runtime Error: cannot set template error: boom"},
      {false, "qxapi.setTemplateError()",
       "Runtime Error: cannot set template error: cannot set template error in virla: " + wrong},
      {false, R"(qxapi.newField(qxapi.newFieldID(5, "x"), "input", 0, 7))",
       "Runtime Error: cannot create new field: resource ID '0x0' can't be equal to zero"},
      {false, R"(qxapi.newFieldID(0, "x"))", "Runtime Error: cannot create new field id: resource ID '0x0' can't be equal to zero"},
      {false, "qxapi.getNotification()", "Runtime Error: cannot get notification: the run has no notification"},
      {false, "qxapi.getTemplate()", "Runtime Error: cannot get template: the run has no render resource"},
      {false, "qxapi.getInputMap()", "Runtime Error: the run has no render resource"},
      {false, R"(qxapi.templateGetOutput("result"))",
       "Runtime Error: cannot get template output field: the run has no render resource"},
      {true, R"(qxapi.templateGetOutput("missing"))",
       "Runtime Error: cannot get template output field: invalid type for argument '\"missing\"': expected one of valid template output names: [log result], found missing"},
      {true, "qxapi.getInputMap()", "Runtime Error: inputs field id {0 NotSet NotSet false} doesn't have value"},
      {true, R"(qxapi.inputMapGetField("a"))",
       "Runtime Error: cannot get template input field: inputs field id {0 NotSet NotSet false} doesn't have value"},
      {false, "qxapi.sha256Encode()", "Runtime Error: cannot calculate sha256: " + wrong},
      {false, "qxapi.gzipDecode(bytes(\"\"))",
       "Runtime Error: cannot gzip decode bytes: failed to create gzip reader: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    RuntimeContext ctx;
    // The render resource enters through the context given at creation, so each case builds its
    // own runtime.
    if (c.renderer) ctx.Renderer = Renderer(true);
    auto rt = NewConfiguredRuntime(ctx);
    EXPECT_EQ(RunScript(*rt, c.src).error, c.error);
  }
  // A render resource without an "inputs" field reads as one without value.
  RuntimeContext ctx;
  ctx.Renderer = Renderer(false);
  EXPECT_EQ(RunScript(*NewConfiguredRuntime(ctx), "qxapi.getInputMap()").error,
            "Runtime Error: inputs field id {0 NotSet NotSet false} doesn't have value");
  // The lookup takes the short name, but the returned ID keeps the full one. 64 is the render
  // resource 0x40 and 65 the value 0x41, both from Renderer.
  ScriptRun out = RunScript(*NewConfiguredRuntime(ctx), R"(o := qxapi.templateGetOutput("result")
out = [o.ID.Name, o.ID.ResourceID, o.Value])");
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.out, R"(["outputs/result", 64, 65])");
}

// The first two scripts would fail at x() if exit returned to them, so a run without error proves
// both that exit stops the script and that stopping this way isn't reported as a failure. The
// argument of exit becomes the run's result as JSON text, and no argument gives an empty result.
TEST(QxapiModuleTest, ExitAndThePersistentContext) {
  Settings s;
  Interpreter interp(s);
  // Lives outside the loop, so the script's write to k can be checked on the host's own object at
  // the end.
  auto ctxMap = virla::MakeRef<virla::Map>();
  // Counts over all three runtimes. Two of the scripts never ask for the context, so a total of 1
  // also shows that the loader isn't called without need.
  int loads = 0;
  struct Case {
    const char* code;
    const char* result;
  };
  const Case cases[] = {
      {"qxapi := import(\"qxapi\")\nqxapi.exit()\nx := undefined\nx()", ""},
      {"qxapi := import(\"qxapi\")\nqxapi.exit({a: [1, \"b\"]})\nx := undefined\nx()", R"({"a":[1,"b"]})"},
      {"qxapi := import(\"qxapi\")\nc := qxapi.getCtx()\nc.k = 5\nout := qxapi.getPersistentCtx().k\n"
       "qxapi.exit(out)",
       "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto rt = interp.CreateRuntime(std::nullopt, RuntimeContext{});
    // The loader captures locals of this test by reference and must not be called after it ends.
    rt->WithContextLoader([&]() -> kx::Result<virla::Obj> {
      ++loads;
      return virla::Obj(ctxMap);
    });
    // These scripts import qxapi themselves, unlike those given to RunScript.
    auto compiled = CompileScriptV1(CreateScriptV1(*StandardModulesV1(), rt, c.code));
    ASSERT_TRUE(compiled) << compiled.error().Text();
    const kxerr::Error err = interp.Run(kxctx::Context::Background(), **compiled);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(rt->VirlaResult(), c.result);
  }
  EXPECT_EQ(loads, 1) << "loaded once, on the first getCtx";
  EXPECT_EQ(ctxMap->String(), "{k: 5}");
}

TEST(QxapiModuleTest, DigestsAndBase32) {
  // A String and Bytes of the same content must give one digest, returned as 32 raw bytes and not
  // as hex text. The size is asserted before the first and last bytes are indexed.
  const CallOut a = Call("sha256Encode", {S("abc")});
  EXPECT_EQ(a.bytes, Call("sha256Encode", {B("abc")}).bytes);
  ASSERT_EQ(a.bytes.size(), 32u);
  EXPECT_EQ(static_cast<unsigned char>(a.bytes[0]), 0xBA);
  EXPECT_EQ(static_cast<unsigned char>(a.bytes[31]), 0xAD);

  struct Enc {
    const char* in;
    const char* std;
    const char* hex;
  };
  // Five bytes fill a group of eight symbols, and shorter tails are padded: "f" gives two symbols
  // and six "=", "foobar" one full group plus such a tail. Both alphabets encode the same 5-bit
  // values, so 12 is "M" in one and "C" in the other.
  for (const Enc& e : {Enc{"", "", ""}, Enc{"f", "MY======", "CO======"}, Enc{"fo", "MZXQ====", "CPNG===="},
                       Enc{"foo", "MZXW6===", "CPNMU==="}, Enc{"foob", "MZXW6YQ=", "CPNMUOG="},
                       Enc{"fooba", "MZXW6YTB", "CPNMUOJ1"}, Enc{"foobar", "MZXW6YTBOI======", "CPNMUOJ1E8======"}}) {
    EXPECT_EQ(Call("base32Encode", {B(e.in)}).bytes, e.std);
    EXPECT_EQ(Call("base32HexEncode", {B(e.in)}).bytes, e.hex);
    EXPECT_EQ(Call("base32Decode", {S(e.std)}).bytes, e.in);
    EXPECT_EQ(Call("base32HexDecode", {S(e.hex)}).bytes, e.in);
  }

  struct Dec {
    const char* in;
    const char* out;    // decoded, when error is empty
    const char* error;  // after "cannot decode base32: "
  };
  // Line breaks are skipped anywhere, but a space or a lower-case letter is refused. The offset
  // names the offending byte, or the input's length when it ends early: "MY=====" has seven bytes
  // and fails at 7. "MZXW6Y==" fails at 6 because a group can't end after six symbols, and data
  // after a padded group fails at its first byte, 8.
  const Dec cases[] = {
      {"MZXW6===\r\n", "foo", ""},
      {"MZ\nXW\r\n6===", "foo", ""},
      {"MZXW6YTBOI======", "foobar", ""},
      {"my======", "", "illegal base32 data at input byte 0"},
      {"MY=====", "", "illegal base32 data at input byte 7"},
      {"MY", "", "illegal base32 data at input byte 2"},
      {"M=======", "", "illegal base32 data at input byte 1"},
      {"MZXW6Y==", "", "illegal base32 data at input byte 6"},
      {"MY=A====", "", "illegal base32 data at input byte 3"},
      {"MY======MZXW6YTB", "", "illegal base32 data at input byte 8"},
      {"MZXW 6===", "", "illegal base32 data at input byte 4"},
  };
  for (const Dec& d : cases) {
    SCOPED_TRACE(d.in);
    const CallOut r = Call("base32Decode", {S(d.in)});
    // An empty error field marks a case that must succeed, so the prefix is added only for the
    // others.
    EXPECT_EQ(r.error, *d.error ? std::string("cannot decode base32: ") + d.error : "");
    if (!*d.error) {
      EXPECT_EQ(r.bytes, d.out);
    }
  }
  EXPECT_EQ(Call("base32HexDecode", {S("cpng====")}).error,
            "cannot decode base32hex: illegal base32 data at input byte 0");
}

TEST(QxapiModuleTest, GzipWritesAPlainMemberAndReadsBack) {
  const std::string data = "hello, template\n" + std::string(1000, 'x');
  const std::string gz = Gzip(data);
  // Magic, deflate, no flags, no time, then extra flags and "no system".
  ASSERT_GE(gz.size(), 18u);
  // The explicit length 8 is needed because the literal contains zero bytes and would otherwise
  // end at the first of them. Byte 8, the extra flags, is left unchecked.
  EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(static_cast<unsigned char>(gz[9]), 255);
  EXPECT_EQ(Call("gzipDecode", {B(gz)}).bytes, data);
  EXPECT_EQ(Call("gzipDecode", {B(Gzip(""))}).bytes, "");
  EXPECT_EQ(Call("gzipDecode", {B(Gzip("ab") + Gzip("cd"))}).bytes, "abcd") << "members read as one stream";

  // An independent reader takes the output.
  const auto path = std::filesystem::temp_directory_path() / ("qxapi-gzip-" + std::to_string(getpid()) + ".gz");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the other process opens it.
  std::ofstream(path, std::ios::binary) << gz;
  const std::string cmd = "python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())' " +
                          path.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string read;
  char buf[4096];
  // Reads to the end before pclose, so the child can't block on a full pipe; the exit status then
  // tells whether it could read the file.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) read.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  std::filesystem::remove(path);
  EXPECT_EQ(read, data);

  struct Bad {
    std::string in;
    std::string error;
  };
  std::string flipped = gz;
  // The last eight bytes are the checksum and then the length, four each, so the sixth from the
  // end lies within the checksum.
  flipped[flipped.size() - 6] ^= 0x5A;  // the CRC-32
  // Empty input and a wrong header fail while the reader is created, the other two only while
  // copying. Cutting three bytes leaves the compressed data whole and shortens just the trailer,
  // which must still be an error.
  const Bad bad[] = {
      {"", "cannot gzip decode bytes: failed to create gzip reader: EOF"},
      {"not gzip at all", "cannot gzip decode bytes: failed to create gzip reader: gzip: invalid header"},
      {gz.substr(0, gz.size() - 3), "cannot gzip decode bytes: failed to copy bytes from gzip reader: unexpected EOF"},
      {flipped, "cannot gzip decode bytes: failed to copy bytes from gzip reader: gzip: invalid checksum"},
  };
  for (const Bad& b : bad) EXPECT_EQ(Call("gzipDecode", {B(b.in)}).error, b.error);
}

TEST(QxapiModuleTest, GzipBombIsRefusedAtTheNamedLimit) {
  // A few hundred kilobytes that inflate past the limit.
  z_stream zs{};
  // A window size of 31 is 15 plus 16, which makes zlib write a gzip wrapper.
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string chunk(1 << 20, '\0');
  std::string bomb(1 << 20, '\0');
  size_t used = 0;
  // The "<=" feeds one chunk more than fits: with a limit of 67108864 bytes, 64 chunks of 1 MiB
  // reach it exactly and the 65th goes past.
  for (int64_t fed = 0; fed <= kMaxGzipDecodedBytes; fed += int64_t(chunk.size())) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = uInt(chunk.size());
    // One deflate call need not take all the input, so it repeats until the chunk is used up, each
    // time writing behind what is already there. Zeros shrink about a thousandfold, so the 1 MiB
    // buffer has ample room.
    while (zs.avail_in > 0) {
      zs.next_out = reinterpret_cast<Bytef*>(bomb.data() + used);
      zs.avail_out = uInt(bomb.size() - used);
      deflate(&zs, Z_NO_FLUSH);
      used = bomb.size() - zs.avail_out;
    }
  }
  zs.next_out = reinterpret_cast<Bytef*>(bomb.data() + used);
  zs.avail_out = uInt(bomb.size() - used);
  // Z_STREAM_END comes only if the rest of the stream fits in the remaining buffer, so this also
  // checks the buffer's size.
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  used = bomb.size() - zs.avail_out;
  deflateEnd(&zs);
  // Cuts the unused zeros behind the stream, so that the decoder gets just the gzip member.
  bomb.resize(used);
  EXPECT_EQ(Call("gzipDecode", {B(bomb)}).error,
            "cannot gzip decode bytes: failed to copy bytes from gzip reader: decompressed data exceeds 67108864 bytes");

  // Below the limit, the run's byte budget still sees the output grow.
  const std::string big = Gzip(std::string(100000, 'a'));
  virla::ByteBudget budget(10000);
  virla::ByteBudget::Scope scope(budget);
  EXPECT_EQ(Call("gzipDecode", {B(big)}).error,
            "cannot gzip decode bytes: failed to copy bytes from gzip reader: memory limit exceeded");
}

}  // namespace
}  // namespace orvane::workflow::lang
