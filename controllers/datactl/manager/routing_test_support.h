// Test support of the main manager's routing: a fixture that runs the
// manager alone on a core (the derived fixture provides the client), makes
// requests held from a root of its own and waits on their outputs.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controllers/datactl/manager/controller_impl.h"
#include "controllers/datactl/shared/core_test_support.h"
#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctltesting/controller_kit.h"
#include "controllers/shared/ctltesting/fast_settings.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxlog/capture.h"
#include "util/kxtesting/wait.h"

namespace orvane::datactl::manager::testing {

using qxapi::ResourceID;

inline kinds::BlobV1Data dataOf(const std::string& hex) {
  return {"Content/SHA256", kxjson::Hex(hex)};
}

inline std::string Q(ResourceID id) { return kxfmt::Quote(id.String()); }

// Storages by mode (P primary, A active, S passive) and the transfers as
// "from>to" pairs.
inline cfg::MainConfig layout(const std::map<std::string, char>& storages,
                              const std::vector<std::string>& transfers,
                              std::string defaultDownloadable = "") {
  cfg::MainConfig m;
  for (const auto& [id, mode] : storages) {
    const cfg::StorageMode sm = mode == 'P'   ? cfg::StorageMode::Primary
                                : mode == 'A' ? cfg::StorageMode::Active
                                              : cfg::StorageMode::Passive;
    m.Storages[id] = {sm, cfg::UploadMode::OnDelete, id == defaultDownloadable};
    if (sm == cfg::StorageMode::Primary) m.UploadManager = m.WorkdirManager = id;
  }
  m.DefaultDownloadable = defaultDownloadable;
  for (const auto& t : transfers) {
    const auto at = t.find('>');
    m.Transfers.push_back({t.substr(0, at), t.substr(at + 1)});
  }
  return m;
}

// What a field of a resource holds now.
struct Seen {
  qxapi::ValueStatus status;
  ResourceID value;
  std::string error;  // the error text when it holds one
};

// The main manager on a core that the derived fixture provides: qx_ is set
// by its constructor.
class RoutingManagerFixture : public ctltesting::ControllerFixture {
 protected:

  void StartManager(const cfg::MainConfig& m) {
    Config c;
    c.common.LoadDefaults();
    ctltesting::UseFastSettings(c.common.Timeouts, c.common.Retry);
    c.service = m;
    impl_ = std::make_shared<Controller>(ctlsdk::ControllerEnv{capture_.first, nullptr, qx_}, c);
    RunController(impl_);
  }

  void StopManager() { StopController(); }

