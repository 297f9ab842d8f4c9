/*
 * Makes a position a plain int, with 0 named kNoPos.
 */
#pragma once

namespace orvane::virla::token {
using Pos = int;
inline constexpr Pos kNoPos = 0;
}
