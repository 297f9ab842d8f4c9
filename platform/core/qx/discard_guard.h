// The scope of one engine transaction of a core operation: whatever path
// the operation leaves by, the transaction is discarded unless it was
// committed (a Discard after a commit does nothing).
#pragma once

#include "platform/interfaces/itx/itx.h"

namespace orvane::core::qx {

class DiscardOnReturn {
 public:
  explicit DiscardOnReturn(interfaces::itx::Tx& tx) : tx_(tx) {}
  DiscardOnReturn(const DiscardOnReturn&) = delete;
  DiscardOnReturn& operator=(const DiscardOnReturn&) = delete;
  ~DiscardOnReturn() { tx_.Discard(); }

 private:
  interfaces::itx::Tx& tx_;
};

}  // namespace orvane::core::qx
