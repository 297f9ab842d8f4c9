// A core over a fresh database in a temporary directory, with the server's
// in-server controllers when asked; the directory goes with it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/coresvc/controllers.h"
#include "platform/core/qx/qx.h"
#include "platform/db/rocksdrv/rocksdrv.h"

namespace orvane::bench {

class FreshCore {
 public:
  explicit FreshCore(bool controllers) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    db_ = kxerr::MustV(db::rocksdrv::New(kxlog::Nop(), dir_ + "/db"));
    core::qx::Options opts;
    if (controllers) opts.embedded_controllers = core::coresvc::EmbeddedControllers();
    core_ = kxerr::MustV(core::qx::NewQx(kxctx::Context::Background(), *db_, std::move(opts)));
  }
  ~FreshCore() {
    core_->Close();
    core_.reset();
    db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FreshCore(const FreshCore&) = delete;
  FreshCore& operator=(const FreshCore&) = delete;

  core::qx::Qx& Core() { return *core_; }

  // Runs fn in a committed transaction, then waits until the core has
  // handed on what it caused.
  void Write(const std::function<void(interfaces::itx::Tx&)>& fn) {
    auto tx = kxerr::MustV(core_->NewTx(kxctx::Context::Background(), {.name = "bench", .writable = true}));
    fn(*tx);
    kxerr::Must(tx->Commit(), "bench commit");
    tx->Discard();
    kxerr::Must(core_->Sync(kxctx::Context::Background(), tx->ID()), "bench sync");
  }

 private:
  std::string dir_;
  std::unique_ptr<db::rocksdrv::RocksLLDB> db_;
  std::unique_ptr<core::qx::Qx> core_;
};

}  // namespace orvane::bench
