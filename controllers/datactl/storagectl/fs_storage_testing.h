// Test support of the storage controller: the settings of one storage on a
// directory of the test's own, as its cases and the benchmarks start it.
// Test and benchmark binaries only.
#pragma once

#include <string>
#include <utility>

#include "controllers/datactl/storagectl/controller.h"

namespace orvane::datactl::storagectl::testing {

// The settings of the file-system storage id on root, every other setting
// on its default, with main as the main configuration, taken at once.
inline Config FSStorageConfig(const cfg::StorageID& id, const std::string& root,
                              cfg::MainConfig main) {
  Config c;
  c.common.LoadDefaults();
  c.service.ID = id;
  c.service.Type = cfg::StorageType::FS;
  c.service.FS.RootPath = root;
  c.service.LoadDefaults();
  c.wait_main_config = [main = std::move(main)](const kxctx::Context&) {
    return kx::Result<cfg::MainConfig>(main);
  };
  return c;
}

// A main configuration with the one storage id, active and uploading on a
// deletion, as the manager of the working directories.
inline cfg::MainConfig WorkdirManagerMain(const cfg::StorageID& id) {
  cfg::MainConfig main;
  main.Storages[id] = {cfg::StorageMode::Active, cfg::UploadMode::OnDelete, false};
  main.WorkdirManager = id;
  return main;
}

}  // namespace orvane::datactl::storagectl::testing
