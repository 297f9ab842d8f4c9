// Source positions of Virla: one integer space over every file of a file set
// (see virla/parser/source_file.h), shared by the parser, the compiler, the
// bytecode and the virtual machine. A plain value; safe everywhere.
#pragma once

namespace orvane::virla::token {

// Pos names one byte of one file of a file set, or the end of a file.
using Pos = int;

// kNoPos means "no position": a fresh file set starts at base 1, so no byte
// of any file is ever at 0.
inline constexpr Pos kNoPos = 0;

// IsValid reports whether pos names a place in a file.
constexpr bool IsValid(Pos pos) noexcept { return pos != kNoPos; }

}  // namespace orvane::virla::token
