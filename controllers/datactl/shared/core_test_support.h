// Test support of the data controllers' cases on a real core: a client of a
// core process, kept to the end of the test program, and a look at the graph
// in a read-only transaction of its own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"

namespace orvane::datactl::shared::testing {

// A client of the core at address; null, with a test failure, when none.
inline std::shared_ptr<qxapi::Qx> ConnectCore(const std::string& address, const std::string& name) {
  if (address.empty()) {
    ADD_FAILURE() << "the core process did not start";
    return nullptr;
  }
  qxapi::Config cfg;
  cfg.Tracer = tracing::NewNop();
  cfg.ClientName = name;
  cfg.Endpoint = address;
  auto qx = qxapi::Connect(kxlog::Nop(), cfg);
  if (!qx) {
    ADD_FAILURE() << qx.error().Text();
    return nullptr;
  }
  return std::move(*qx);
}

// Ends the client's calls and keeps it to the end of the process: gRPC's
// shared callback queue shuts down with the process's last channel, which a
// later case's channel could meet half shut down.
inline void RetireCore(std::shared_ptr<qxapi::Qx> qx) {
  if (!qx) return;
  (void)qx->Close();
  static auto* kept = new std::vector<std::shared_ptr<qxapi::Qx>>;
  kept->push_back(std::move(qx));
}

// A resource held from a root of its own, by their persistent ids.
struct Held {
  qxapi::ResourceID id, root;
};

// Runs fill in a committed transaction, again after a conflict, as a real
// client does, and holds each resource it returns from a new root.
inline std::vector<Held> CommitHeld(
    qxapi::Qx& qx, const std::function<std::vector<qxapi::ResourceID>(qxapi::Tx&)>& fill) {
  std::vector<Held> out;
  kxerr::Error err =
      qxapi::TryTx(kxctx::Context::Background(), qx, {}, "test.make",
                   [&](qxapi::Tx& tx, uint64_t, int) -> kxerr::Error {
                     out.clear();
                     for (qxapi::ResourceID id : fill(tx)) {
                       const qxapi::ResourceID root = tx.CreateRoot({"test/heldRoot", "1"});
                       tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
                       tx.SetFieldToResource(root.FieldID("keep"), id);
                       out.push_back({tx.ToPersistentID(id).value_or(qxapi::ResourceID()),
                                      tx.ToPersistentID(root).value_or(qxapi::ResourceID())});
                     }
                     return {};
                   });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// What fn reads in a read-only transaction that is discarded afterwards.
template <class T>
T ReadOnce(qxapi::Qx& qx, const std::function<T(qxapi::Tx&)>& fn) {
  auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), qx, "test.read", false);
  EXPECT_TRUE(opened) << opened.error().Text();
  auto [tx, n] = std::move(*opened);
  T out = fn(*tx);
  tx->Discard();
  return out;
}

}  // namespace orvane::datactl::shared::testing
