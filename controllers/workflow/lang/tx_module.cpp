// The "tx" module: the run's transaction as script functions. Every member
// counts itself into the run's statistics on every way out, checks its
// argument count, converts its arguments left to right before it calls the
// transaction, and wraps whatever error it ends with in its own message
// exactly once, so that the script core never rewords it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controllers/workflow/lang/bound.h"
#include "controllers/workflow/lang/conversions.h"
#include "controllers/workflow/lang/display.h"
#include "controllers/workflow/lang/record.h"
#include "controllers/workflow/lang/runtime.h"
#include "controllers/workflow/lang/script.h"
#include "controllers/workflow/lang/strict_map.h"
#include "qxapi/kinds/catalogue.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/notification.h"
#include "util/kxfmt/kxfmt.h"
#include "virla/callables.h"
#include "virla/containers.h"
#include "virla/errors.h"
#include "virla/object.h"
#include "virla/stdlib/adapters.h"
#include "virla/values.h"

namespace orvane::workflow::lang {

using virla::Obj;
using virla::ObjResult;

namespace {

using Args = std::span<const Obj>;
using CountField = int64_t EvalStatistics::*;
using TimeField = std::chrono::nanoseconds EvalStatistics::*;
using Body = std::function<ObjResult(RuntimeV1&, qxapi::ITx&, Args)>;

// A run may carry no transaction; a member then fails like any other
// failure of its own, never by touching a missing one.
const kxerr::Error ErrNoRunTransaction = kxerr::New("the run has no transaction");

// Adds a call's counts and duration to the statistics when it goes out of
// scope, so a fault passing through a member is counted as well.
class Bookkeeping {
 public:
  // The clock starts here, so the object has to be made before the work it measures.
  Bookkeeping(EvalStatistics& stats, const std::array<CountField, 2>& counts, TimeField time)
      : stats_(stats), counts_(counts), time_(time), start_(std::chrono::steady_clock::now()) {}
  // Runs on a normal return, an early return and an exception alike. A null time field or counter
  // is skipped, which is how a member opts out of either.
  ~Bookkeeping() {
    if (time_ != nullptr) stats_.*time_ += std::chrono::steady_clock::now() - start_;
    for (CountField c : counts_) {
      if (c != nullptr) ++(stats_.*c);
    }
  }
  // A copy would run the destructor a second time and count the call twice.
  Bookkeeping(const Bookkeeping&) = delete;
  Bookkeeping& operator=(const Bookkeeping&) = delete;

