// Chains and groups of services. A chain starts its services one after the
// other and stops them in reverse order; a group initialises, runs, awaits and
// closes its members in parallel. After a successful Run each service has a
// watcher: when it fails at run time, the others are closed with a cause that
// names it; failures that match cancellation are not failures. The watcher
// is a callback where the service has WhenStopped, else a thread of its own.
//
// Thread safety: fill with Add before Run; afterwards every operation may be
// called from any thread. The destructor does not stop the services: it lets
// go of the watchers and joins every thread the chain or group owns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/service/service.h"

namespace orvane::service {

namespace detail {

// What chains and groups share: the services, the watchers, and the threads
// they own.
class Composite : public Service, public Runner, public Closer {
 public:
  ~Composite() override;
  const std::vector<ServicePtr>& Services() const { return services_; }

 protected:
  explicit Composite(std::string name);
  std::string JoinedName(const char* sep) const;
  // One watcher per service; a service that fails at run time makes its
  // watcher call CloseOthers with its index and the cause, on a thread the
  // composite owns.
  void StartWatchers();
  // WhenStopped of every member: done gets their errors in member order once
  // the last has stopped. False when a member can only be awaited.
  bool WhenAllStopped(std::function<void(std::vector<kxerr::Error>)> done) const;
  virtual void CloseOthers(size_t failed, const kxerr::Error& cause) = 0;
  // Ends Life() and joins the owned threads. Called by the most derived
  // destructor, since the watchers call CloseOthers.
  void Shutdown();
  // A thread the composite owns, named for what it does (a literal).
  void Spawn(const char* name, std::function<void()> fn);
  // Ends when the owner is destroyed; the owned threads wait on it.
  const kxctx::Context& Life() const { return life_; }

  std::string name_;
  std::vector<ServicePtr> services_;

 private:
  void Watch(size_t i, const kxerr::Error& err);

  kxctx::Context life_;
  kxctx::CancelFunc end_life_;
  // Shared with the watchers' callbacks, which may outlive the composite:
  // gone tells them it has, and Shutdown takes mu to wait for a running one.
  struct Watchers {
    std::mutex mu;
    bool gone = false;  // guarded by mu
  };
  std::shared_ptr<Watchers> watchers_ = std::make_shared<Watchers>();
  std::mutex mu_;
  std::vector<std::jthread> threads_;  // guarded by mu_
};

}  // namespace detail

class Chain : public detail::Composite {
 public:
  explicit Chain(std::string name) : Composite(std::move(name)) {}
  ~Chain() override { Shutdown(); }

  template <class... S>
  Chain& Add(S... services) {
    (services_.push_back(std::move(services)), ...);
    return *this;
  }

  // The name given, else the services' names joined by ",".
  std::string Name() const override;
  // A chain starts only through Run: these always fail.
  kxerr::Error Init(const kxctx::Context& ctx) override;
  kxerr::Error Start() override;
  // Runs the services in order. When one fails, every service is closed from
  // the last to the first (each awaited) with "<name> stopped with error
  // during startup: <err>", and its own error is returned unchanged; when a
  // service started before it had already ended with an error of its own,
  // that one comes first, as "<name> stopped with error at runtime: <its
  // error>", joined with the failed start's.
  kxerr::Error Run(const kxctx::Context& ctx) override;
  // Closes the chain on a thread of its own and returns at once.
  void Stop(kxerr::Error cause) override;
  // Waits for the services from the last to the first; their errors joined in
  // service order and prefixed with Name().
  kxerr::Error Wait(const kxctx::Context& ctx) override;
  // done gets what Wait returns, once every service has stopped.
  bool WhenStopped(std::function<void(kxerr::Error)> done) override;
  // Closes the services from the last to the first, each awaited before the
  // next; errors as for Wait.
  kxerr::Error Close(const kxctx::Context& ctx, kxerr::Error cause) override;

 private:
  void CloseOthers(size_t failed, const kxerr::Error& cause) override;
};

class Group : public detail::Composite {
 public:
  explicit Group(std::string name) : Composite(std::move(name)) {}
  ~Group() override { Shutdown(); }

  template <class... S>
  Group& Add(S... services) {
    (services_.push_back(std::move(services)), ...);
    return *this;
  }
  // A new group with this group's services followed by each other's.
  template <class... G>
  std::shared_ptr<Group> Join(std::string name, const G&... others) const {
    auto g = std::make_shared<Group>(std::move(name));
    g->services_ = services_;
    (g->services_.insert(g->services_.end(), others.Services().begin(), others.Services().end()), ...);
    return g;
  }

  // The name given, else the members' names joined by "+".
  std::string Name() const override;
  // Init of all members at once, each error prefixed with the member's name
  // (when it has one); then starts the watchers. Not prefixed with Name().
  kxerr::Error Init(const kxctx::Context& ctx) override;
  // Start of every member in order, all of them even after a failure.
  kxerr::Error Start() override;
  // Runs all members at once. When any failed, closes all of them at once
  // with the joined errors as cause and returns those errors prefixed with
  // Name().
  kxerr::Error Run(const kxctx::Context& ctx) override;
  // Stop of every member in order.
  void Stop(kxerr::Error cause) override;
  // Waits for all members at once; errors in member order prefixed with
  // Name(). Close likewise closes them all at once.
  kxerr::Error Wait(const kxctx::Context& ctx) override;
  // done gets what Wait returns, once every member has stopped.
  bool WhenStopped(std::function<void(kxerr::Error)> done) override;
  kxerr::Error Close(const kxctx::Context& ctx, kxerr::Error cause) override;

 private:
  void CloseOthers(size_t failed, const kxerr::Error& cause) override;
};

inline std::shared_ptr<Chain> NewChain(std::string name) { return std::make_shared<Chain>(std::move(name)); }
inline std::shared_ptr<Group> NewGroup(std::string name) { return std::make_shared<Group>(std::move(name)); }

}  // namespace orvane::service
