// Test support: runs a function on a thread whose stack is given, as the
// threads of a server with small stacks are, so that a test shows a decoder
// or a walk of deep documents holds on any thread.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace orvane::kxjson::testing {

// REQUIRES: ASSERT_NO_FATAL_FAILURE around the call.
inline void RunOnStack(size_t stackBytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
}

inline constexpr size_t kSmallStack = 256 * 1024;

}  // namespace orvane::kxjson::testing
