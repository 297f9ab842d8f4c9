// Helpers of the client library's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qxapi/qxapi/client.h"
#include "util/kxerr/kxerr.h"

namespace orvane::qxapi::testing {

// The text of the fault fn raises; fails the test when it returns normally.
template <class Fn>
std::string FaultText(Fn&& fn) {
  try {
    fn();
  } catch (const kxerr::Fault& f) {
    return std::string(f.error().Text());
  }
  ADD_FAILURE() << "no fault raised";
  return {};
}

// A call's result as an error; a value is no error.
template <class T>
kxerr::Error ErrOf(const kx::Result<T>& r) {
  return r ? kxerr::Error() : r.error();
}

// A client of endpoint over TCP, as a program makes it; null on failure.
inline std::unique_ptr<Qx> ConnectTo(const std::string& endpoint, const std::string& clientName) {
  Config cfg;
  cfg.ClientName = clientName;
  cfg.Endpoint = endpoint;
  cfg.Tracer = tracing::NewNop();
  auto qx = Connect(kxlog::Nop(), cfg);
  EXPECT_TRUE(qx.has_value()) << qx.error().Text();
  return qx ? std::move(*qx) : nullptr;
}

}  // namespace orvane::qxapi::testing