  // Runs fn in a committed write transaction, again after a conflict.
  template <class T>
  T Make(const std::function<T(qxapi::Tx&)>& fn) {
    T out{};
    kxerr::Error err = qxapi::TryTx(kxctx::Context::Background(), *qx_, {}, "test.make",
                                    [&](qxapi::Tx& tx, uint64_t, int) -> kxerr::Error {
                                      out = fn(tx);
                                      return {};
                                    });
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  // Reads in a read-only transaction of its own.
  template <class T>
  T Read(const std::function<T(qxapi::Tx&)>& fn) {
    return shared::testing::ReadOnce(*qx_, fn);
  }

  // A resource of rType holding inputs, kept by a root of the test's own.
  ResourceID Request(const qxapi::ResourceType& type,
                     const std::map<std::string, ResourceID>& inputs,
                     std::optional<std::string> data = std::nullopt) {
    return Make<ResourceID>([&](qxapi::Tx& tx) {
      const ResourceID r = tx.CreateStruct(type, {.Data = data});
      Keep(tx, r);
      for (const auto& [name, target] : inputs) tx.SetFieldToResource(r.FieldID(name), target);
      return tx.ToPersistentID(r).value_or(ResourceID());
    });
  }

  // Held by a root of the test's own, or the core collects it.
  void Keep(qxapi::Tx& tx, ResourceID r) {
    const ResourceID root = tx.CreateRoot({"test/managerRoot", "1"});
    tx.CreateField(root.FieldID("keep"), qxapi::FieldTypeDynamic);
    tx.SetFieldToResource(root.FieldID("keep"), r);
  }

  kinds::StorageBlobV1 StorageBlob(qxapi::Tx& tx, const std::string& storage,
                                   const std::string& hex) {
    auto sb = kinds::CreateStorageBlobV1(tx, storage, false, dataOf(hex),
                                         {"f/" + hex, kxjson::BigUInt<uint64_t>(3), ""});
    EXPECT_TRUE(sb.has_value()) << sb.error().Text();
    kinds::StorageBlobV1 out = sb.value_or(kinds::StorageBlobV1{});
    Keep(tx, out.id);
    out.id = tx.ToPersistentID(out.id).value_or(ResourceID());
    return out;
  }

  // A blob of hex whose incarnation lies in the first of storages (none
  // when incarnation is empty) and with copies in all of them.
  ResourceID Blob(const std::string& hex, const std::string& incarnation,
                  const std::vector<std::string>& copies) {
    return Make<ResourceID>([&](qxapi::Tx& tx) {
      kinds::StorageBlobV1 inc;
      for (const auto& s : copies) {
        auto sb = StorageBlob(tx, s, hex);
        if (s == incarnation) inc = sb;
      }
      auto [blob, err] = kinds::CreateBlobV1(tx, dataOf(hex), inc);
      EXPECT_FALSE(err) << err.Text();
      Keep(tx, blob.ID());
      return tx.ToPersistentID(blob.ID()).value_or(ResourceID());
    });
  }

  Seen Field(const qxapi::FieldID& f) {
    return Read<Seen>([&](qxapi::Tx& tx) {
      Seen s;
      auto got = tx.GetField(f);
      if (!got) return s;
      s.status = got->ValueStatus;
      s.value = got->Value;
      if (got->HasError()) s.error = std::string(tx.GetError(got->Error).Text());
      return s;
    });
  }

  // Waits until the output holds a value or an error (assigned counts
  // only with assigned true).
  Seen WaitField(const qxapi::FieldID& f, bool assigned = false) {
    Seen s;
    EXPECT_TRUE(kxtesting::WaitUntil(
        "field " + f.String() + " to be filled",
        [&] {
          s = Field(f);
          return !s.value.IsEmpty() || !s.error.empty() || (assigned && s.status.IsAssigned());
        },
        std::chrono::seconds(10)));
    return s;
  }

  std::string ResourceError(ResourceID id) {
    return Read<std::string>([&](qxapi::Tx& tx) -> std::string {
      auto r = tx.GetStruct(id, true);
      if (!r) return std::string(r.error().Text());
      auto e = r->GetErrorID();
      if (!e || e->IsEmpty()) return "";
      return std::string(tx.GetError(*e).Text());
    });
  }

  // The resources of type, in creation order.
  std::vector<qxapi::ResourceInfo> List(const qxapi::ResourceType& type) {
    return Read<std::vector<qxapi::ResourceInfo>>([&](qxapi::Tx& tx) {
      std::vector<qxapi::ResourceInfo> out;
      tx.ListResourcesByType(type, {.LoadFields = true})([&](kx::Result<qxapi::ResourceInfo> r) {
        if (r) out.push_back(*r);
        return true;
      });
      return out;
    });
  }

  // Completes a copy as its transfer controller would: a storage blob of
  // hex in the copy's destination is set as its "incarnation".
  ResourceID FinishCopy(ResourceID copy, const std::string& dst, const std::string& hex) {
    return Make<ResourceID>([&](qxapi::Tx& tx) {
      auto sb = StorageBlob(tx, dst, hex);
      tx.SetFieldToResource(copy.FieldID("incarnation"), sb.ID());
      tx.LockOutputs(copy);
      return sb.ID();
    });
  }

  std::shared_ptr<Controller> impl_;
};

}  // namespace orvane::datactl::manager::testing
