// Controllers as resources of the graph: a controller of type T is a root
// resource of "system/controller" named "sys/controller/"+T, whose field
// "settings" holds a value resource with T and whose field "subscription"
// holds its subscription. The process-wide Module is made once by the core;
// a TxModule per engine transaction looks controllers up and, through two
// module handlers, names a new controller at commit and removes a type's
// schemas, aliases and URLs when its settings value is collected.
//
// Thread safety: a Module is read-only after set-up; a TxModule belongs to
// its transaction's thread.
#pragma once

#include <memory>
#include <vector>

#include "platform/db/storage.h"
#include "platform/interfaces/ikv/ikv.h"
#include "platform/interfaces/itx/itx.h"
#include "platform/model/controller.h"
#include "platform/model/field_info.h"
#include "platform/model/ids.h"
#include "platform/model/resource_info.h"
#include "platform/modules/controllerurls/controllerurls.h"
#include "platform/modules/modhandlers/modhandlers.h"
#include "platform/modules/resourceschema/resourceschema.h"
#include "platform/modules/resourceschema/store.h"
#include "util/kxerr/kxerr.h"
#include "util/kxlog/kxlog.h"

namespace orvane::modules::controllers {

namespace itx = interfaces::itx;

// What a TxModule needs of its engine transaction; the signatures are those
// of the transaction interface, so the engine's Tx serves both at once.
class driver {
 public:
  virtual ~driver() = default;
  virtual kx::Result<model::FieldInfo> GetFieldInfo(const model::FieldID& fID) = 0;
  virtual kx::Result<model::ResourceInfo> GetResourceInfo(model::ResourceID rid,
                                                          const itx::GetResourceInfoOptions& options) = 0;
  virtual modhandlers::Registry& Handlers() = 0;
  virtual db::LLTx& LLTx() = 0;
  virtual kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ResourceMetadata(
      model::ResourceID rID, const itx::ResourceMetadataOptions& options) = 0;
  virtual kx::Result<bool> ResourceNameExists(const model::ResourceName& name) = 0;
  virtual kx::Result<model::ResourceID> ResourceNameGet(const model::ResourceName& name) = 0;
  [[nodiscard]] virtual kxerr::Error ResourceNameSet(model::ResourceID rID, const model::ResourceName& name) = 0;
};

class TxModule;

class Module {
 public:
  // logger receives the records of settings values that cannot be read
  // when they are collected.
  explicit Module(kxlog::Logger logger) : logger_(std::move(logger)) {}

  Module& WithURLs(std::shared_ptr<const controllerurls::Registry> urls) {
    urls_ = std::move(urls);
    return *this;
  }
  // A TxModule for d with this module's URL registry; schemas may be null
  // (resource schemas off). REQUIRES: d and schemas outlive the result.
  std::unique_ptr<TxModule> NewTxModule(driver& d, resourceschema::Store* schemas) const;
  // Registers the in-memory schema of the controller type: "settings" and
  // "subscription", both GenericOTW.
  [[nodiscard]] kxerr::Error Bootstrap(resourceschema::Registry& schemas) const;
  void Stop() const {}

 private:
  kxlog::Logger logger_;
  std::shared_ptr<const controllerurls::Registry> urls_;
};

// Makes the module and registers its create and delete handlers in
// d.Handlers().
std::unique_ptr<TxModule> NewTxModule(driver& d, std::shared_ptr<const controllerurls::Registry> urls,
                                      resourceschema::Store* schemas, kxlog::Logger logger = kxlog::Nop());

class TxModule {
 public:
  TxModule(driver& d, std::shared_ptr<const controllerurls::Registry> urls, resourceschema::Store* schemas,
           kxlog::Logger logger)
      : driver_(&d), urls_(std::move(urls)), schemas_(schemas), logger_(std::move(logger)) {}
  TxModule(const TxModule&) = delete;
  TxModule& operator=(const TxModule&) = delete;

  // The controller named for t. The name is set at commit, so a controller
  // created in this transaction is not found. A type that fails its check
  // fails the lookup.
  kx::Result<model::ControllerInfo> GetController(const model::ControllerType& t);
  kx::Result<bool> ControllerExists(const model::ControllerType& t);
  // Nothing in the system lists controllers; answers an empty list.
  kx::Result<std::vector<model::ControllerInfo>> ListControllers(int64_t limit);
  kx::Result<std::shared_ptr<interfaces::ikv::Storage>> ControllerMetadata(const model::ControllerType& t);

  // The handlers, reachable for the transaction's module stage.
  [[nodiscard]] kxerr::Error onControllerCreated(const model::ResourceChangeSummary& c);
  [[nodiscard]] kxerr::Error onSettingsDeleted(const model::ResourceChangeSummary& c);

 private:
  kx::Result<std::string> loadSettingsFromField(const model::FieldID& fid);
  kx::Result<std::string> loadControllerSettings(model::ResourceID rid);
  // A live controller resource is named for t.
  kx::Result<bool> liveControllerNamed(const model::ControllerType& t);

  driver* driver_;
  std::shared_ptr<const controllerurls::Registry> urls_;
  resourceschema::Store* schemas_;
  kxlog::Logger logger_;
};

// The controller type in a settings value's data: "resource has no data"
// when it carries none, the decoder's error when the bytes are no settings
// message.
kx::Result<std::string> readControllerSettings(const model::ResourceInfo& info);

}  // namespace orvane::modules::controllers
