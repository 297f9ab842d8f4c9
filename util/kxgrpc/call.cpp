#include "util/kxgrpc/call.h"

namespace orvane::kxgrpc {

void Registry::HandleUnary(std::string fullMethod, UnaryHandler h) {
  methods_[std::move(fullMethod)] = Entry{std::move(h), nullptr, false, false};
}

void Registry::HandleStream(std::string fullMethod, StreamFactory f, bool clientStream, bool serverStream) {
  methods_[std::move(fullMethod)] = Entry{nullptr, std::move(f), clientStream, serverStream};
}

const Registry::Entry* Registry::Find(const std::string& fullMethod) const {
  auto it = methods_.find(fullMethod);
  return it == methods_.end() ? nullptr : &it->second;
}

}  // namespace orvane::kxgrpc
