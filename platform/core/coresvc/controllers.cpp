/*
 * Supplies the factories for the controllers that run inside the server, and the notification poll
 * that two of them listen through. The core calls each factory with itself, a base context and a
 * logger, and each controller logs under its own name.
 */
#include "platform/core/coresvc/controllers.h"

#include "platform/core/inserver/ctxresolver/ctxresolver.h"
#include "platform/core/inserver/forloop/forloop.h"
#include "platform/core/inserver/getfield/getfield.h"
#include "platform/modules/notify/notifyread/reader.h"

namespace orvane::core::coresvc {

void ReadNotificationsAsync(qx::Qx& core, const kxctx::Context& ctx, model::SubscriptionID sub,
                            int max, qx::NotificationsDone done) {
  core.GetNotificationsAsync(ctx, sub, max, modules::notify::notifyread::PollOwner::kServer,
                             std::move(done));
}

std::vector<qx::EmbeddedControllerFactory> EmbeddedControllers() {
  using std::placeholders::_1, std::placeholders::_2, std::placeholders::_3, std::placeholders::_4;
  return {
      [](qx::Qx& core, const kxctx::Context&, const kxlog::Logger& logger) {
        // std::bind copies its arguments, so std::ref is needed to make the poll use this very
        // core. The core must therefore outlive the controller that holds the binding.
        return core::inserver::getfield::New(
            core, {logger.Named("GetField"),
                   std::bind(ReadNotificationsAsync, std::ref(core), _1, _2, _3, _4)});
      },
      [](qx::Qx& core, const kxctx::Context&, const kxlog::Logger& logger) {
        return core::inserver::ctxresolver::New(core, core.ExpensiveAssertions(), {logger.Named("ContextResolver")});
      },
      [](qx::Qx& core, const kxctx::Context& base, const kxlog::Logger& logger) {
        return core::inserver::forloop::New(base, core, logger.Named("ForLoop"),
                                     std::bind(ReadNotificationsAsync, std::ref(core), _1, _2, _3, _4));
      },
  };
}

}  // namespace orvane::core::coresvc
