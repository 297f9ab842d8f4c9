// The controller's own operations behind TemplateOperations: compiling
// templates through the compiled-template cache and evaluating them, the
// render-template requests, the template packs and the listeners of
// ephemeral render templates.
//
// Thread safety: the cache is safe from any thread; the handlers run on the
// main loop's thread or, for the work they queue, on the execution queue's
// workers; listeners and getters each run on a thread of their own, which
// the controller's wait counters account for.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "controllers/workflow/tplctl/cache.h"
#include "controllers/workflow/tplctl/controller_impl.h"
#include "qxapi/kinds/templates.h"
#include "qxapi/qxapi/tx.h"

namespace orvane::workflow::tplctl {

// A registry that holds a fetch longer than this fails the fetch: the
// getter must end even when the far side never answers.
inline constexpr std::chrono::minutes kTemplatePackFetchTimeout{5};

// The data of a render template: the function of the template a run calls.
struct RenderTemplateData {
  std::string FuncName;  // "func_name", left out when empty
};

struct CompiledTemplate {
  std::shared_ptr<lang::RuntimeV1> runtime;
  std::shared_ptr<lang::CompiledScriptV1> script;
};

class TemplateOperationsImpl final : public TemplateOperations {
 public:
  // cacheCapacity: none for 0 or less.
  explicit TemplateOperationsImpl(int64_t cacheCapacity);
  ~TemplateOperationsImpl() override;

  kxerr::Error compileTemplate(TemplateController& c, qxapi::ResourceID id,
                               const qxapi::ResourceInfo* info,
                               const lang::RuntimeContext& runtimeCtx) override;
  void startListenTemplate(TemplateController& c, qxapi::ResourceID subscriptionID,
                           qxapi::ResourceID renderTemplateID) override;
  void cancelListenTemplate(TemplateController& c, qxapi::ResourceID renderTemplateID,
                            const kxerr::Error& cause) override;
  DebugInfoVirlaCache cacheInfo(const TemplateController& c) const override;

  kxerr::Error handleInitSimpleTemplate(TemplateController& c, const kxctx::Context& ctx,
                                        const kxlog::Logger& logger,
                                        const qxapi::Notification& n) override;
  kxerr::Error handleEvalTemplate(TemplateController& c, const kxctx::Context& ctx,
                                  const qxapi::Notification& n) override;
  kxerr::Error initAndStartToListenEphTemplate(TemplateController& c, const kxctx::Context& ctx,
                                               const kxlog::Logger& logger,
                                               const qxapi::Notification& n) override;
  kxerr::Error handleDeleteEphTemplate(TemplateController& c, const kxctx::Context& ctx,
                                       const kxlog::Logger& logger,
                                       const qxapi::Notification& n) override;
  kxerr::Error handleVirlaTemplateGetReady(TemplateController& c, const kxctx::Context& ctx,
                                           const kxlog::Logger& logger,
                                           const qxapi::Notification& n) override;
  kxerr::Error handleVirlaTemplatePackGetReady(TemplateController& c, const kxctx::Context& ctx,
                                               const kxlog::Logger& logger,
                                               const qxapi::Notification& n) override;
  kxerr::Error handleVirlaTemplatePackGetDeleted(TemplateController& c, const kxctx::Context& ctx,
                                                 const kxlog::Logger& logger,
                                                 const qxapi::Notification& n) override;
  kxerr::Error handleVirlaTemplatePackConvert(TemplateController& c, const kxctx::Context& ctx,
                                              const kxlog::Logger& logger,
                                              const qxapi::Notification& n) override;
  kxerr::Error handleVirlaTemplateReady(TemplateController& c, const kxctx::Context& ctx,
                                        const kxlog::Logger& logger,
                                        const qxapi::Notification& n) override;
  kxerr::Error handleVirlaTemplateDeleted(TemplateController& c, const kxctx::Context& ctx,
                                          const kxlog::Logger& logger,
                                          const qxapi::Notification& n) override;

