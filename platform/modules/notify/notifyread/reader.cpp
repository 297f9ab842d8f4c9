#include "platform/modules/notify/notifyread/reader.h"

#include <shared_mutex>

#include "qxapiproto/resource_types.pb.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxtimer/kxtimer.h"

namespace orvane::modules::notify::notifyread {

namespace {

constexpr std::string_view kReadContext = "cannot read new notifications for subscriber";

ReadResult wrapResult(ReadResult r) {
  r.err = kxerr::Wrap(r.err, kReadContext);
  return r;
}

// A poll that a newer one replaced ends as the blocking wait does: its caller
// tells the eviction from any other failure of the read by the same chain.
ReadResult evictedResult() {
  return ReadResult{{}, kxerr::Wrap(signalbroker::ErrWaiterEvicted, kReadContext)};
}

}  // namespace

// A callback-completed long poll. The reader's asyncMu_ guards every member
// but the constant ones.
struct Reader::AsyncPoll {
  kxctx::Context ctx;
  model::SubscriptionID sub;
  int max = 0;
  PollOwner owner = PollOwner::kServer;
  std::function<void(ReadResult)> done;

  bool finished = false;
  bool reading = false;
  // Set while a read runs, by what would have ended the wait had it waited.
  bool woken = false;
  bool evicted = false;
  bool closed = false;
  kxctx::StopRegistration ctx_reg;
};

kx::Result<uint64_t> QueueStarts::Take(const std::function<kx::Result<uint64_t>()>& take) {
  // Taken and counted under one lock: a read's floor sees either the number
  // in flight or a next past it.
  std::lock_guard l(mu_);
  auto id = take();
  if (!id) return id;
  in_flight_.insert(*id);
  next_ = std::max(next_, *id + 1);
  return id;
}

void QueueStarts::Settle(uint64_t id) {
  std::lock_guard l(mu_);
  if (auto it = in_flight_.find(id); it != in_flight_.end()) in_flight_.erase(it);
}

uint64_t QueueStarts::Floor() const {
  std::lock_guard l(mu_);
  return in_flight_.empty() ? next_ : std::min(next_, *in_flight_.begin());
}

uint64_t QueueStarts::Start(model::SubscriptionID sub) const {
  std::lock_guard l(mu_);
  auto it = starts_.find(sub);
  return it == starts_.end() ? 0 : it->second;
}

void QueueStarts::Advance(model::SubscriptionID sub, uint64_t floor, std::optional<uint64_t> first) {
  const uint64_t start = first ? std::min(floor, *first) : floor;
  std::lock_guard l(mu_);
  // Every start a read leaves stays below whatever can still appear, so
  // the higher of two reads' is kept.
  uint64_t& at = starts_[sub];
  at = std::max(at, start);
}

void QueueStarts::Forget(model::SubscriptionID sub) {
  std::lock_guard l(mu_);
  starts_.erase(sub);
}

Reader::Reader(const kxctx::Context& ctx, const kxlog::Logger& logger, NewTxFunc newTx,
               Registry& registry)
    : logger_(logger.Named("Reader")),
      new_tx_(std::move(newTx)),
      registry_(registry),
      signals_(std::make_unique<Broker>(ctx, 1)) {
  // The broker ends with ctx; async polls must end with it too.
  ctx_reg_ = ctx.OnDone([this] { stopAsync(); });
}

Reader::~Reader() {
  ctx_reg_.Reset();
  Stop();
  std::unique_lock lk(async_mu_);
  wakes_done_.wait(lk, [this] { return pending_wakes_ == 0; });
}

void Reader::Stop() {
  signals_->Stop();
  stopAsync();
}

void Reader::stopAsync() {
  std::vector<std::shared_ptr<AsyncPoll>> ended;
  {
    std::lock_guard lk(async_mu_);
    stopped_ = true;
    for (auto& [sub, poll] : async_waiting_) {
      if (poll->reading) {
        poll->closed = true;
      } else {
        ended.push_back(poll);
      }
    }
    async_waiting_.clear();
  }
  for (auto& poll : ended) finishAsync(poll, ReadResult{{}, ErrReaderStopped});
}

void Reader::ReportNewNotification(model::SubscriptionID sub) {
  signals_->SendSignal(sub, true, {});
  std::shared_ptr<AsyncPoll> wake;
  {
    std::lock_guard lk(async_mu_);
    auto it = async_waiting_.find(sub);
    if (it == async_waiting_.end()) return;
    auto poll = it->second;
    async_waiting_.erase(it);
    if (poll->reading) {
      poll->woken = true;
      return;
    }
    wake = std::move(poll);
    ++pending_wakes_;
  }
  // Off the committing thread: the read must not hold up the commit.
  kxtimer::Timer::Shared().After(std::chrono::nanoseconds(0), [this, wake] {
    attemptAsync(wake);
    std::lock_guard lk(async_mu_);
    if (--pending_wakes_ == 0) wakes_done_.notify_all();
  });
}

void Reader::evictAsyncLocked(model::SubscriptionID sub,
                              std::vector<std::shared_ptr<AsyncPoll>>& ended) {
  auto it = async_waiting_.find(sub);
  if (it == async_waiting_.end()) return;
  auto old = it->second;
  async_waiting_.erase(it);
  if (old->reading) {
    old->evicted = true;
  } else {
    ended.push_back(std::move(old));
  }
}

ReadResult Reader::NotificationsForSubscriber(const kxctx::Context& ctx, model::SubscriptionID sub,
                                              int max) {
  {
    std::lock_guard lk(async_mu_);
    ++server_polls_[sub];
    polls_changed_.notify_all();
  }
  struct Counted {
    Reader& r;
    model::SubscriptionID sub;
    ~Counted() {
      std::lock_guard lk(r.async_mu_);
      if (--r.server_polls_[sub] == 0) r.server_polls_.erase(sub);
    }
  } counted{*this, sub};
  for (;;) {
    // Registered before the read, so that a commit landing between the read
    // and the wait leaves its signal in the waiter.
    std::vector<std::shared_ptr<AsyncPoll>> evicted;
    std::unique_lock lk(async_mu_);
    auto waiter = signals_->RegisterWaiter(sub);
    evictAsyncLocked(sub, evicted);
    lk.unlock();
    for (auto& poll : evicted) finishAsync(poll, evictedResult());

    auto read = readNotificationsFromDB(ctx, sub, max);
    if (read.err || !read.notifications.empty()) {
      waiter.Close();
      return wrapResult(std::move(read));
    }
    logger_.Debug("NotificationsForSubscriber blocked on long-poll",
                  kxlog::String("subscriptionID", sub.String()), kxlog::Int("max_to_read", max));
    auto [value, err] = waiter.Wait(ctx);
    waiter.Close();
    if (!err) continue;
    if (kxerr::Is(err, signalbroker::ErrWaiterClosed)) err = ErrReaderStopped;
    return ReadResult{{}, kxerr::Wrap(err, kReadContext)};
  }
}

void Reader::NotificationsForSubscriberAsync(const kxctx::Context& ctx, model::SubscriptionID sub,
                                             int max, std::function<void(ReadResult)> done) {
  NotificationsForSubscriberAsync(ctx, sub, max, PollOwner::kServer, std::move(done));
}

bool Reader::serverPollLocked(model::SubscriptionID sub, const AsyncPoll* poll) const {
  if (server_polls_.contains(sub)) return true;
  auto it = async_waiting_.find(sub);
  return it != async_waiting_.end() && it->second.get() != poll &&
         it->second->owner == PollOwner::kServer;
}

bool Reader::WaitForPollForTest(model::SubscriptionID sub, std::chrono::milliseconds timeout) {
  std::unique_lock lk(async_mu_);
  return polls_changed_.wait_for(lk, timeout, [&] {
    if (server_polls_.contains(sub)) return true;
    auto it = async_waiting_.find(sub);
    return it != async_waiting_.end() && !it->second->reading;
  });
}

void Reader::NotificationsForSubscriberAsync(const kxctx::Context& ctx, model::SubscriptionID sub,
                                             int max, PollOwner owner,
                                             std::function<void(ReadResult)> done) {
  auto poll = std::make_shared<AsyncPoll>();
  poll->owner = owner;
  poll->ctx = ctx;
  poll->sub = sub;
  poll->max = max;
  poll->done = std::move(done);
  std::weak_ptr<AsyncPoll> weak = poll;
  // Runs at once, on this thread, when ctx has ended already; the first read
  // then reports the context's error.
  auto reg = ctx.OnDone([this, weak] {
    auto p = weak.lock();
    if (!p) return;
    {
      std::lock_guard lk(async_mu_);
      if (p->finished || p->reading) return;  // a read in progress checks ctx itself
      auto it = async_waiting_.find(p->sub);
      if (it == async_waiting_.end() || it->second != p)
        return;  // being woken: its read will see ctx
      async_waiting_.erase(it);
    }
    finishAsync(p, ReadResult{{}, kxerr::Wrap(p->ctx.Err(), "waiter stopped waiting for signal")});
  });
  {
    std::lock_guard lk(async_mu_);
    poll->ctx_reg = std::move(reg);
  }
  attemptAsync(poll);
}

void Reader::attemptAsync(const std::shared_ptr<AsyncPoll>& poll) {
  for (;;) {
    std::vector<std::shared_ptr<AsyncPoll>> evicted;
    bool refused = false;
    {
      std::lock_guard lk(async_mu_);
      if (poll->finished) return;
      // A client never takes the place of the server's reader, whose loop
      // would end on the eviction: the client's poll ends instead.
      refused = poll->owner == PollOwner::kClient && serverPollLocked(poll->sub, poll.get());
      if (refused) {
        auto it = async_waiting_.find(poll->sub);
        if (it != async_waiting_.end() && it->second == poll) async_waiting_.erase(it);
      } else {
        evictAsyncLocked(poll->sub, evicted);
        poll->reading = true;
        poll->woken = poll->evicted = false;
        poll->closed = stopped_;
        if (!stopped_) async_waiting_[poll->sub] = poll;
        // A blocking long poll of the same subscription ends too: registering
        // evicts it, and the registration itself is not needed. Under asyncMu_
        // so that the newer of two polls always wins.
        signals_->RegisterWaiter(poll->sub).Close();
      }
    }
    if (refused) {
      finishAsync(poll, evictedResult());
      return;
    }
    for (auto& old : evicted) finishAsync(old, evictedResult());

    auto read = readNotificationsFromDB(poll->ctx, poll->sub, poll->max);
    kxerr::Error waitErr;
    {
      std::lock_guard lk(async_mu_);
      poll->reading = false;
      if (poll->finished) return;
      if (!read.err && read.notifications.empty()) {
        if (poll->woken) continue;
        if (poll->evicted) {
          waitErr = signalbroker::ErrWaiterEvicted;
        } else if (poll->closed) {
          waitErr = ErrReaderStopped;
        } else if (poll->ctx.Done()) {
          waitErr = kxerr::Wrap(poll->ctx.Err(), "waiter stopped waiting for signal");
        } else {
          logger_.Debug("NotificationsForSubscriber blocked on long-poll",
                        kxlog::String("subscriptionID", poll->sub.String()),
                        kxlog::Int("max_to_read", poll->max));
          polls_changed_.notify_all();
          return;  // waiting: a signal, the context's end, an eviction or Stop completes it
        }
      }
      auto it = async_waiting_.find(poll->sub);
      if (it != async_waiting_.end() && it->second == poll) async_waiting_.erase(it);
    }
    if (waitErr) {
      finishAsync(poll, ReadResult{{}, kxerr::Wrap(waitErr, kReadContext)});
    } else {
      finishAsync(poll, wrapResult(std::move(read)));
    }
    return;
  }
}

void Reader::finishAsync(const std::shared_ptr<AsyncPoll>& poll, ReadResult result) {
  std::function<void(ReadResult)> done;
  kxctx::StopRegistration reg;
  {
    std::lock_guard lk(async_mu_);
    if (poll->finished) return;
    poll->finished = true;
    done = std::move(poll->done);
    reg = std::move(poll->ctx_reg);
  }
  // A stop ending the poll from inside the context's own callback is fine:
  // resetting a registration from its running callback does not wait.
  reg.Reset();
  done(std::move(result));
}

ReadResult Reader::readNotificationsFromDB(const kxctx::Context& ctx, model::SubscriptionID sub,
                                           int max) {
  std::shared_lock lk(registry_);
  logger_.Debug("reading notifications from DB", kxlog::String("subscriptionID", sub.String()),
                kxlog::Int("max_to_read", max));
  ReadResult out;
  if (!registry_.SubscriptionExists(sub)) {
    out.err = kxerr::Wrapf(ErrSubscriptionDoesNotExists, "subscription {} does not exist",
                           kxfmt::Q{sub.String()});
    return out;
  }
  // Before the read's snapshot: what commits after it is numbered at or
  // above this floor.
  const uint64_t floor = starts_.Floor();
  auto tx = new_tx_(ctx, fmt::format("NotificationsForSubscriber({})", sub.String()), false);
  if (!tx) {
    out.err = tx.error();
    return out;
  }
  auto& t = **tx;
  auto it = t.LLTx().PrefixIterator(model::NotificationKeyPrefix(sub));
  if (const uint64_t start = starts_.Start(sub); start > 0) {
    if (auto err = it->Seek(model::NotificationKey(model::NotificationID(sub, start)))) {
      out.err = err;
      it->Close();
      t.Discard();
      return out;
    }
  }
  std::optional<uint64_t> first;
  for (; it->Valid(); it->Next()) {
    if (ctx.Done()) {
      out.err = ctx.Err();
      break;
    }
    model::Notification n;
    if (auto err = it->Value([&](db::ByteView v) { return n.UnmarshalBinary(v); })) {
      out.err = err;
      break;
    }
    if (!first) first = n.ID().EventID();
    if (!registry_.SubscriptionHasFilter(sub, n.FilterName())) {
      logger_.Debug("notification was skipped due to detached filter",
                    kxlog::String("filterName", n.FilterName().String()),
                    kxlog::String("notificationID", n.ID().String()),
                    kxlog::String("eventID", n.SystemEventID().String()));
      continue;
    }
    if (auto err = attachPayload(t, n)) {
      out.err = err;
      break;
    }
    out.notifications.push_back(std::move(n));
    if (max > 0 && static_cast<int>(out.notifications.size()) >= max) break;
  }
  if (!out.err) out.err = it->Err();
  // A walk cut short still found its first live notification, if any.
  if (!out.err || first) starts_.Advance(sub, floor, first);
  it->Close();
  t.Discard();
  return out;
}

kxerr::Error Reader::attachPayload(ReadTx& tx, model::Notification& n) {
  if (!n.NeedsPayload()) return {};
  auto p = loadFilterPayload(tx, n.FilterID());
  if (!p) return p.error();
  if (*p) n.AttachPayload(**p);
  return {};
}

kx::Result<std::optional<model::FilterPayload>> Reader::loadFilterPayload(
    ReadTx& tx, model::NotificationFilterID id) {
  std::lock_guard lk(payloads_mu_);
  if (auto it = payloads_.find(id); it != payloads_.end()) return it->second;
  auto info = tx.GetResourceInfo(id.ResourceID());
  if (!info) return kx::Err(info.error());
  const db::Bytes* data = info->Data();
  if (!data) {
    return kx::Err(kxerr::Newf("resource {} has no notifiation filter settings (data)",
                               kxfmt::Q{id.String()}));
  }
  Velmorin::QX::RTypes::NotificationFilter msg;
  if (!msg.ParseFromArray(data->data(), static_cast<int>(data->size()))) {
    return kx::Err(kxerr::New("proto: cannot parse invalid wire-format data"));
  }
  std::optional<model::FilterPayload> payload;
  if (msg.has_payload() && msg.payload().values_size() > 0) {
    model::FilterPayload::Map values;
    for (const auto& [k, v] : msg.payload().values()) values[k] = db::Bytes(v.begin(), v.end());
    payload = model::FilterPayload(std::move(values));
  }
  payloads_.emplace(id, payload);
  return payload;
}

std::pair<std::optional<model::Notification>, kxerr::Error> Reader::GetNotification(
    ReadTx& tx, const model::NotificationID& id) {
  model::Notification n;
  if (auto err =
          tx.LLTx().GetValue(id.Key(), [&](db::ByteView v) { return n.UnmarshalBinary(v); })) {
    return {std::nullopt, err};
  }
  auto err = attachPayload(tx, n);
  return {std::move(n), err};
}

}  // namespace orvane::modules::notify::notifyread
