// What the storage benchmarks share: a file-system storage "bench" with HTTP
// access at an external address, registered and ready to serve.
#pragma once

#include <memory>
#include <string>

#include "controllers/datactl/storagectl/controller_impl.h"

namespace orvane::datactl::storagectl {

// The controller of root, talking to qx (may be null when nothing reaches
// the core).
inline std::shared_ptr<Controller> benchStorage(const std::string& root, std::shared_ptr<qxapi::Qx> qx) {
  Config c;
  c.common.LoadDefaults();
  c.service.ID = "bench";
  c.service.Type = cfg::StorageType::FS;
  c.service.FS.RootPath = root;
  c.service.FS.ExternalURL = "http://files.example";
  c.service.FS.AllowRemoteAccess = true;
  c.service.LoadDefaults();
  cfg::MainConfig main;
  main.Storages["bench"] = {cfg::StorageMode::Active, cfg::UploadMode::OnDelete, false};
  main.WorkdirManager = "bench";
  c.wait_main_config = [main](const kxctx::Context&) { return kx::Result<cfg::MainConfig>(main); };
  auto ctl = std::make_shared<Controller>(ctlsdk::ControllerEnv{kxlog::Nop(), nullptr, std::move(qx)}, c);
  kxerr::Must(ctl->BeforeRegister(kxctx::Context::Background()), "storage");
  kxerr::Must(ctl->AfterRegister(kxctx::Context::Background()), "storage");
  return ctl;
}

}  // namespace orvane::datactl::storagectl