  // An evaluation for a listener's notification: the listener's own loop
  // waits for it, as it reads its notifications one at a time.
  kxerr::Error evalTemplateAndWait(TemplateController& c, const kxctx::Context& ctx,
                                   const qxapi::Notification& n);
  // A runtime bound to runtimeCtx and the script to run with it.
  kx::Result<CompiledTemplate> compile(TemplateController& c, qxapi::ResourceID id,
                                       const qxapi::ResourceInfo* info,
                                       const lang::RuntimeContext& runtimeCtx);
  // One run of the render resource's template; the statistics are zero when
  // the run did not start.
  std::pair<lang::EvalStatistics, kxerr::Error> evalCode(TemplateController& c,
                                                         const kxctx::Context& ctx,
                                                         const kxlog::Logger& logger,
                                                         lang::RuntimeContext runtimeCtx);

  kx::Result<std::vector<lang::LibInfo>> loadLibraries(qxapi::ITx& tx,
                                                       const kinds::TemplateDeps& libs);
  kx::Result<std::unordered_map<std::string, lang::SoftwareInfo>> loadSoftware(
      qxapi::ITx& tx, const kinds::TemplateDeps& software);
  kx::Result<std::unordered_map<std::string, lang::TemplateInfo>> loadTemplates(
      qxapi::ITx& tx, const kinds::TemplateDeps& tpls);

  // The cache, absent when caching is off.
  virlaCache* Cache() const { return templates_cache_.get(); }

 private:
  // One render-template request as a queue task: initialisation or
  // evaluation, as the Part of the handler says.
  kxerr::Error renderWork(TemplateController& c, const kxctx::Context& ctx, kxlog::Logger logger,
                          const qxapi::Notification& n, bool isInit);
  kxerr::Error initEphWork(TemplateController& c, const kxctx::Context& ctx, kxlog::Logger logger,
                           const qxapi::Notification& n, qxapi::ResourceID* subscription);
  void goListenNotifications(TemplateController& c, kxctx::Context ctx, kxlog::Logger logger,
                             qxapi::ResourceID subscriptionID, qxapi::ResourceID renderTemplateID);
  kxerr::Error loadTemplatePack(TemplateController& c, qxapi::ResourceID requestID,
                                const std::string& registry, const std::string& templateURI);
  void getter(TemplateController& c, kxctx::Context ctx, kxlog::Logger logger,
              qxapi::ResourceID requestID, std::string registry, std::string templateURI);
  kxerr::Error unpackTemplate(TemplateController& c, qxapi::ITx& tx, qxapi::ResourceID convertID,
                              qxapi::ResourceID packID, const std::string& pack,
                              const std::string& registry, const std::string& templateURI);
  // Runs body in a writable transaction txName of its own, with "tx_id" on
  // logger; the transaction is discarded on every way out and the error
  // settled (errIsOKOrSetErrors) afterwards.
  kxerr::Error settledWork(TemplateController& c, const kxctx::Context& ctx, kxlog::Logger& logger,
                           const qxapi::Notification& n, const std::string& txName,
                           const std::function<kxerr::Error(qxapi::Tx& tx)>& body);
  // Acknowledges n with the run's writes; the "success" counters only after
  // the commit.
  kxerr::Error commitRun(TemplateController& c, qxapi::Tx& tx, const kxlog::Logger& logger,
                         const qxapi::Notification& n, const lang::EvalStatistics& stats);
  // Runs body on a thread of its own (a listener or a getter). A thread
  // that ended is joined at the next start, so that finished threads do not
  // pile up; the rest are joined by the destructor.
  void startThread(std::function<void()> body);

  const std::unique_ptr<virlaCache> templates_cache_;
  std::mutex threads_mu_;
  struct OwnThread {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<OwnThread> threads_;  // guarded by threads_mu_
};

// fn(ctx) under the request timeout of the common settings.
template <class F>
kxerr::Error underRequestTimeout(const TemplateController& c, const kxctx::Context& ctx, F&& fn) {
  const auto timeout = timeoutsOf(c.Cfg()).Request;
  if (timeout <= std::chrono::nanoseconds(0)) return fn(ctx);
  auto [limited, cancel] = kxctx::WithTimeout(ctx, timeout);
  kxerr::Error err = fn(limited);
  cancel();
  return err;
}

// The successful run's statistics into the "success" counters.
void countEvalStatsSuccess(const lang::EvalStatistics& stats);

}  // namespace orvane::workflow::tplctl
