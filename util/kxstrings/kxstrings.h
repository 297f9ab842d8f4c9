// Text helpers of the server: substitution tables, hexadecimal identifiers,
// quoting of lists, indentation of multi-line messages and truncation of log
// fields.
//
// Thread safety: every function is pure and may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::kxstrings {

// SubstPairs replaces, in one left-to-right pass, every occurrence of a
// from-text by its to-text; fromTo alternates from-texts and to-texts. At
// each position the first listed from-text that matches wins (an earlier pair
// beats a later, longer one); replaced text is not scanned again; a from-text
// listed twice takes its last to-text. Returns the output and whether anything
// was replaced. No pairs: the input and false.
// REQUIRES: an even number of items (a fault otherwise).
std::pair<std::string, bool> SubstPairs(std::string_view input,
                                        std::span<const std::string_view> fromTo);
inline std::pair<std::string, bool> SubstPairs(std::string_view input,
                                               std::initializer_list<std::string_view> fromTo) {
  return SubstPairs(input, std::span<const std::string_view>(fromTo.begin(), fromTo.size()));
}

// "0x" and the value in upper-case hexadecimal without leading zeros ("0x0").
template <std::unsigned_integral T>
std::string Hex(T value) {
  return fmt::format("0x{:X}", value);
}

// Every element double-quoted with backslash escapes.
std::vector<std::string> Q(const std::vector<std::string>& list);

// The first character upper-cased and every following one lower-cased, by
// Unicode characters.
std::string CapFirst(std::string_view s);

// indent after every line feed except one that ends the text: every line but
// the first is indented.
std::string Indent2(std::string_view str, std::string_view indent);

// Every line indented.
std::string Indent(std::string_view str, std::string_view indent);

// s itself when it has at most maxLen bytes; otherwise its first maxLen bytes
// with the last three of them (all, below 3) replaced by dots.
std::string Truncate(std::string_view s, size_t maxLen);

}  // namespace orvane::kxstrings
