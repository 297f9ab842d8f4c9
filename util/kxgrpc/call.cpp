/*
 * Keeps one server's handlers in a map by full method name. Each registration replaces the whole
 * Entry, so a name registered twice, even as another kind, keeps only its last handler. Nothing
 * here locks, so registration must not overlap lookups.
 */
#include "util/kxgrpc/call.h"

namespace orvane::kxgrpc {

void Registry::HandleUnary(std::string fullMethod, UnaryHandler h) {
  methods_[std::move(fullMethod)] = Entry{std::move(h), nullptr, false, false};
}

void Registry::HandleStream(std::string fullMethod, StreamFactory f, bool clientStream,
                            bool serverStream) {
  // Positional, in Entry's field order; async_stream, left out, stays empty and so keeps the
  // method out of AsyncStreams.
  methods_[std::move(fullMethod)] = Entry{nullptr, std::move(f), clientStream, serverStream};
}

void Registry::HandleAsyncStream(std::string fullMethod, AsyncStreamFactory f) {
  Entry e;
  e.client_stream = e.server_stream = true;
  e.async_stream = std::move(f);
  methods_[std::move(fullMethod)] = std::move(e);
}

std::vector<std::pair<std::string, AsyncStreamFactory>> Registry::AsyncStreams() const {
  std::vector<std::pair<std::string, AsyncStreamFactory>> out;
  for (const auto& [name, e] : methods_) {
    if (e.async_stream) out.emplace_back(name, e.async_stream);
  }
  return out;
}

std::vector<std::string> Registry::Unaries() const {
  std::vector<std::string> out;
  for (const auto& [name, e] : methods_) {
    if (e.unary) out.push_back(name);
  }
  return out;
}

void Registry::OnStop(std::function<void()> fn) { stop_hooks_.push_back(std::move(fn)); }

const Registry::Entry* Registry::Find(const std::string& fullMethod) const {
  auto it = methods_.find(fullMethod);
  // Map nodes don't move, so the pointer outlives registrations of other names; registering this
  // name again overwrites the Entry behind it.
  return it == methods_.end() ? nullptr : &it->second;
}

}  // namespace orvane::kxgrpc
