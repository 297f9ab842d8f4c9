// The json module: decode, encode, indent and html_escape over the
// language's own JSON codec.
#include <string_view>

#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/json/json.h"
#include "virla/stdlib/members.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

using Args = std::span<const Obj>;

// The text of a Bytes or String argument.
std::optional<std::string_view> BytesOrString(const Obj& o) {
  if (const auto* b = As<Bytes>(o)) return std::string_view(b->Value());
  if (const auto* s = As<Str>(o)) return std::string_view(s->Value());
  return std::nullopt;
}

// A text the member made: the failure as an Error value, else a Bytes value
// counted against the run's byte budget.
ObjResult BytesOrError(kx::Result<std::string> text) {
  if (!text) {
    // Refusals of the run, not faults of the value: they fail the call.
    const kxerr::Error& err = text.error();
    if (err == ErrMemoryLimit || err == ErrAborted || err == ErrBytesLimit) return kx::Err(err);
    return wrapError(err);
  }
  if (auto err = CheckBytes(static_cast<int64_t>(text->size()))) return kx::Err(err);
  return NewBytes(std::move(*text));
}

kxerr::Error NotBytesOrString(const char* name, const Obj& found) {
  return ErrInvalidArgumentType::Make(name, "bytes/string", found->TypeName());
}

ObjResult jsonDecode(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  const auto data = BytesOrString(args[0]);
  if (!data) return kx::Err(NotBytesOrString("first", args[0]));
  // What the decoder builds grows with its input, up to an array slot or a
  // map entry for every two or three bytes of it: the budget is asked for
  // that much before anything is built.
  if (auto err = CheckBytes(static_cast<int64_t>(data->size()) * (kEntryBytes / 4))) {
    return kx::Err(err);
  }
  auto value = json::Decode(*data);
  if (!value) return wrapError(value.error());
  return value;
}

ObjResult jsonEncode(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  return BytesOrError(json::Encode(args[0]));
}

ObjResult jsonIndent(Args args) {
  if (args.size() != 3) return kx::Err(ErrWrongNumArguments);
  const auto prefix = ToString(args[1]);
  if (!prefix) return kx::Err(ErrInvalidArgumentType::Make("prefix", "string(compatible)", args[1]->TypeName()));
  const auto indent = ToString(args[2]);
  if (!indent) return kx::Err(ErrInvalidArgumentType::Make("indent", "string(compatible)", args[2]->TypeName()));
  const auto data = BytesOrString(args[0]);
  if (!data) return kx::Err(NotBytesOrString("first", args[0]));
  return BytesOrError(json::Indent(*data, *prefix, *indent));
}

ObjResult jsonHTMLEscape(Args args) {
  if (args.size() != 1) return kx::Err(ErrWrongNumArguments);
  const auto data = BytesOrString(args[0]);
  if (!data) return kx::Err(NotBytesOrString("first", args[0]));
  return BytesOrError(json::HTMLEscape(*data));
}

}  // namespace

const Ref<ObjectMap>& jsonModule() {
  static const Ref<ObjectMap>& members = *new Ref<ObjectMap>(MakeRef<ObjectMap>(ObjectMap::Entries{
      {"decode", NewMember("decode", jsonDecode)},
      {"encode", NewMember("encode", jsonEncode)},
      {"indent", NewMember("indent", jsonIndent)},
      {"html_escape", NewMember("html_escape", jsonHTMLEscape)},
  }));
  return members;
}

}  // namespace orvane::virla::stdlib
