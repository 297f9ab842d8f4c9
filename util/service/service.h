// The life cycle of every long-running part of the server (gRPC and HTTP
// servers, the core, controllers, the metrics dumper): a Service is
// initialised, started, asked to stop with a cause and awaited. Services are
// composed into chains (started in order, stopped in reverse) and groups
// (started and stopped in parallel); when one fails at run time the others of
// its chain or group are stopped with a cause that names it.
//
// Thread safety: the interfaces' operations may be called from any thread;
// Stop may be called several times and on a service that never started.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/kxctx/kxctx.h"
#include "util/kxerr/kxerr.h"

namespace orvane::service {

// "empty stop cause": the cause given by a Stop without one.
extern const kxerr::Error EmptyStopCause;
// "service was stopped before start"
extern const kxerr::Error StoppedBeforeStart;
// "service already is running"
extern const kxerr::Error AlreadyRunning;

class StopWaiter {
 public:
  virtual ~StopWaiter() = default;
  // Asks the service to stop (cause may be nil) and returns at once.
  virtual void Stop(kxerr::Error cause) = 0;
  // Blocks until the service has stopped and returns its run-time error (nil
  // for a clean stop); fails when ctx ends first.
  [[nodiscard]] virtual kxerr::Error Wait(const kxctx::Context& ctx) = 0;
  // Calls done once with what Wait would return when the service has
  // stopped (at once when it has), on the thread that reports the stop, so
  // that a watcher costs no thread of its own: done must not block. False,
  // and done is never called, for a service that can only be awaited.
  virtual bool WhenStopped(std::function<void(kxerr::Error)> done) {
    (void)done;
    return false;
  }
};

class Service : public StopWaiter {
 public:
  // Prepares; ctx is the start-up context.
  [[nodiscard]] virtual kxerr::Error Init(const kxctx::Context& ctx) = 0;
  virtual std::string Name() const = 0;
  // Launches the service's own threads and returns.
  [[nodiscard]] virtual kxerr::Error Start() = 0;
};

// A service that has it is started with Run instead of Init and Start.
class Runner {
 public:
  virtual ~Runner() = default;
  [[nodiscard]] virtual kxerr::Error Run(const kxctx::Context& ctx) = 0;
};

// A service that has it is stopped with Close instead of Stop and Wait.
class Closer {
 public:
  virtual ~Closer() = default;
  [[nodiscard]] virtual kxerr::Error Close(const kxctx::Context& ctx, kxerr::Error cause) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// Run of a Runner, else Init and then Start; the first error, unchanged.
[[nodiscard]] kxerr::Error Run(const kxctx::Context& ctx, Service& s);

// Close of a Closer, else Stop(cause) and then Wait(ctx).
[[nodiscard]] kxerr::Error Close(const kxctx::Context& ctx, StopWaiter& s, kxerr::Error cause);

// Ties s to ctx: when ctx ends before s has stopped, s is closed with cause
// (on a background thread, awaited there). The binding ends when s stops.
// REQUIRES: s's Wait honours its context.
void BindToCause(const kxctx::Context& ctx, std::shared_ptr<StopWaiter> s, kxerr::Error cause);

// A service that only runs cancel when it is stopped (after every service
// placed behind it in a chain), then reports a clean stop.
ServicePtr WrapCancel(std::string name, std::function<void()> cancel);

}  // namespace orvane::service
