// Reads sent ahead on a client transaction. Each waiting read of a
// transaction costs a round trip to the core; a lookup that knows which
// reads it will make sends them all behind the transaction's open, and
// their answers come back together. A read asked for later that matches
// one sent ahead (same kind, resource, key and options) takes that answer,
// exactly as the waiting read would have had it; every other operation
// goes to the transaction itself, after the reads sent ahead.
//
// A read sent ahead that nobody asks for is answered all the same: one
// that the core refuses with anything but NotFound ends the transaction,
// so only reads that cannot be refused so are worth sending on a guess.
//
// Thread safety: as the transaction, one caller thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qxapi/qxapi/client.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxctx/kxctx.h"

namespace orvane::ctlsdk {

class ReadAhead final : public qxapi::IResourceOps {
 public:
  explicit ReadAhead(qxapi::Tx& tx) : tx_(tx) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Send the read now; the answer waits for the matching read.
  void SendGetResource(qxapi::ResourceID id, bool loadFields);
  void SendResourceKeyValueGet(qxapi::ResourceID id, const std::string& key);
  void SendResourceKeyValueGetFlag(qxapi::ResourceID id, const std::string& key);

  // The reads that can have been sent ahead.
  kx::Result<qxapi::ResourceInfo> GetResource(qxapi::ResourceID resourceID,
                                              bool loadFields) override;
  kx::Result<std::string> ResourceKeyValueGet(qxapi::ResourceID rID,
                                              const std::string& key) override;
  kx::Result<bool> ResourceKeyValueGetFlag(qxapi::ResourceID rID, const std::string& key) override;

  // The transaction's own.
  [[nodiscard]] kxerr::Error GetError(qxapi::ResourceID errResourceID) override {
    return tx_.GetError(errResourceID);
  }
  kx::Result<qxapi::RootResource> GetRoot(qxapi::ResourceID resourceID, bool loadFields) override {
    return tx_.GetRoot(resourceID, loadFields);
  }
  kx::Result<qxapi::StructuralResource> GetSingleton(
      const qxapi::ResourceType& type, const qxapi::GetSingletonOptions& opts) override {
    return tx_.GetSingleton(type, opts);
  }
  kx::Result<qxapi::StructuralResource> GetStruct(qxapi::ResourceID resourceID,
                                                  bool loadFields) override {
    return tx_.GetStruct(resourceID, loadFields);
  }
  kx::Result<qxapi::ValueResource> GetValue(qxapi::ResourceID resourceID) override {
    return tx_.GetValue(resourceID);
  }
  kx::Result<qxapi::ResourceID> GetValueID(const qxapi::ResourceType& type,
                                           const std::string& data) override {
    return tx_.GetValueID(type, data);
  }
  qxapi::ResourceInfoSeq ListResourcesByType(
      const qxapi::ResourceType& type, const qxapi::ListResourcesByTypeOptions& opts) override {
    return tx_.ListResourcesByType(type, opts);
  }
  kx::Result<bool> ResourceExists(qxapi::ResourceID resourceID) override {
    return tx_.ResourceExists(resourceID);
  }
  qxapi::ResourceID CreateChild(const std::string& typeName, const std::string& typeVersion,
                                const qxapi::FieldID& parentField) override {
    return tx_.CreateChild(typeName, typeVersion, parentField);
  }
  qxapi::ResourceID CreateEphemeral(const qxapi::ResourceType& type,
                                    const qxapi::CreateEphemeralOptions& opts) override {
    return tx_.CreateEphemeral(type, opts);
  }
  kx::Result<qxapi::ResourceID> CreateError(const std::string& message) override {
    return tx_.CreateError(message);
  }
  qxapi::ResourceID CreateRoot(const qxapi::ResourceType& type) override {
    return tx_.CreateRoot(type);
  }
  qxapi::ResourceID CreateSingleton(const qxapi::ResourceType& type,
                                    const qxapi::CreateSingletonOptions& opts) override {
    return tx_.CreateSingleton(type, opts);
  }
  qxapi::ResourceID CreateStruct(const qxapi::ResourceType& type,
                                 const qxapi::CreateStructOptions& opts) override {
    return tx_.CreateStruct(type, opts);
  }
  qxapi::ResourceID CreateValue(const qxapi::ResourceType& type,
                                const qxapi::CreateValueOptions& opts) override {
    return tx_.CreateValue(type, opts);
  }
  void LockInputs(qxapi::ResourceID resourceID) override { tx_.LockInputs(resourceID); }
  void LockOutputs(qxapi::ResourceID resourceID) override { tx_.LockOutputs(resourceID); }
  void LockResource(qxapi::ResourceID resourceID) override { tx_.LockResource(resourceID); }
  void RemoveResource(qxapi::ResourceID resourceID) override { tx_.RemoveResource(resourceID); }
  void SetResourceError(qxapi::ResourceID resourceID, qxapi::ResourceID errRID) override {
    tx_.SetResourceError(resourceID, errRID);
  }
  kx::Result<std::optional<std::string>> ResourceKeyValueGetIfExists(
      qxapi::ResourceID rID, const std::string& key) override {
    return tx_.ResourceKeyValueGetIfExists(rID, key);
  }
  void ResourceKeyValueSet(qxapi::ResourceID rID, const std::string& key,
                           const std::string& value) override {
    tx_.ResourceKeyValueSet(rID, key, value);
  }
  void ResourceKeyValueSetFlag(qxapi::ResourceID rID, const std::string& key, bool value) override {
    tx_.ResourceKeyValueSetFlag(rID, key, value);
  }

 private:
  friend kx::Result<qxapi::OpenedTx> OpenReadTransactionWith(
      const kxctx::Context& ctx, qxapi::Qx& qx, const std::string& name,
      std::optional<ReadAhead>& reads, const std::function<void(ReadAhead&)>& send);

  enum class Kind { resource, keyValue, flag };
  struct Sent {
    Kind what;
    qxapi::ResourceID id;
    std::string key;  // the resource's: "fields" when they are loaded
    std::shared_ptr<qxapi::settableFromResponse> slot;
  };
  // The slot of the matching read, taken out; null when none was sent.
  std::shared_ptr<qxapi::settableFromResponse> take(Kind what, qxapi::ResourceID id,
                                                    const std::string& key);

  // Waits, once, for the answer of the last read sent: the answers come in
  // the order of their requests, so the caller then finds every earlier one
  // there and wakes once for them all rather than once an answer.
  void awaitLast();

  qxapi::Tx& tx_;
  std::vector<Sent> sent_;
  std::function<void()> last_;  // waits for the last read sent; none once waited for
};

// As qxapi::OpenTransaction of a read-only transaction, errors included,
// but send sends its reads ahead on reads, made on the new transaction,
// before the open's answer is waited for, so that they share its round
// trip. The wait is for the last read sent, whose answer comes after the
// open's: the caller wakes once for the open and the reads together.
// reads is left empty when the open fails.
kx::Result<qxapi::OpenedTx> OpenReadTransactionWith(const kxctx::Context& ctx, qxapi::Qx& qx,
                                                    const std::string& name,
                                                    std::optional<ReadAhead>& reads,
                                                    const std::function<void(ReadAhead&)>& send);

}  // namespace orvane::ctlsdk
