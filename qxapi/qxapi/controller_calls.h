// What the controller calls of the client handle (Qx::ControllerRegister and
// its neighbours in client.h) hand back: the controller's identity as the
// server knows it.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::qxapi {

// The answer to a registration.
struct ControllerRegistration {
  uint64_t controller_id = 0;
  uint64_t subscription_id = 0;
};

struct ControllerInfo {
  std::string Type;           // the controller type
  uint64_t ID = 0;            // the controller resource
  uint64_t SubscriptionID = 0;  // the controller's subscription
};

}  // namespace orvane::qxapi
