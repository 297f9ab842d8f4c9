// The "log" module and print: records written into the runtime's logger, every
// script value in its display form.
#include <string>
#include <vector>

#include "controllers/workflow/lang/bound.h"
#include "controllers/workflow/lang/record.h"
#include "controllers/workflow/lang/runtime.h"
#include "controllers/workflow/lang/strict_map.h"
#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/stdlib/adapters.h"
#include "virla/values.h"

namespace orvane::workflow::lang {

using virla::Obj;
using virla::ObjResult;

namespace {

// An absent argument reads as undefined, so an error message can name its type without touching a
// null object.
std::string TypeNameOf(const Obj& o) {
  return o ? o->TypeName() : virla::UndefinedValue->TypeName();
}
std::string DisplayOf(const Obj& o) { return o ? o->String() : virla::UndefinedValue->String(); }

// Both arguments go through the script's string conversion, so a value that is not a string is
// accepted as long as it converts.
ObjResult MakeField(std::span<const Obj> args) {
  if (args.size() != 2) return tl::unexpected(virla::ErrWrongNumArguments);
  auto name = virla::ToString(args[0]);
  if (!name)
    return tl::unexpected(
        virla::ErrInvalidArgumentType::Make("name", "string", TypeNameOf(args[0])));
  auto value = virla::ToString(args[1]);
  if (!value)
    return tl::unexpected(
        virla::ErrInvalidArgumentType::Make("value", "string", TypeNameOf(args[1])));
  return virla::MakeRef<LogField>(std::move(*name), std::move(*value));
}

}  // namespace

// The first argument is the message and the rest must be fields made by MakeField. They are
// checked before anything is written, so one bad argument means no record at all.
ObjResult RuntimeV1::logAt(kxlog::Level level, std::span<const Obj> args) {
  if (args.empty()) return tl::unexpected(virla::ErrWrongNumArguments);
  std::vector<kxlog::Field> fields;
  // The check for empty arguments has to come first: with none, the subtraction would wrap around
  // to a huge size.
  fields.reserve(args.size() - 1);
  for (size_t i = 1; i < args.size(); ++i) {
    const LogField* f = AsLogField(args[i]);
    if (!f) {
      // Fields are counted without the message: in info("m", f, 3) the 3 is argument 2 and is
      // reported as "fields[1]".
      return tl::unexpected(virla::ErrInvalidArgumentType::Make(fmt::format("fields[{}]", i - 1),
                                                                "logField", TypeNameOf(args[i])));
    }
    fields.push_back(kxlog::String(f->FName(), f->FValue()));
  }
  logger_.Log(level, DisplayOf(args[0]), fields);
  return virla::UndefinedValue;
}

// Arguments are joined by single spaces, so print(1, 2) logs "1 2"; with no arguments an empty
// message is logged.
ObjResult RuntimeV1::print(std::span<const Obj> args) {
  std::string msg;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) msg += ' ';
    msg += DisplayOf(args[i]);
  }
  logger_.Info(msg);
  return virla::UndefinedValue;
}

virla::Ref<virla::ObjectMap> RuntimeV1::logModule() {
  return logMembers(Binder::To(shared_from_this()));
}

virla::Ref<virla::ObjectMap> RuntimeV1::logMembers(const Binder& bind) {
  auto m = virla::MakeRef<virla::ObjectMap>();
  auto level = [&](const char* key, kxlog::Level l) {
    // The level is captured by value because the member function is called long after this helper
    // has gone.
    m->entries.emplace(
        key, virla::stdlib::NewMember(
                 "", bind([l](RuntimeV1& rt, std::span<const Obj> a) { return rt.logAt(l, a); })));
  };
  // Building a field needs no runtime, so this member is added without going through bind.
  m->entries.emplace("field", virla::stdlib::NewMember("", MakeField));
  level("err", kxlog::Level::kError);
  level("warn", kxlog::Level::kWarn);
  level("info", kxlog::Level::kInfo);
  level("debug", kxlog::Level::kDebug);
  return m;
}

}  // namespace orvane::workflow::lang