 private:
  // Held by reference: the statistics must outlive this object, which is met by keeping it a local
  // of the call.
  EvalStatistics& stats_;
  // A spec that names one counter leaves the second null through aggregate initialisation, so no
  // separate count of used slots is needed.
  std::array<CountField, 2> counts_;
  TimeField time_;
  std::chrono::steady_clock::time_point start_;
};

// What the wrapper in txMembers needs besides the body: the text put in front of an error, up to
// two counters to raise by one, and the total that takes the duration. The message must be set by
// the time the spec reaches add, because every failure is wrapped with it.
struct MemberSpec {
  const char* message;
  std::array<CountField, 2> counts;
  TimeField time;
};

// The members that stage a change in the run's transaction. What they stage
// is held, in the core and in the transaction's client, until the run's
// commit: each call is charged to the run's byte budget before it reaches
// the transaction, kTxOperationBytes and the texts of its arguments, and is
// refused with the budget's error once the budget is spent, so that a loop
// of tiny writes is bounded as a loop of large values is.
constexpr std::array<std::string_view, 24> kStagingMembers = {
    "createStruct",       "createEphemeral",        "removeResource",
    "createSingleton",    "createValue",            "createError",
    "createField",        "createFutureFieldID",    "createDynamicMap",
    "resetField",         "removeField",            "setFieldToField",
    "setFieldToResource", "setFieldToErrorMessage", "setFieldError",
    "setFieldToErrorResource", "setResourceError",  "cacheSetToField",
    "lockInputs",         "lockOutputs",            "subscribeTo",
    "unsubscribeFrom",    "resourceKeyValueSet",    "resourceKeyValueSetFlag"};

// Compares with the names under which members are registered. A new member that stages a change
// must be listed in kStagingMembers with the same spelling, or its calls are not charged. The
// search is linear, but it runs once per member at registration and not on each call.
bool Stages(std::string_view member) {
  return std::find(kStagingMembers.begin(), kStagingMembers.end(), member) !=
         kStagingMembers.end();
}

// What a staging call is charged: the fixed part and its arguments' texts,
// which its request carries.
int64_t OperationBytes(Args args) {
  // For createStruct("ab", "1", data) with 10 bytes of data the charge is kTxOperationBytes + 2 +
  // 1 + 10.
  int64_t n = kTxOperationBytes;
  for (const Obj& a : args) {
    if (const auto* s = virla::As<virla::Str>(a)) n += static_cast<int64_t>(s->Value().size());
    if (const auto* b = virla::As<virla::Bytes>(a)) n += static_cast<int64_t>(b->Value().size());
  }
  return n;
}

// Charges a staging call to the budget current on the run's thread; without
// one (an unlimited run) nothing is counted.
kxerr::Error ChargeOperation(Args args) {
  virla::ByteBudget* budget = virla::ByteBudget::Current();
  if (budget == nullptr) return {};
  const int64_t n = OperationBytes(args);
  // Checked before it is added, so a refused call leaves the budget's count as it was.
  if (kxerr::Error err = budget->Check(n)) return err;
  // Never returned during the run: the transaction keeps what it staged
  // until the commit, after the run; the budget goes with the run.
  budget->Add(n);
  return {};
}

kxerr::Error WrongCount() { return virla::ErrWrongNumArguments; }
// The returned value converts to an ObjResult and to a kx::Result of whatever type, so one form of
// return serves members, argument parsers and TRY_ASSIGN.
tl::unexpected<kxerr::Error> Failure(kxerr::Error err) { return kx::Err(std::move(err)); }

// Script ints are signed, so an id with its top bit set shows up negative: 0x8000000000000005
// becomes -9223372036854775803. No bit is lost, and casting back to unsigned gives the same id.
Obj IdValue(qxapi::ResourceID id) { return virla::NewInt(static_cast<int64_t>(id.Uint64())); }
// The value of key in a plain map, or null when the map lacks it.
Obj Option(const Obj& map, const std::string& key) {
  // Null means that the key is absent, or that the value is not a plain map. It differs from a key
  // holding undefined: that value is returned as found and goes on to the caller's conversion.
  // Callers test the result directly in an if, so an absent option keeps its default.
  const auto* m = virla::As<virla::Map>(map);
  if (m == nullptr) return Obj();
  auto it = m->Value().find(key);
  return it == m->Value().end() ? Obj() : it->second;
}

// The core keeps at most 3 MiB of data in one resource or key: a larger
// value is refused here in those terms, where the transport would only
// name its own message limit.
constexpr size_t kMaxCoreDataSize = 3145728;

// The limit itself is allowed: 3145728 bytes pass, 3145729 are refused. The first argument names
// the offending value at the start of the message.
kxerr::Error checkCoreDataSize(std::string_view what, size_t size) {
  if (size <= kMaxCoreDataSize) return {};
  return kxerr::Newf("{} of {} bytes is larger than the core's data limit of 3MiB ({} bytes)", what, size,
                     kMaxCoreDataSize);
}

// Evaluates expr once, returns its error from the enclosing function or lambda, or else moves the
// value into a new local var. It expands to several statements and declares two names, var and
// var_r, so it needs a braced block and a name not yet used in that scope. The enclosing function
// must have a return type that Failure converts to.
#define TRY_ASSIGN(var, expr)                    \
  auto var##_r = (expr);                         \
  if (!var##_r) return Failure(var##_r.error()); \
  auto var = std::move(*var##_r)

// An absent data argument stays nullopt and is distinct from data that was given but is empty.
struct CreateResArgs {
  qxapi::ResourceType type;
  std::optional<std::string> data;
};

// The count is checked first, because the lines below index args directly. The size check comes
// before the data is moved into the result, so oversized data never reaches the transaction.
kx::Result<CreateResArgs> parseCreateResArgsRaw(Args args) {
  if (args.size() != 2 && args.size() != 3) return Failure(WrongCount());
  TRY_ASSIGN(name, virlaToString(args[0], "rtType"));
  TRY_ASSIGN(version, virlaToString(args[1], "rtVersion"));
  CreateResArgs out{qxapi::ResourceType{std::move(name), std::move(version)}, std::nullopt};
  if (args.size() == 3) {
    TRY_ASSIGN(data, virlaToBytes(args[2], "data"));
    if (kxerr::Error err = checkCoreDataSize("data", data.size())) return Failure(err);
    out.data = std::move(data);
  }
  return out;
}

// Reads the first two arguments without checking how many there are; each caller has to check its
// count first.
kx::Result<qxapi::ResourceType> TypeArgs(Args args) {
  TRY_ASSIGN(name, virlaToString(args[0], "rtType"));
  TRY_ASSIGN(version, virlaToString(args[1], "rtVersion"));
  return qxapi::ResourceType{std::move(name), std::move(version)};
}

// The order of the pair matters: the first id becomes ResourceFID, the second ResultFID. Both
// createFutureFieldID and createDynamicMap answer in this shape.
Obj FutureFieldResult(const std::pair<qxapi::FieldID, qxapi::FieldID>& ids) {
  return RecordBuilder()
      .Put("ResourceFID", fieldIDToVirla(ids.first))
      .Put("ResultFID", fieldIDToVirla(ids.second))
      .Done();
}

// True only for a run that has a renderer of the ephemeral template type and a subscription id.
// The null test has to come first, as the type is read through the renderer. Once this holds,
// subscribeTo can use the renderer without testing it again.
bool RenderCheck(const RuntimeV1& rt) {
  const RuntimeContext& c = rt.Context();
  return c.Renderer && c.Renderer->Type() == kinds::EphRenderTemplateV1Type &&
         !c.SubscriptionID.IsEmpty();
}

// A field id argument of the field-to-field and error members, whose
// failure names the argument it could not read.
kx::Result<qxapi::FieldID> NamedFieldID(const Obj& arg, const char* which) {
  // On failure the message carries the argument's role and its display text in quotes, so a call
  // with two field ids shows which one was wrong.
  auto id = virlaToFieldID(arg);
  if (!id) return Failure(kxerr::Newf("{} {}: {}", which, kxfmt::Quote(Display(arg)), id.error()));
  return id;
}

// Errors inside are wrapped by its own message first, then by the member's.
kx::Result<std::pair<qxapi::ResourceType, std::optional<std::string>>> parseCreateResArgs(
    Args args) {
  // A failure in createStruct thus reads from the outside in: "cannot create struct", then "cannot
  // parse create resource arguments", then the cause, be it a wrong count or a value that did not
  // convert.
  auto parsed = parseCreateResArgsRaw(args);
  if (!parsed)
    return Failure(kxerr::Wrap(parsed.error(), "cannot parse create resource arguments"));
  return std::make_pair(std::move(parsed->type), std::move(parsed->data));
}

}  // namespace

// shared_from_this requires that a shared_ptr already owns the runtime, so this cannot be called
// from its constructor.
virla::Ref<virla::ObjectMap> RuntimeV1::txModule() {
  return txMembers(Binder::To(shared_from_this()));
}

// Builds the table of members; the transaction is not touched until a script calls one. Each entry
// is a body wrapped by add, so bodies deal only with their arguments, the transaction call and the
// sizes they have to count.
virla::Ref<virla::ObjectMap> RuntimeV1::txMembers(const Binder& bind) {
  auto m = virla::MakeRef<virla::ObjectMap>();
  // Registers one member and gives it the shared frame: start the bookkeeping, charge a staging
  // call, run the body, wrap its error. Spec and body are moved or copied into the function, since
  // the locals here are gone when a script calls it.
  auto add = [&](const char* name, MemberSpec spec, Body body) {
    virla::NativeFunction fn =
        bind([spec, stages = Stages(name), body = std::move(body)](RuntimeV1& rt,
                                                                   Args args) -> ObjResult {
          // Comes first so that calls refused by the budget, or made without a transaction, are
          // counted and timed too.
          Bookkeeping bk(rt.lazy_.stats, spec.counts, spec.time);
          // Read from the context on each call, not captured at registration.
          qxapi::ITx* tx = rt.runtime_ctx_.Tx;
          // Without a transaction nothing can be staged, so nothing is charged. With one, the
          // charge falls before the body looks at its arguments, so a staging call that then fails
          // on a wrong count has already been charged.
          if (tx != nullptr && stages) {
            if (kxerr::Error err = ChargeOperation(args)) return Failure(kxerr::Wrap(err, spec.message));
          }
          ObjResult r = tx != nullptr ? body(rt, *tx, args) : Failure(ErrNoRunTransaction);
          // The one place where the member's message is added; bodies return their errors without
          // it, or the text would appear twice. An error value made by wrapError is a successful
          // result and passes through unwrapped.
          if (!r) return Failure(kxerr::Wrap(r.error(), spec.message));
          return r;
        });
    // Registering the same name twice would silently keep the later function.
    m->entries.insert_or_assign(name, virla::stdlib::NewMember("", std::move(fn)));
  };
  using S = EvalStatistics;

  // Resources and values.
  auto createRes = [](bool structural) {
    // The flag is captured by value because the outer lambda's parameter no longer exists when the
    // member runs.
    return [structural](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
      TRY_ASSIGN(parsed, parseCreateResArgs(args));
      auto& [type, data] = parsed;
      // Reached only after parsing and the size check succeeded, so refused data is not counted as
      // written. Absent data adds 0.
      rt.lazy_.stats.SizeResourceWriteBytesTotal += data ? data->size() : 0;
      return IdValue(structural ? tx.CreateStruct(type, {data}) : tx.CreateEphemeral(type, {data}));
    };
  };
  add("createStruct",
      {"cannot create struct", {&S::CountResourceWrites}, &S::TimeResourceWriteTotal},
      createRes(true));
  add("createEphemeral",
      {"cannot create ephemeral resource", {&S::CountResourceWrites}, &S::TimeResourceWriteTotal},
      createRes(false));

  // A resource that does not exist is an ordinary outcome: the script receives an error value it
  // can test. Any other failure fails the call.
  auto getResource = [](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
    if (args.size() != 1) return Failure(WrongCount());
    TRY_ASSIGN(id, virlaToResourceID(args[0]));
    auto info = tx.GetResource(id, true);
    if (!info) {
      if (kxerr::Is(info.error(), qxapi::ErrResourceDoesNotExist))
        return virla::stdlib::wrapError(info.error());
      return Failure(info.error());
    }
    // These sizes are known only after the read, so they are added here, apart from the counters
    // in the spec. A resource with 4 fields adds 4 field reads to the single resource read.
    rt.lazy_.stats.CountFieldReads += static_cast<int64_t>(info->Fields.size());
    rt.lazy_.stats.SizeResourceReadBytesTotal += info->Data ? info->Data->size() : 0;
    return resourceToVirla(*info);
  };
  // Shared by both names below, so a failing getStruct also reports "cannot get resource".
  const MemberSpec getResourceSpec{
      "cannot get resource", {&S::CountResourceReads}, &S::TimeResourceReadTotal};
  add("getResource", getResourceSpec, getResource);
  add("getStruct", getResourceSpec, getResource);

  add("removeResource",
      {"cannot remove resource", {&S::CountResourceWrites}, &S::TimeResourceWriteTotal},
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToResourceID(args[0]));
        tx.RemoveResource(id);
        return virla::UndefinedValue;
      });
  add("resourceExists",
      {"cannot check if resource exists", {&S::CountResourceReads}, &S::TimeResourceReadTotal},
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToResourceID(args[0]));
        TRY_ASSIGN(exists, tx.ResourceExists(id));
        return virla::BoolValue(exists);
      });

  add("createSingleton",
      {"cannot create singleton", {&S::CountResourceWrites}, &S::TimeResourceWriteTotal},
      [](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2 && args.size() != 3) return Failure(WrongCount());
        TRY_ASSIGN(type, TypeArgs(args));
        qxapi::CreateSingletonOptions opts;
        if (args.size() == 3) {
          TRY_ASSIGN(options, virlaToVirlaMap(args[2], "options"));
          // An absent key leaves the option untouched. A key that is present must convert, so a
          // value of the wrong kind fails the call instead of being ignored.
          if (Obj v = Option(options, "data")) {
            TRY_ASSIGN(data, virlaToBytes(v, "data"));
            if (kxerr::Error err = checkCoreDataSize("data", data.size())) return Failure(err);
            // The size has to be taken before the next line moves the data away.
            rt.lazy_.stats.SizeResourceWriteBytesTotal += data.size();
            opts.Data = std::move(data);
          }
          if (Obj v = Option(options, "errorIfExists")) {
            TRY_ASSIGN(flag, virlaToBool(v, "errorIfExists"));
            opts.ErrorIfExists = flag;
          }
        }
        return IdValue(tx.CreateSingleton(type, opts));
      });
  add("getSingleton", {"cannot get singleton", {&S::CountResourceReads}, &S::TimeResourceReadTotal},
      [](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2 && args.size() != 3) return Failure(WrongCount());
        TRY_ASSIGN(type, TypeArgs(args));
        qxapi::GetSingletonOptions opts;
        // Set here so that a script which passes no options, or leaves out loadFields, gets the
        // fields.
        opts.LoadFields = true;
        if (args.size() == 3) {
          TRY_ASSIGN(options, virlaToVirlaMap(args[2], "options"));
          if (Obj v = Option(options, "data")) {
            TRY_ASSIGN(data, virlaToBytes(v, "data"));
            opts.Data = std::move(data);
          }
          if (Obj v = Option(options, "loadFields")) {
            TRY_ASSIGN(flag, virlaToBool(v, "loadFields"));
            opts.LoadFields = flag;
          }
        }
        TRY_ASSIGN(res, tx.GetSingleton(type, opts));
        // Counts the fields that came back with the resource, as getResource does.
        rt.lazy_.stats.CountFieldReads += static_cast<int64_t>(res.Info().Fields.size());
        return resourceToVirla(res.Info());
      });

  add("createValue", {"cannot create value", {&S::CountResourceWrites}, &S::TimeResourceWriteTotal},
      [](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 3) return Failure(WrongCount());
        TRY_ASSIGN(type, TypeArgs(args));
        TRY_ASSIGN(data, virlaToBytes(args[2], "jsonData"));
        if (kxerr::Error err = checkCoreDataSize("value", data.size())) return Failure(err);
        // Counted before the data is moved into the call below.
        rt.lazy_.stats.SizeResourceWriteBytesTotal += data.size();
        return IdValue(tx.CreateValue(type, {std::move(data), false}));
      });
  add("getValue", {"cannot get value", {&S::CountResourceReads}, &S::TimeResourceReadTotal},
      [](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToResourceID(args[0]));
        // Same split as in getResource: a missing value becomes an error value for the script,
        // other errors fail the call.
        auto value = tx.GetValue(id);
        if (!value) {
          if (kxerr::Is(value.error(), qxapi::ErrResourceDoesNotExist))
            return virla::stdlib::wrapError(value.error());
          return Failure(value.error());
        }
        // A value without data is handed over as empty bytes, so the record has its Data member
        // either way.
        std::string data = value->Data().value_or("");
        rt.lazy_.stats.SizeResourceReadBytesTotal += data.size();
        return RecordBuilder().Id("ID", value->ID()).Bytes("Data", std::move(data)).Done();
      });
  add("getValueID", {"cannot get value id", {&S::CountResourceReads}, &S::TimeResourceReadTotal},
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 3) return Failure(WrongCount());
        TRY_ASSIGN(type, TypeArgs(args));
        TRY_ASSIGN(data, virlaToBytes(args[2], "data"));
        TRY_ASSIGN(id, tx.GetValueID(type, data));
        return IdValue(id);
      });

  add("createError", {"cannot create error", {&S::CountResourceWrites}, &S::TimeResourceWriteTotal},
      [](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(message, virlaToString(args[0], "message"));
        TRY_ASSIGN(id, tx.CreateError(message));
        // Counted only after the transaction accepted the error, so a failed creation adds no
        // bytes.
        rt.lazy_.stats.SizeErrorWriteBytesTotal += message.size();
        return IdValue(id);
      });
  add("getError", {"cannot get error", {&S::CountResourceReads}, &S::TimeResourceReadTotal},
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToResourceID(args[0]));
        // What the transaction gives goes straight to wrapError with no check of its own, so only
        // the count and the id conversion return a failure from this body.
        return virla::stdlib::wrapError(tx.GetError(id));
      });

  // Fields.
  add("createField",
      {"cannot create field",
       {&S::CountFieldCreates, &S::CountFieldWrites},
       &S::TimeFieldWriteTotal},
      [](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToFieldID(args[0]));
        TRY_ASSIGN(type, virlaToFieldType(args[1]));
        tx.CreateField(id, type);
        // The new field is read back so that the script gets its state as the transaction reports
        // it. The lambda gives the inner Bookkeeping a scope of its own, which ends with the read.
        // One successful call therefore adds one create, one write and one read, and the time of
        // the read is in both the field read total and the field write total.
        kx::Result<qxapi::Field> field = [&] {
          Bookkeeping read(rt.lazy_.stats, {&S::CountFieldReads}, &S::TimeFieldReadTotal);
          return tx.GetField(id);
        }();
        if (!field) return Failure(field.error());
        return fieldToVirla(*field);
      });
  add("createFutureFieldID",
      {"cannot create future field id", {&S::CountFutureFieldCreates}, &S::TimeFieldWriteTotal},
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        // Extra arguments are accepted here, unlike in the other members, which demand an exact
        // count or one of two.
        if (args.size() < 2) return Failure(WrongCount());
        TRY_ASSIGN(type, virlaToFieldType(args[0]));
        TRY_ASSIGN(name, virlaToString(args[1], "field name"));
        bool pure = false;
        // The flag is read only in the three-argument form; longer calls
        // ignore everything after the name.
        if (args.size() == 3) {
          TRY_ASSIGN(flag, virlaToBool(args[2], "pure"));
          pure = flag;
        }
        return FutureFieldResult(tx.CreateFutureFieldID(type, name, pure));
      });
  add("createDynamicMap",
      {"cannot create dynamic map", {&S::CountDynamicMapCreates}, &S::TimeResourceWriteTotal},
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2) return Failure(WrongCount());
        TRY_ASSIGN(type, virlaToFieldType(args[0]));
        TRY_ASSIGN(prefix, virlaToString(args[1], "field name"));
        // Returns the same two-id record as createFutureFieldID.
        return FutureFieldResult(tx.CreateDynamicMap(type, prefix));
      });
  add("getField", {"cannot get field", {&S::CountFieldReads}, &S::TimeFieldReadTotal},
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToFieldID(args[0]));
        TRY_ASSIGN(field, tx.GetField(id));
        return fieldToVirla(field);
      });
  add("fieldExists",
      {"cannot check if field exists", {&S::CountFieldReads}, &S::TimeFieldReadTotal},
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToFieldID(args[0]));
        TRY_ASSIGN(exists, tx.FieldExists(id));
        return virla::BoolValue(exists);
      });

  // Members built with this differ only in their message; each call counts as one field write.
  const auto fieldWrite = [](const char* message) {
    return MemberSpec{message, {&S::CountFieldWrites}, &S::TimeFieldWriteTotal};
  };
  add("resetField", fieldWrite("cannot reset field"),
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToFieldID(args[0]));
        tx.ResetField(id);
        return virla::UndefinedValue;
      });
  add("removeField", fieldWrite("cannot remove field"),
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToFieldID(args[0]));
        tx.RemoveField(id);
        return virla::UndefinedValue;
      });
  add("setFieldToField", fieldWrite("cannot set field to field"),
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2) return Failure(WrongCount());
        // Both ids are converted before the transaction is called, source first, so if both are
        // wrong the error is about fieldFrom.
        TRY_ASSIGN(from, NamedFieldID(args[0], "fieldFrom"));
        TRY_ASSIGN(to, NamedFieldID(args[1], "fieldTo"));
        tx.SetFieldToField(from, to);
        return virla::UndefinedValue;
      });
  add("setFieldToResource", fieldWrite("cannot set field to resource"),
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToFieldID(args[0]));
        TRY_ASSIGN(value, virlaToResourceID(args[1]));
        tx.SetFieldToResource(id, value);
        return virla::UndefinedValue;
      });
  // One body for setFieldToErrorMessage and setFieldError, which behave alike down to the error
  // text.
  const auto setFieldError = [](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
    if (args.size() != 2) return Failure(WrongCount());
    TRY_ASSIGN(id, NamedFieldID(args[0], "fieldFrom"));
    // Not done with TRY_ASSIGN because the failure has to name the field, which is known by now.
    auto message = virlaToString(args[1], "errorMessage");
    if (!message)
      return Failure(kxerr::Newf("field {}: {}", kxfmt::Quote(id.String()), message.error()));
    // Added before the transaction is called, so the bytes are counted even if it then returns an
    // error.
    rt.lazy_.stats.SizeErrorWriteBytesTotal += message->size();
    if (auto err = tx.SetFieldToErrorMessage(id, *message)) return Failure(err);
    return virla::UndefinedValue;
  };
  // One call raises two counters, field writes and resource writes, while its whole duration goes
  // to the field write total.
  const MemberSpec setFieldErrorSpec{"cannot set field error",
                                     {&S::CountFieldWrites, &S::CountResourceWrites},
                                     &S::TimeFieldWriteTotal};
  add("setFieldToErrorMessage", setFieldErrorSpec, setFieldError);
  add("setFieldError", setFieldErrorSpec, setFieldError);
  add("setFieldToErrorResource", fieldWrite("cannot set field to error"),
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToFieldID(args[0]));
        TRY_ASSIGN(errID, virlaToResourceID(args[1]));
        tx.SetFieldToError(id, errID);
        return virla::UndefinedValue;
      });
  add("setResourceError", fieldWrite("cannot set resource error"),
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        // This member takes two resource ids, yet its spec books the call as a field write.
        if (args.size() != 2) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToResourceID(args[0]));
        TRY_ASSIGN(errID, virlaToResourceID(args[1]));
        tx.SetResourceError(id, errID);
        return virla::UndefinedValue;
      });
  add("cacheSetToField", fieldWrite("cannot set cache to a field in virla"),
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToFieldID(args[0]));
        TRY_ASSIGN(period, virlaToInt(args[1]));
        // The script's int is taken as nanoseconds: a period of 1000000000 is one second.
        tx.CacheSetToField(id, std::chrono::nanoseconds(period));
        return virla::UndefinedValue;
      });

  // Locks.
  add("lockInputs", {"cannot lock inputs", {&S::CountResourceWrites}, &S::TimeResourceWriteTotal},
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToResourceID(args[0]));
        tx.LockInputs(id);
        return virla::UndefinedValue;
      });
  add("lockOutputs", {"cannot lock outputs", {&S::CountResourceWrites}, &S::TimeResourceWriteTotal},
      [](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        TRY_ASSIGN(id, virlaToResourceID(args[0]));
        tx.LockOutputs(id);
        return virla::UndefinedValue;
      });

  // Subscriptions of ephemeral renders.
  add("subscribeTo", {"cannot subscribeTo from virla", {}, nullptr},
      [](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
        // The spec has no counters and a null time field, so calls of this member leave the
        // statistics unchanged.
        if (args.size() != 3 && args.size() != 4) return Failure(WrongCount());
        // Checked before the arguments are converted: outside an ephemeral render the script gets
        // this error even if its arguments are wrong too.
        if (!RenderCheck(rt)) return Failure(ErrOnlyEphHaveSubsciptions);
        TRY_ASSIGN(id, virlaToResourceID(args[0]));
        TRY_ASSIGN(filterName, virlaToString(args[1], "filterName"));
        TRY_ASSIGN(events, virlaToEventFilter(args[2]));
        qxapi::NotificationFilter filter;
        // The filter has a resource part and an event part as base classes. Each assignment fills
        // just its own part and leaves the payload alone.
        static_cast<qxapi::ResourceFilter&>(filter) = qxapi::NewResourceIDFilter(id);
        static_cast<qxapi::EventFilter&>(filter) = events;
        // A resource id is a JSON number: its unsigned decimal digits.
        filter.Payload["templateID"] = std::to_string(rt.runtime_ctx_.Renderer->ID().Uint64());
        if (args.size() == 4) {
          TRY_ASSIGN(custom, virlaToVirlaMap(args[3], "customPayload"));
          // The strict map is a thin wrapper around the custom map's own store, made only to reach
          // MarshalJSON. The top level is therefore written bare, {k: 1} as {"k":1}, while a plain
          // map nested in it gets the isJsonMap marker. Values the form cannot hold, or nesting
          // beyond kMaxJSONDepth, fail here, before a filter has been created.
          TRY_ASSIGN(json, newStrictMap(virla::As<virla::Map>(custom)->Store())->MarshalJSON());
          filter.Payload["args"] = std::move(json);
        }
        // The filter has to exist first, because attaching it needs its id. The script's
        // filterName is the name under which unsubscribeFrom later detaches it.
        const qxapi::ResourceID filterID = tx.CreateNotificationFilter(filter);
        tx.AttachFilter(rt.runtime_ctx_.SubscriptionID, filterName, filterID);
        return virla::UndefinedValue;
      });
  add("unsubscribeFrom", {"cannot unsubscribe from a filter in virla", {}, nullptr},
      [](RuntimeV1& rt, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 1) return Failure(WrongCount());
        // The name is converted before the render check, the reverse of subscribeTo, so a bad name
        // is reported first.
        TRY_ASSIGN(filterName, virlaToString(args[0], "filterName"));
        if (!RenderCheck(rt)) return Failure(ErrOnlyEphHaveSubsciptions);
        tx.DetachFilter(rt.runtime_ctx_.SubscriptionID, filterName);
        return virla::UndefinedValue;
      });

  // Key-values.
  const MemberSpec kvRead{nullptr, {&S::CountMetadataReads}, &S::TimeMetadataReadTotal};
  const MemberSpec kvWrite{nullptr, {&S::CountMetadataWrites}, &S::TimeMetadataWriteTotal};
  // Takes the spec by value, so filling in the message leaves the template unchanged for the next
  // member.
  auto with = [](MemberSpec spec, const char* message) {
    spec.message = message;
    return spec;
  };
  // Indexes the first two arguments without a count check, so members call it after their own.
  // They capture it by value, because this local is gone by the time a script runs them.
  auto kvArgs = [](Args args) -> kx::Result<std::pair<qxapi::ResourceID, std::string>> {
    TRY_ASSIGN(id, virlaToResourceID(args[0]));
    TRY_ASSIGN(key, virlaToString(args[1], "metadata key"));
    return std::make_pair(id, std::move(key));
  };
  add("resourceKeyValueGet", with(kvRead, "cannot resource key value get in virla"),
      [kvArgs](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2) return Failure(WrongCount());
        TRY_ASSIGN(k, kvArgs(args));
        // The macro removes the result layer and leaves an optional. A missing key gives
        // undefined, while a key with an empty value gives empty bytes, so a script can tell them
        // apart.
        TRY_ASSIGN(value, tx.ResourceKeyValueGetIfExists(k.first, k.second));
        if (!value) return virla::UndefinedValue;
        return virla::NewBytes(std::move(*value));
      });
  add("resourceKeyValueGetIfExists",
      with(kvRead, "cannot resource key value get if exists in virla"),
      [kvArgs](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2) return Failure(WrongCount());
        TRY_ASSIGN(k, kvArgs(args));
        TRY_ASSIGN(value, tx.ResourceKeyValueGetIfExists(k.first, k.second));
        // Data is empty bytes both for a missing key and for an empty value; Exists is what
        // separates the two.
        return RecordBuilder()
            .Bool("Exists", value.has_value())
            .Bytes("Data", value.value_or(""))
            .Done();
      });
  add("resourceKeyValueGetFlag", with(kvRead, "cannot resource key value get flag in virla"),
      [kvArgs](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 2) return Failure(WrongCount());
        TRY_ASSIGN(k, kvArgs(args));
        TRY_ASSIGN(flag, tx.ResourceKeyValueGetFlag(k.first, k.second));
        return virla::BoolValue(flag);
      });
  add("resourceKeyValueSet", with(kvWrite, "cannot resource key value set in virla"),
      [kvArgs](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 3) return Failure(WrongCount());
        TRY_ASSIGN(k, kvArgs(args));
        TRY_ASSIGN(value, virlaToBytes(args[2], "metadata value"));
        // Checked before the transaction sees the value; the message then starts with "key value"
        // and its size.
        if (kxerr::Error err = checkCoreDataSize("key value", value.size())) return Failure(err);
        tx.ResourceKeyValueSet(k.first, k.second, value);
        return virla::UndefinedValue;
      });
  add("resourceKeyValueSetFlag", with(kvWrite, "cannot resource key value set flag in virla"),
      [kvArgs](RuntimeV1&, qxapi::ITx& tx, Args args) -> ObjResult {
        if (args.size() != 3) return Failure(WrongCount());
        TRY_ASSIGN(k, kvArgs(args));
        TRY_ASSIGN(flag, virlaToBool(args[2], "flag"));
        tx.ResourceKeyValueSetFlag(k.first, k.second, flag);
        return virla::UndefinedValue;
      });
  return m;
}

#undef TRY_ASSIGN

}  // namespace orvane::workflow::lang
