// Base32 of the two alphabets templates use (the standard one and the
// extended-hex one), always padded with "=". Decoding is strict about
// padding and case but skips line breaks, so that wrapped text decodes.
// Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/kxerr/kxerr.h"

namespace orvane::workflow::lang {

inline constexpr std::string_view kBase32StdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::string_view kBase32HexAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

std::string Base32Encode(std::string_view data, std::string_view alphabet);
// Fails with "illegal base32 data at input byte <offset>".
kx::Result<std::string> Base32Decode(std::string_view text, std::string_view alphabet);

}  // namespace orvane::workflow::lang
