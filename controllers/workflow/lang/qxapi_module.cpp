// The "qxapi" module: what a template knows about its own run (contexts,
// notification, render resource, inputs and outputs, dependencies, runners,
// feature flags), the ways to stop early or fail, and pure helpers (digests,
// Base32, gzip). A run may lack a transaction, a notification or a render
// resource (clients create render resources as they like); a member that
// needs one then fails with its own message, never by touching it.
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "controllers/workflow/lang/base32.h"
#include "controllers/workflow/lang/bound.h"
#include "controllers/workflow/lang/conversions.h"
#include "controllers/workflow/lang/display.h"
#include "controllers/workflow/lang/interpreter.h"
#include "controllers/workflow/lang/record.h"
#include "controllers/workflow/lang/runtime.h"
#include "controllers/workflow/lang/strict_map.h"
#include "util/kxarchive/gzip.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxio/stream.h"
#include "virla/containers.h"
#include "virla/errors.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/json/json.h"
#include "virla/values.h"

namespace orvane::workflow::lang {

using virla::Obj;
using virla::ObjResult;

namespace {

using Args = std::span<const Obj>;

const kxerr::Error ErrNoTransaction = kxerr::New("the run has no transaction");
const kxerr::Error ErrNoRenderer = kxerr::New("the run has no render resource");
const kxerr::Error ErrNoNotification = kxerr::New("the run has no notification");
// Returned without a further prefix, so the text names the member itself. getPersistentCtx shares
// the code and reports the same text.
const kxerr::Error ErrNoContext = kxerr::New("qxapi.getCtx: execution context is not available");

// Puts the name of the failed operation in front of an error, in the form that a member function
// returns directly.
tl::unexpected<kxerr::Error> Fail(const kxerr::Error& err, std::string_view prefix) {
  return kx::Err(kxerr::Wrap(err, prefix));
}

// "[a b c]", the names sorted so that a message reads the same every time.
std::string NameList(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
  return out + "]";
}

// "{<status> <value id> <error id> <final>}".
std::string FieldValueNotation(const qxapi::FieldValue& v) {
  // The doubled braces stand for literal ones, so the four values come out inside a single pair.
  return fmt::format("{{{} {} {} {}}}", v.ValueStatus.Value(), v.Value.String(), v.Error.String(),
                     v.IsFinal);
}

// Builds a complete field from a resource's stored value. The caller supplies the type, because
// the value alone does not tell an input from an output.
ObjResult FieldOf(const qxapi::StructuralResource& r, const std::string& name,
                  qxapi::FieldType type, const qxapi::FieldValue& value) {
  qxapi::Field f;
  // Assigns only the FieldValue part of the field; the identity, type and features are not in it
  // and are set separately below.
  static_cast<qxapi::FieldValue&>(f) = value;
  f.ID = r.FieldID(name);
  f.Type = type;
  f.Features = r.Features();
  return fieldToVirla(f);
}

// ---- digests and encodings

ObjResult sha256Encode(Args args) {
  constexpr const char* kPrefix = "cannot calculate sha256";
  if (args.size() != 1) return Fail(virla::ErrWrongNumArguments, kPrefix);
  auto data = virlaToBytes(args[0], "bytes");
  if (!data) return Fail(data.error(), kPrefix);
  // A SHA-256 digest is exactly 32 bytes long, so the buffer fits. The script receives these raw
  // bytes, not a hexadecimal text.
  std::string digest(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data->data(), data->size(), reinterpret_cast<unsigned char*>(digest.data()), &len,
                 EVP_sha256(), nullptr) != 1) {
    return Fail(kxerr::New("digest failed"), kPrefix);
  }
  return virla::NewBytes(std::move(digest));
}

// The returned function keeps only a view of the alphabet and a pointer to the prefix. Both must
// outlive the module, which holds for the constants and literals passed in below.
virla::NativeFunction Base32Encoder(std::string_view alphabet, const char* prefix) {
  return [alphabet, prefix](Args args) -> ObjResult {
    if (args.size() != 1) return Fail(virla::ErrWrongNumArguments, prefix);
    auto data = virlaToBytes(args[0], "bytes");
    if (!data) return Fail(data.error(), prefix);
    return virla::NewString(Base32Encode(*data, alphabet));
  };
}

// The reverse direction takes text and returns bytes. The same lifetime rule applies to the
// alphabet and the prefix.
virla::NativeFunction Base32Decoder(std::string_view alphabet, const char* prefix) {
  return [alphabet, prefix](Args args) -> ObjResult {
    if (args.size() != 1) return Fail(virla::ErrWrongNumArguments, prefix);
    auto text = virlaToString(args[0], "encoded");
    if (!text) return Fail(text.error(), prefix);
    auto out = Base32Decode(*text, alphabet);
    if (!out) return Fail(out.error(), prefix);
    return virla::NewBytes(std::move(*out));
  };
}

// Compresses the whole input in a single deflate call. That works only because the output buffer
// is sized for the worst case beforehand; there is no loop to fetch further output.
ObjResult gzipEncode(Args args) {
  constexpr const char* kPrefix = "cannot gzip encode bytes";
  if (args.size() != 1) return Fail(virla::ErrWrongNumArguments, kPrefix);
  auto data = virlaToBytes(args[0], "bytes");
  if (!data) return Fail(data.error(), kPrefix);

  // Zeroed so that zlib uses its default memory functions, which it looks up in this structure
  // during initialisation.
  z_stream zs{};
  // 16 + 15 window bits: a gzip wrapper around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Fail(
        kxerr::Wrap(kxerr::New("zlib: cannot initialise"), "failed to write bytes to gzip writer"),
        kPrefix);
  }
  gz_header header{};
  header.os = 255;  // no operating system named; no name, comment or time
  // zlib keeps a pointer to the header and reads it during deflate, so the header must stay alive
  // until then. The call has to come after initialisation and before the first deflate.
  deflateSetHeader(&zs, &header);
  // Asked for after the stream is set up, because the bound depends on the chosen parameters. The
  // extra 32 bytes are spare room.
  std::string out(deflateBound(&zs, data->size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(data->data());
  zs.avail_in = static_cast<uInt>(data->size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // The remaining room tells the output length: a 100-byte buffer with 60 bytes left holds 40
  // bytes. It is taken before deflateEnd, which runs ahead of the result check so that both
  // outcomes release the stream.
  const size_t written = out.size() - zs.avail_out;
  deflateEnd(&zs);
  // With Z_FINISH only Z_STREAM_END means that the stream is complete; even Z_OK would mean that
  // output is still pending.
  if (rc != Z_STREAM_END) {
    return Fail(kxerr::Wrap(kxerr::Newf("zlib error {}", rc), "failed to close gzip writer"),
                kPrefix);
  }
  out.resize(written);
  return virla::NewBytes(std::move(out));
}

// Unpacks in pieces of at most 32 KiB and checks the limits before each piece is kept, so a small
// input that expands enormously is stopped early.
ObjResult gzipDecode(Args args) {
  constexpr const char* kPrefix = "cannot gzip decode bytes";
  if (args.size() != 1) return Fail(virla::ErrWrongNumArguments, kPrefix);
  auto data = virlaToBytes(args[0], "bytes");
  if (!data) return Fail(data.error(), kPrefix);
  kxio::StringReader src(std::move(*data));
  kxarchive::GzipReader reader(src);
  if (auto err = reader.Init())
    return Fail(kxerr::Wrap(err, "failed to create gzip reader"), kPrefix);
  auto copyFailed = [&](const kxerr::Error& err) {
    return Fail(kxerr::Wrap(err, "failed to copy bytes from gzip reader"), kPrefix);
  };
  std::string out;
  char buf[32 * 1024];
  while (true) {
    auto r = reader.Read(buf);
    // The data is taken before the error is examined, so bytes delivered together with the end of
    // the stream are not lost.
    if (r.n > 0) {
      // Compares the size that the output would have after this piece. Reaching the limit exactly
      // is allowed; one byte more fails.
      if (out.size() + size_t(r.n) > size_t(kMaxGzipDecodedBytes))
        return copyFailed(ErrGzipDecodedTooLarge);
      // The run's byte budget sees the output before it exists in full.
      if (auto* budget = virla::ByteBudget::Current()) {
        // The budget gets the running total, not the piece: with 65536 bytes held and 32768 just
        // read, it is asked about 98304. Without a current budget only the fixed limit applies.
        if (auto err = budget->Check(int64_t(out.size()) + r.n)) return copyFailed(err);
      }
      out.append(buf, size_t(r.n));
    }
    if (r.err) {
      // The end of the stream is the normal way out of the loop; any other error discards what was
      // unpacked so far.
      if (kxerr::Is(r.err, kxio::ErrEOF)) break;
      return copyFailed(r.err);
    }
  }
  return virla::NewBytes(std::move(out));
}

}  // namespace

// Loads the context on the first request and hands out the same object afterwards, so changes made
// through one call are seen through the next. A failed load is not remembered, and a later call
// tries again.
ObjResult RuntimeV1::virlaGetPersistentCtx() {
  if (lazy_.virlaPersistentContext) return lazy_.virlaPersistentContext;
  if (!context_loader_) return kx::Err(ErrNoContext);
  auto loaded = context_loader_();
  if (!loaded) return kx::Err(loaded.error());
  lazy_.virlaPersistentContext = *loaded;
  return lazy_.virlaPersistentContext;
}

// Starts as an empty map on first use and is then shared by all later calls on this runtime. It
// needs neither a loader nor a transaction.
ObjResult RuntimeV1::virlaGetExecutionCtx() {
  if (!lazy_.virlaExecutionContext) lazy_.virlaExecutionContext = virla::MakeRef<virla::Map>();
  return lazy_.virlaExecutionContext;
}

// Ends the script by returning an error that Interpreter::Run recognises and turns into success.
// An optional single argument becomes the run's result as JSON.
ObjResult RuntimeV1::interruptScript(Args args) {
  if (args.size() > 1) return kx::Err(virla::ErrWrongNumArguments);
  if (args.size() == 1) {
    // Encoded before the interruption is raised, so a value that cannot be serialised fails the
    // run as an ordinary error and leaves the stored result untouched.
    auto json = virla::stdlib::json::Encode(args[0]);
    if (!json)
      return kx::Err(kxerr::Wrap(json.error(), "failed to serialize virla.exit() value into JSON"));
    lazy_.virlaResult = std::move(*json);
  }
  return kx::Err(errInterruptScript);
}

ObjResult RuntimeV1::getTemplateID(Args args) {
  constexpr const char* kPrefix = "getTemplateID";
  if (args.size() != 1) return Fail(virla::ErrWrongNumArguments, kPrefix);
  auto name = virlaToString(args[0], "name");
  if (!name) return Fail(name.error(), kPrefix);
  // Only templates listed in the run's dependencies can be found; an unknown name is an error, not
  // an undefined value.
  auto it = deps_.Tpls.find(*name);
  if (it == deps_.Tpls.end()) {
    return Fail(kxerr::Newf("template {} is not available in current execution context",
                            kxfmt::Quote(*name)),
                kPrefix);
  }
  return virla::NewInt(static_cast<int64_t>(it->second.ID.Uint64()));
}

ObjResult RuntimeV1::getSoftwareInfo(Args args) {
  constexpr const char* kPrefix = "getSoftwareInfo";
  if (args.size() != 1) return Fail(virla::ErrWrongNumArguments, kPrefix);
  auto name = virlaToString(args[0], "name");
  if (!name) return Fail(name.error(), kPrefix);
  // As with templates, the lookup is confined to the dependencies of this run.
  auto it = deps_.Software.find(*name);
  if (it == deps_.Software.end()) {
    return Fail(kxerr::Newf("software {} is not available in current execution context",
                            kxfmt::Quote(*name)),
                kPrefix);
  }
  const SoftwareInfo& s = it->second;
  return RecordBuilder()
      .Id("id", s.ID)
      .Str("name", s.Name)
      .Str("version", s.Version)
      .Put("blobRef", fieldIDToVirla(s.BlobRef))
      .Bytes("descriptor", s.Descriptor)
      .Done();
}

// Reads the resource behind the renderer's "inputs" field once and keeps it for the runtime; later
// calls only convert its description again. The checks run in order: render resource, field value,
// transaction.
ObjResult RuntimeV1::getInputMap() {
  if (!lazy_.inputs) {
    if (!runtime_ctx_.Renderer) return kx::Err(ErrNoRenderer);
    const auto& inputs = runtime_ctx_.Renderer->Inputs();
    auto it = inputs.find("inputs");
    // A missing entry and a null one both become a default value, so the single check below deals
    // with them together with a field that has no value yet.
    const qxapi::FieldValue value =
        it != inputs.end() && it->second ? *it->second : qxapi::FieldValue{};
    if (!value.HasValue())
      return kx::Err(
          kxerr::Newf("inputs field id {} doesn't have value", FieldValueNotation(value)));
    if (runtime_ctx_.Tx == nullptr) return kx::Err(ErrNoTransaction);
    auto read = runtime_ctx_.Tx->GetStruct(value.Value, true);
    if (!read) return kx::Err(read.error());
    // Stored only after a successful read, so a failure leaves the cache empty and the next call
    // repeats the attempt.
    lazy_.inputs = std::move(*read);
  }
  return resourceToVirla(lazy_.inputs->Info());
}

ObjResult RuntimeV1::inputMapGetField(Args args) {
  constexpr const char* kPrefix = "cannot get template input field";
  if (args.size() != 1) return Fail(virla::ErrWrongNumArguments, kPrefix);
  // Called for its side effect of filling lazy_.inputs, which is dereferenced below; the returned
  // description is not used. Without this call a script asking for a field first would find
  // nothing loaded.
  if (auto r = getInputMap(); !r) return Fail(r.error(), kPrefix);
  auto name = virlaToString(args[0], "input name");
  if (!name) return Fail(name.error(), kPrefix);
  const qxapi::StructuralResource& in = *lazy_.inputs;
  auto it = in.Inputs().find(*name);
  // An entry without a value object is treated like an unknown name, which also protects the
  // dereference further down.
  if (it == in.Inputs().end() || !it->second) {
    std::vector<std::string> names;
    for (const auto& [n, _] : in.Inputs()) names.push_back(n);
    return Fail(virla::ErrInvalidArgumentType::Make(
                    Display(args[0]),
                    "one of valid template input names: " + NameList(std::move(names)), *name),
                kPrefix);
  }
  auto v = FieldOf(in, *name, qxapi::FieldTypeInput, *it->second);
  if (!v) return Fail(v.error(), kPrefix);
  return v;
}

ObjResult RuntimeV1::templateGetOutput(Args args) {
  constexpr const char* kPrefix = "cannot get template output field";
  if (args.size() != 1) return Fail(virla::ErrWrongNumArguments, kPrefix);
  auto name = virlaToString(args[0], "output name");
  if (!name) return Fail(name.error(), kPrefix);
  if (!runtime_ctx_.Renderer) return Fail(ErrNoRenderer, kPrefix);
  const qxapi::StructuralResource& r = *runtime_ctx_.Renderer;
  // Output fields carry this prefix on the render resource: a script asking for "report" gets the
  // field "outputs/report".
  const std::string field = "outputs/" + *name;
  auto it = r.Outputs().find(field);
  if (it == r.Outputs().end() || !it->second) {
    std::vector<std::string> names;
    for (const auto& [n, _] : r.Outputs())
      names.push_back(n.starts_with("outputs/") ? n.substr(8) : n);
    return Fail(virla::ErrInvalidArgumentType::Make(
                    Display(args[0]),
                    "one of valid template output names: " + NameList(std::move(names)), *name),
                kPrefix);
  }
  // Uses the prefixed name, because the field's ID must refer to the field as the resource knows
  // it.
  auto v = FieldOf(r, field, qxapi::FieldTypeOutput, *it->second);
  if (!v) return Fail(v.error(), kPrefix);
  return v;
}

// Gathers the run's details that the module exposes as plain values and not as functions.
QxapiFacts RuntimeV1::qxapiFacts() const {
  return QxapiFacts{options_.coreVersion, runtime_ctx_.IsInit, options_.expensiveAssertions,
                    runtime_ctx_.FuncName};
}

virla::Ref<virla::ObjectMap> RuntimeV1::qxapiModule() {
  return qxapiMembers(qxapiFacts(), Binder::To(shared_from_this()));
}

// Builds the member map from two sources: facts are stored as finished values, while functions
// that need the run reach it through bind at each call. Helpers that depend on their arguments
// alone are added directly.
virla::Ref<virla::ObjectMap> RuntimeV1::qxapiMembers(const QxapiFacts& facts, const Binder& bind) {
  auto m = virla::MakeRef<virla::ObjectMap>();
  auto value = [&](const char* name, Obj v) { m->entries.emplace(name, std::move(v)); };
  auto fn = [&](const char* name, virla::NativeFunction f) {
    m->entries.emplace(name, virla::stdlib::NewMember("", std::move(f)));
  };
  // Use this for functions that take a runtime as their first parameter, and fn for those that
  // work without one.
  auto bound = [&](const char* name, auto f) { fn(name, bind(f)); };

  bound("print", [](RuntimeV1& rt, Args a) { return rt.print(a); });
  value("coreVersion", virla::NewString(facts.core_version));
  value("apiVersion", virla::NewInt(7));
  bound("isFeatureEnabled", [](RuntimeV1& rt, Args a) -> ObjResult {
    constexpr const char* kPrefix = "isFeatureEnabled";
    if (a.size() != 1) return Fail(virla::ErrWrongNumArguments, kPrefix);
    auto name = virlaToString(a[0], "featureName");
    if (!name) return Fail(name.error(), kPrefix);
    // A flag that was not configured reads as false and not as an error, so a template may ask
    // about flags unknown to this run.
    auto it = rt.options_.featureFlags.find(*name);
    return virla::BoolValue(it != rt.options_.featureFlags.end() && it->second);
  });
  value("isInit", virla::BoolValue(facts.is_init));
  // Both names lead to the same cached object, and arguments are ignored.
  bound("getCtx", [](RuntimeV1& rt, Args) { return rt.virlaGetPersistentCtx(); });
  bound("getPersistentCtx", [](RuntimeV1& rt, Args) { return rt.virlaGetPersistentCtx(); });
  bound("getExecutionCtx", [](RuntimeV1& rt, Args) { return rt.virlaGetExecutionCtx(); });
  bound("getNotification", [](RuntimeV1& rt, Args) -> ObjResult {
    constexpr const char* kPrefix = "cannot get notification";
    if (!rt.runtime_ctx_.N) return Fail(ErrNoNotification, kPrefix);
    auto v = notificationToVirla(*rt.runtime_ctx_.N);
    if (!v) return Fail(v.error(), kPrefix);
    return v;
  });
  bound("getTemplateId", [](RuntimeV1& rt, Args a) { return rt.getTemplateID(a); });
  bound("getSoftwareInfo", [](RuntimeV1& rt, Args a) { return rt.getSoftwareInfo(a); });
  bound("getExecutors", [](RuntimeV1& rt, Args a) -> ObjResult {
    if (!a.empty()) return Fail(virla::ErrWrongNumArguments, "getExecutors");
    // A new array is built for each call, so a script that changes the result does not alter the
    // runtime's list.
    std::vector<Obj> names;
    for (const auto& r : rt.options_.runners) names.push_back(virla::NewString(r));
    return virla::MakeRef<virla::Array>(std::move(names));
  });
  value("enableExpensiveAsserts", virla::BoolValue(facts.expensive_assertions));
  value("funcName", virla::NewString(facts.func_name));
  bound("exit", [](RuntimeV1& rt, Args a) { return rt.interruptScript(a); });
  AddValueHelpers(*m);
  value("osSeparator", virla::NewString("/"));
  fn("sha256Encode", sha256Encode);
  fn("base32Encode", Base32Encoder(kBase32StdAlphabet, "cannot encode bytes to base32"));
  fn("base32HexEncode", Base32Encoder(kBase32HexAlphabet, "cannot encode bytes to base32hex"));
  fn("base32Decode", Base32Decoder(kBase32StdAlphabet, "cannot decode base32"));
  fn("base32HexDecode", Base32Decoder(kBase32HexAlphabet, "cannot decode base32hex"));
  fn("gzipEncode", gzipEncode);
  fn("gzipDecode", gzipDecode);
  bound("getTemplate", [](RuntimeV1& rt, Args) -> ObjResult {
    // Only the render resource is required; its description is available without a transaction.
    if (!rt.runtime_ctx_.Renderer) return Fail(ErrNoRenderer, "cannot get template");
    return resourceToVirla(rt.runtime_ctx_.Renderer->Info());
  });
  bound("getInputMap", [](RuntimeV1& rt, Args) { return rt.getInputMap(); });
  bound("inputMapGetField", [](RuntimeV1& rt, Args a) { return rt.inputMapGetField(a); });
  bound("templateGetOutput", [](RuntimeV1& rt, Args a) { return rt.templateGetOutput(a); });
  // Only combines a resource ID and a name into a field ID; nothing checks here that such a field
  // exists.
  fn("newFieldID", [](Args a) -> ObjResult {
    constexpr const char* kPrefix = "cannot create new field id";
    if (a.size() != 2) return Fail(virla::ErrWrongNumArguments, kPrefix);
    auto id = virlaToResourceID(a[0]);
    if (!id) return Fail(id.error(), kPrefix);
    auto name = virlaToString(a[1], "name");
    if (!name) return Fail(name.error(), kPrefix);
    return fieldIDToVirla(id->FieldID(std::move(*name)));
  });
  // The arguments are field ID, type, value resource and error resource, in this order. The result
  // is merely a description put together in memory: no transaction is involved, and what the
  // arguments do not cover keeps its default.
  fn("newField", [](Args a) -> ObjResult {
    constexpr const char* kPrefix = "cannot create new field";
    if (a.size() != 4) return Fail(virla::ErrWrongNumArguments, kPrefix);
    qxapi::Field f;
    auto id = virlaToFieldID(a[0]);
    if (!id) return Fail(id.error(), kPrefix);
    auto type = virlaToFieldType(a[1]);
    if (!type) return Fail(type.error(), kPrefix);
    auto val = virlaToResourceID(a[2]);
    if (!val) return Fail(val.error(), kPrefix);
    auto err = virlaToResourceID(a[3]);
    if (!err) return Fail(err.error(), kPrefix);
    // Assigned only after all four arguments have converted, so the first bad one decides the
    // error.
    f.ID = std::move(*id);
    f.Type = *type;
    f.Value = *val;
    f.Error = *err;
    auto v = fieldToVirla(f);
    if (!v) return Fail(v.error(), kPrefix);
    return v;
  });
  // Fails in every case, which is its purpose: a valid message becomes the error that stops the
  // script, and a bad argument gives an error about the call itself. Run treats either as an
  // ordinary failure, so it is logged and the persistent context is not saved.
  fn("setTemplateError", [](Args a) -> ObjResult {
    constexpr const char* kPrefix = "cannot set template error";
    if (a.size() != 1)
      return Fail(kxerr::Wrap(virla::ErrWrongNumArguments, "cannot set template error in virla"),
                  kPrefix);
    auto msg = virlaToString(a[0], "errorMessage");
    if (!msg) return Fail(kxerr::Wrap(msg.error(), "cannot set template error in virla"), kPrefix);
    return Fail(kxerr::New(std::move(*msg)), kPrefix);
  });
  return m;
}

}  // namespace orvane::workflow::lang
