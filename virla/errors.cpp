/*
 * Builds the error for an argument of the wrong kind: the constructor composes the message once
 * from its parts, and Make wraps the record in a shared node.
 */
#include "virla/errors.h"

#include <fmt/format.h>

#include <memory>

namespace orvane::virla {

ErrInvalidArgumentType::ErrInvalidArgumentType(std::string name, std::string expected,
                                               std::string found)
    : name_(std::move(name)), expected_(std::move(expected)), found_(std::move(found)) {
  // The parameters are already moved from here, so the message must be built from the members.
  text_ = fmt::format("invalid type for argument '{}': expected {}, found {}", name_, expected_,
                      found_);
}

kxerr::Error ErrInvalidArgumentType::Make(std::string name, std::string expected,
                                          std::string found) {
  return kxerr::Error(std::make_shared<ErrInvalidArgumentType>(std::move(name),
                                                               std::move(expected),
                                                               std::move(found)));
}

}  // namespace orvane::virla
