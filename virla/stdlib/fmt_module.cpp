// The fmt module: printing to the process's standard output and formatting
// through the core's Format. Each call hands its whole text to the kernel in
// one write, so the lines of scripts printing at once never interleave
// within a call.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "virla/conversions.h"
#include "virla/errors.h"
#include "virla/format.h"
#include "virla/stdlib/adapters.h"
#include "virla/stdlib/members.h"
#include "virla/values.h"

namespace orvane::virla::stdlib {
namespace {

using Args = std::span<const Obj>;

// Writes the pieces in order as one write; a failed write is dropped, and
// only a short write is followed by another for the rest.
void WriteOut(const std::vector<std::string>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto& p : pieces) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(STDOUT_FILENO, iov.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    while (first < iov.size() && static_cast<size_t>(n) >= iov[first].iov_len) {
      n -= static_cast<ssize_t>(iov[first].iov_len);
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
      iov[first].iov_len -= static_cast<size_t>(n);
    }
  }
}

// The operands' texts, or ErrStringLimit as soon as they add up to more
// than a String may hold, before anything is written.
kx::Result<std::vector<std::string>> PrintTexts(Args args) {
  std::vector<std::string> texts;
  texts.reserve(args.size() + 1);
  int64_t total = 0;
  for (const auto& a : args) {
    auto text = ToString(a);
    texts.push_back(text ? std::move(*text) : std::string());
    total += static_cast<int64_t>(texts.back().size());
    if (total > MaxStringLen) return kx::Err(ErrStringLimit);
  }
  return texts;
}

ObjResult Print(Args args, bool line_end) {
  auto texts = PrintTexts(args);
  if (!texts) return kx::Err(texts.error());
  if (line_end) texts->emplace_back("\n");
  WriteOut(*texts);
  return UndefinedValue;
}

// The format of printf and sprintf: a String value itself.
kx::Result<const Str*> FormatArg(Args args) {
  if (args.empty()) return kx::Err(ErrWrongNumArguments);
  const auto* format = As<Str>(args[0]);
  if (format == nullptr) return kx::Err(ErrInvalidArgumentType::Make("format", "string", args[0]->TypeName()));
  return format;
}

ObjResult Printf(Args args) {
  auto format = FormatArg(args);
  if (!format) return kx::Err(format.error());
  if (args.size() == 1) {
    WriteOut({(*format)->Value()});
    return UndefinedValue;
  }
  Formatted out = Format((*format)->Value(), args.subspan(1));
  if (out.err) return kx::Err(out.err);
  WriteOut({out.text});
  return UndefinedValue;
}

ObjResult Sprintf(Args args) {
  auto format = FormatArg(args);
  if (!format) return kx::Err(format.error());
  if (args.size() == 1) return args[0];
  Formatted out = Format((*format)->Value(), args.subspan(1));
  if (out.err) return kx::Err(out.err);
  return NewString(std::move(out.text));
}

}  // namespace

const Ref<ObjectMap>& fmtModule() {
  static const Ref<ObjectMap>& members = *new Ref<ObjectMap>(MakeRef<ObjectMap>(ObjectMap::Entries{
      {"print", NewMember("print", [](Args args) { return Print(args, false); })},
      {"printf", NewMember("printf", Printf)},
      {"println", NewMember("println", [](Args args) { return Print(args, true); })},
      {"sprintf", NewMember("sprintf", Sprintf)},
  }));
  return members;
}

}  // namespace orvane::virla::stdlib
