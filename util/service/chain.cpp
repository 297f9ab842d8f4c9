#include "util/service/chain.h"

#include <pthread.h>

#include <optional>
#include <utility>

#include "util/kxsync/run_group.h"

namespace orvane::service {

namespace detail {

Composite::Composite(std::string name) : name_(std::move(name)) {
  auto [life, end] = kxctx::WithCancel(kxctx::Context::Background());
  life_ = std::move(life);
  end_life_ = std::move(end);
}

Composite::~Composite() { Shutdown(); }

void Composite::Shutdown() {
  {
    std::lock_guard lk(watchers_->mu);
    watchers_->gone = true;
  }
  end_life_();
  for (;;) {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    // Joined outside mu_: a thread that ends may still be spawning.
    threads.clear();
  }
}

std::string Composite::JoinedName(const char* sep) const {
  if (!name_.empty()) return name_;
  std::string out;
  for (size_t i = 0; i < services_.size(); ++i) {
    if (i) out += sep;
    out += services_[i]->Name();
  }
  return out;
}

void Composite::Spawn(const char* name, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  threads_.emplace_back([name, fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name);
    fn();
  });
}

void Composite::Watch(size_t i, const kxerr::Error& err) {
  if (!err || kxerr::Is(err, kxctx::Canceled)) return;
  Spawn("svc-close", [this, i, err] {
    CloseOthers(i, kxerr::Wrapf(err, "{} stopped with error at runtime", services_[i]->Name()));
  });
}

void Composite::StartWatchers() {
  for (size_t i = 0; i < services_.size(); ++i) {
    const bool called = services_[i]->WhenStopped([this, i, w = watchers_](kxerr::Error err) {
      std::lock_guard lk(w->mu);
      if (!w->gone) Watch(i, err);  // else the owner is going away, not the service
    });
    if (called) continue;
    Spawn("svc-watch", [this, i] {
      const kxerr::Error err = services_[i]->Wait(Life());
      if (Life().Done()) return;  // the owner is going away, not the service
      Watch(i, err);
    });
  }
}

bool Composite::WhenAllStopped(std::function<void(std::vector<kxerr::Error>)> done) const {
  struct All {
    std::mutex mu;
    std::vector<kxerr::Error> errs;  // guarded by mu
    size_t left;                     // guarded by mu
    bool given_up = false;           // guarded by mu: a member can only be awaited
    std::function<void(std::vector<kxerr::Error>)> done;
  };
  auto all = std::make_shared<All>();
  all->errs.resize(services_.size());
  // One more than the members: the registration itself, so that members
  // stopped already do not finish before every one is registered.
  all->left = services_.size() + 1;
  all->done = std::move(done);
  auto arrive = [all](std::optional<std::pair<size_t, kxerr::Error>> got) {
    std::vector<kxerr::Error> errs;
    {
      std::lock_guard lk(all->mu);
      if (got) all->errs[got->first] = std::move(got->second);
      if (--all->left > 0 || all->given_up) return;
      errs.swap(all->errs);
    }
    all->done(std::move(errs));
  };
  for (size_t i = 0; i < services_.size(); ++i) {
    if (services_[i]->WhenStopped([arrive, i](kxerr::Error err) { arrive(std::pair{i, std::move(err)}); }))
      continue;
    std::lock_guard lk(all->mu);
    all->given_up = true;
    return false;
  }
  arrive(std::nullopt);
  return true;
}

}  // namespace detail

std::string Chain::Name() const { return JoinedName(","); }

kxerr::Error Chain::Init(const kxctx::Context&) {
  return kxerr::New("service chain cannot be initialized with .Init() call. Use service.Run()");
}

kxerr::Error Chain::Start() {
  return kxerr::New("service chain cannot be started with .Start() call. Use service.Run()");
}

kxerr::Error Chain::Run(const kxctx::Context& ctx) {
  for (size_t i = 0; i < services_.size(); ++i) {
    kxerr::Error err = service::Run(ctx, *services_[i]);
    if (!err) continue;
    const kxerr::Error cause =
        kxerr::Wrapf(err, "{} stopped with error during startup", services_[i]->Name());
    // A member started earlier that has ended by itself is what this start
    // failed of (a core that stopped cancels the calls of the controllers
    // starting over it): its error comes first. What the others' closes
    // return adds nothing.
    kxerr::Error first;
    for (size_t j = services_.size(); j-- > 0;) {
      const kxerr::Error closed = service::Close(kxctx::Context::Background(), *services_[j], cause);
      if (j < i && closed && !kxerr::Is(closed, cause) && !kxerr::Is(closed, kxctx::Canceled) &&
          !kxerr::Is(closed, EmptyStopCause)) {
        first = kxerr::Wrapf(closed, "{} stopped with error at runtime", services_[j]->Name());
      }
    }
    return first ? kxerr::Join(first, err) : err;
  }
  StartWatchers();
  return {};
}

