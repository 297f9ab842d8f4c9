// The expression language of the server: boolean filters of the database
// tool and the expression arguments of run commands. An expression is
// compiled once and evaluated over named variables whose values are JSON
// trees. A Program is immutable and may be evaluated from several threads at
// once; Compile and Evaluate keep no state between calls.
//
// Grammar, lowest precedence first:
//   c ? a : b                    c must be a boolean
//   a || b, a && b               booleans, right side evaluated only when needed
//   a == b, a != b               any values; numbers compare by value
//   a < b, <=, >, >=             two numbers or two texts
//   a + b, a - b                 numbers; + also joins two texts
//   a * b, a / b, a % b          numbers; / always gives a float, % needs integers
//   !a, -a, +a
//   a.name, a[index]             member of an object, element of a list
//   literals (integers, floats, "text" or 'text', true, false, null),
//   names, ( ... )
// A missing name, member or element gives null; a member of null is null.
// Errors name operators and value kinds, never the values themselves, since
// variables may hold secrets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/kxerr/kxerr.h"

namespace orvane::kxexpr {

using Json = nlohmann::ordered_json;
using Variables = std::map<std::string, Json, std::less<>>;

// How deep expressions may nest (brackets, operands of operators, member
// chains); deeper ones fail to compile.
inline constexpr int kMaxNesting = 100;

struct Node;

// Program is a compiled expression; the default one is empty and evaluates
// to an error.
class Program {
 public:
  Program() = default;
  const std::string& Text() const noexcept { return text_; }

 private:
  friend kx::Result<Program> Compile(std::string_view text);
  friend kx::Result<Json> Evaluate(const Program& program, const Variables& variables);
  std::string text_;
  std::shared_ptr<const Node> root_;
};

// Compile parses text. Errors give the position (in bytes, from 0) of the
// offending token.
kx::Result<Program> Compile(std::string_view text);

// Evaluate runs program over variables and returns its value.
kx::Result<Json> Evaluate(const Program& program, const Variables& variables);

// Kind is the language's name of a value's kind: "null", "bool", "int",
// "float", "string", "list" or "object".
std::string_view Kind(const Json& value) noexcept;

}  // namespace orvane::kxexpr
