// Resource API features: a controller that serves a gRPC service for the
// resources of a type publishes it under the service's name; the core stores
// the feature (table 0x7301, and the owner's key list in its controller's
// metadata) and routes calls of that service whose route key is the type's
// text to the published endpoint. A transaction's Features stages the
// changes, writes them inside the storage commit and applies them to the
// route table exactly when the commit succeeds: the route table's write lock
// is held from the write to the application, so no routed call sees a route
// whose record did not commit, or misses one that did.
//
// Thread safety: a Module is shared by every transaction; a Features belongs
// to its transaction's thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/storage.h"
#include "platform/interfaces/ikv/ikv.h"
#include "platform/model/api_features.h"
#include "platform/model/controller.h"
#include "platform/model/ids.h"
#include "util/kxerr/kxerr.h"

namespace orvane::kxgrpc {
class Proxy;
}

namespace orvane::modules::features {

inline const kxerr::Error ErrResourceAPIFeatureExists = kxerr::New("resource API feature already exists");
inline const kxerr::Error ErrResourceAPIFeatureNotExists = kxerr::New("resource API feature does not exist");

// The metadata key of a controller's list of feature keys.
// A feature-changing commit of an engine assembled without a route table.
inline const kxerr::Error ErrNoRouteTable = kxerr::New("resource API features need a route table");
inline constexpr std::string_view kFeatureKeysListKey = "resourceAPIFeatures/keys";

// What Features needs of its engine transaction.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ControllerMetadata(
      const model::ControllerType& cType) = 0;
  virtual db::LLTx& LLTx() = 0;
};

// featureKeysList is the owner's list of feature keys: a 2-byte count, then
// each key complete with its table number (each key is self-delimiting).
class featureKeysList final : public db::DatabaseMarshaler, public db::DatabaseUnmarshaler {
 public:
  size_t Size() const override;
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override;
  [[nodiscard]] kxerr::Error UnmarshalBinary(db::ByteView data) override;

  std::vector<model::ResourceAPIFeatureKey> keys;
};

class Features;

class Module {
 public:
  // REQUIRES: proxy outlives every transaction's Features.
  explicit Module(std::shared_ptr<kxgrpc::Proxy> proxy) : proxy_(std::move(proxy)) {}
  // A new Features for tx, registered as a hook of its storage transaction.
  std::shared_ptr<class Features> Features(Transaction& tx) const;
  void Stop() const {}

 private:
  std::shared_ptr<kxgrpc::Proxy> proxy_;
};

std::shared_ptr<Features> newFeatures(Transaction& tx, std::shared_ptr<kxgrpc::Proxy> proxy);

class Features final : public db::TxHook {
 public:
  Features(Transaction& tx, std::shared_ptr<kxgrpc::Proxy> proxy) : tx_(&tx), proxy_(std::move(proxy)) {}
  ~Features() override;

  // Stages the feature (rt, name) at endpoint for owner c, replacing an
  // earlier staging and cancelling a staged deletion.
  void Register(const model::ControllerType& c, const model::ResourceType& rt, const std::string& name,
                const std::string& endpoint);
  void RegisterBatch(const std::vector<model::ResourceAPIFeature>& features);
  // Cancels a staged registration of (rt, name) and stages its deletion as
  // asked by c.
  void Deregister(const model::ControllerType& c, const model::ResourceType& rt, const std::string& name);
  // Stages the deletion of every feature recorded for c; staged
  // registrations stay.
  [[nodiscard]] kxerr::Error DeregisterAll(const model::ControllerType& c);
  // The staged endpoint, else the stored one; ErrResourceAPIFeatureNotExists
  // for a feature staged for deletion or not stored.
  kx::Result<std::string> GetEndpoint(const model::ResourceType& rt, const std::string& name);

  // Takes the route table's write lock when something is staged and keeps it
  // until OnCommit or OnDiscard.
  [[nodiscard]] kxerr::Error Flush() override;
  void OnCommit() override;
  void OnDiscard() override { release(); }

 private:
  using Key = std::pair<model::ResourceType, std::string>;
  struct Staged {
    std::string endpoint;
    model::ControllerType owner;
  };

  [[nodiscard]] kxerr::Error deleteFeature(const Key& k, const model::ControllerType& c);
  [[nodiscard]] kxerr::Error updateControllerFeatures(const model::ControllerType& c, const std::vector<Key>& keys);
  kx::Result<featureKeysList> readKeys(interfaces::ikv::Storage& md, bool mustExist);
  void release();

  Transaction* tx_;
  std::shared_ptr<kxgrpc::Proxy> proxy_;
  std::map<model::ControllerType, std::vector<Key>> ctl_feats_;
  std::map<Key, Staged> feat_updates_;
  std::map<Key, model::ControllerType> feat_deletes_;
  // Whether this transaction holds the route table's write lock.
  bool locked_ = false;
};

}  // namespace orvane::modules::features