void Chain::Stop(kxerr::Error cause) {
  Spawn("svc-close", [this, cause = std::move(cause)] {
    // The result reaches the owner through Wait.
    (void)Close(Life(), cause);
  });
}

kxerr::Error Chain::Wait(const kxctx::Context& ctx) {
  std::vector<kxerr::Error> errs(services_.size());
  for (size_t i = services_.size(); i-- > 0;) errs[i] = services_[i]->Wait(ctx);
  return kxerr::Wrap(kxerr::JoinList(errs), Name());
}

bool Chain::WhenStopped(std::function<void(kxerr::Error)> done) {
  return WhenAllStopped([name = Name(), done = std::move(done)](std::vector<kxerr::Error> errs) {
    done(kxerr::Wrap(kxerr::JoinList(errs), name));
  });
}

kxerr::Error Chain::Close(const kxctx::Context& ctx, kxerr::Error cause) {
  std::vector<kxerr::Error> errs(services_.size());
  for (size_t i = services_.size(); i-- > 0;) errs[i] = service::Close(ctx, *services_[i], cause);
  return kxerr::Wrap(kxerr::JoinList(errs), Name());
}

void Chain::CloseOthers(size_t failed, const kxerr::Error& cause) {
  for (size_t i = services_.size(); i-- > 0;) {
    // The owner learns of the failure through Wait of the chain.
    if (i != failed) (void)service::Close(Life(), *services_[i], cause);
  }
}

std::string Group::Name() const { return JoinedName("+"); }

kxerr::Error Group::Init(const kxctx::Context& ctx) {
  kxsync::RunGroup rg;
  for (const auto& m : services_) {
    kxsync::RunWithCtxFn init = [m](const kxctx::Context& c) { return m->Init(c); };
    const std::string name = m->Name();
    rg.Add(name.empty() ? std::move(init) : kxsync::WithName(name, std::move(init)));
  }
  kxerr::Error err = rg.Run(ctx);
  StartWatchers();
  return err;
}

kxerr::Error Group::Start() {
  std::vector<kxerr::Error> errs;
  errs.reserve(services_.size());
  for (const auto& m : services_) errs.push_back(m->Start());
  return kxerr::Wrap(kxerr::JoinList(errs), Name());
}

kxerr::Error Group::Run(const kxctx::Context& ctx) {
  kxsync::RunGroup rg;
  for (const auto& m : services_) {
    rg.Add([m](const kxctx::Context& c) { return service::Run(c, *m); });
  }
  kxerr::Error err = rg.Run(ctx);
  if (!err) {
    StartWatchers();
    return {};
  }
  kxsync::RunGroup closing;
  for (const auto& m : services_) {
    closing.Add([m, err](const kxctx::Context& c) { return service::Close(c, *m, err); });
  }
  // The start-up failure is what the caller needs; close failures add nothing.
  (void)closing.Run(kxctx::Context::Background());
  return kxerr::Wrap(err, Name());
}

void Group::Stop(kxerr::Error cause) {
  for (const auto& m : services_) m->Stop(cause);
}

kxerr::Error Group::Wait(const kxctx::Context& ctx) {
  kxsync::RunGroup rg;
  for (const auto& m : services_) {
    rg.Add([m](const kxctx::Context& c) { return m->Wait(c); });
  }
  return kxerr::Wrap(rg.Run(ctx), Name());
}

bool Group::WhenStopped(std::function<void(kxerr::Error)> done) {
  return WhenAllStopped([name = Name(), done = std::move(done)](std::vector<kxerr::Error> errs) {
    done(kxerr::Wrap(kxerr::JoinList(errs), name));
  });
}

kxerr::Error Group::Close(const kxctx::Context& ctx, kxerr::Error cause) {
  kxsync::RunGroup rg;
  for (const auto& m : services_) {
    rg.Add([m, cause](const kxctx::Context& c) { return service::Close(c, *m, cause); });
  }
  return kxerr::Wrap(rg.Run(ctx), Name());
}

void Group::CloseOthers(size_t failed, const kxerr::Error& cause) {
  kxsync::RunGroup rg;
  for (size_t i = 0; i < services_.size(); ++i) {
    if (i == failed) continue;
    rg.Add([m = services_[i], cause](const kxctx::Context& c) { return service::Close(c, *m, cause); });
  }
  // The owner learns of the failure through Wait of the group.
  (void)rg.Run(Life());
}

}  // namespace orvane::service
