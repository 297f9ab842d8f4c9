// The commit of one changed resource with the notification control and a
// subscription registry of N subscriptions, beside the same storage commit
// with notifications off. The registry holds by-type subscriptions of other
// types and one wildcard and one by-type subscription that match, so each
// commit queues two notifications whatever N is: the figure shows what the
// index costs as N grows.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/table_key.h"
#include "platform/modules/notify/notify_control.h"
#include "platform/modules/notify/notifyread/reader.h"
#include "platform/modules/notify/notifyread/registry.h"

namespace {

using namespace orvane;
namespace notify = orvane::modules::notify;

std::string FreshNotifyDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-notify-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

const model::ResourceType kBlob{"blob", "1"};

// The change given to the notification control. It says that it can produce notifications, hands
// out a copy of its summary and reports no field changes, so the flags set in the summary alone
// describe what happened.
struct Change {
  model::ResourceChangeSummary summary;
  bool CanProduceNotifications() const { return true; }
  model::ResourceChangeSummary CreateChangeSummary() const { return summary; }
  model::ResourceChangeSummary::FieldChangesMap FieldChanges() const { return {}; }
};

// Joins a resource filter with an event filter that asks for created resources alone, the one
// event that the changes in RunCommits carry.
model::NotificationFilter Filter(model::ResourceFilter r) {
  model::EventFilter e;
  e.ResourceCreated = true;
  return model::NewNotificationFilter(r, e, false);
}

// Gives each of n subscriptions one filter, under a single hold of the registry's lock. With n =
// 100, subscription 0 matches any resource, 1 matches kBlob, and the other 98 name the types
// other2 to other99, which no commit here touches. With n = 0 the registry stays empty and nothing
// matches.
void Fill(notify::notifyread::Registry& r, int64_t n) {
  std::lock_guard lk(r);
  for (int64_t i = 0; i < n; ++i) {
    const model::SubscriptionID sub(0x8000000000000000ULL + 1 + i);
    const model::NotificationFilterID fid(model::ResourceID(0x100000 + i));
    r.RegisterSubscription(sub, false);
    if (i == 0) {
      r.RegisterFilter(fid, Filter(model::ResourceFilter()));
    } else if (i == 1) {
      r.RegisterFilter(fid, Filter(model::ResourceFilterOf(kBlob)));
    } else {
      r.RegisterFilter(fid, Filter(model::NewResourceTypeFilter("other" + std::to_string(i), "1")));
    }
    // The subscription and its filter are both registered before they are linked. The name "f" can
    // repeat because each subscription has just one filter.
    r.AttachFilter(sub, std::string("f"), fid);
  }
}

void RunCommits(benchmark::State& state, bool notifications) {
  std::string dir = FreshNotifyDir();
  std::unique_ptr<db::rocksdrv::RocksLLDB> database = *db::rocksdrv::New(kxlog::Nop(), dir + "/db");
  auto ids = std::make_shared<std::atomic<uint64_t>>(0);
  // The lambda shares ownership of the counter, so the counter lives as long as any copy of the
  // lambda. The first ID handed out is 1.
  notify::notifyread::Registry registry(
      kxlog::Nop(), [ids](const kxctx::Context&) -> kx::Result<uint64_t> { return ++*ids; });
  // The floor fills its registry too, although its commits never consult it, so both sides run
  // with the same data in memory.
  Fill(registry, state.range(0));
  kxctx::Context ctx = kxctx::Context::Background();
  notify::notifyread::Reader reader(ctx, kxlog::Nop(), nullptr, registry);
  const db::Bytes value(100, 'v');
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    auto tx = database->NewTransaction(ctx, "bench", true);
    const model::ResourceID rid(n);
    if (auto err = tx->SetValue(db::TableKey(db::Table(0x0101), db::UInt64(n)), db::Encoded(value))) {
      state.SkipWithError(std::string(err.Text()).c_str());
      break;
    }
    if (notifications) {
      // A control is bound to one transaction, so each commit makes its own and hooks it in before
      // Commit. This set-up and the building of the change map are inside the timed loop and count
      // as part of the cost of notifications.
      auto control = std::make_shared<notify::NotifyControl>(*tx, registry, reader);
      tx->AddHook(control);
      std::map<uint64_t, std::unique_ptr<Change>> changes;
      auto c = std::make_unique<Change>();
      c->summary.ResourceID = rid;
      c->summary.ResourceType = kBlob;
      c->summary.ResourceCreated = true;
      changes[n] = std::move(c);
      if (auto err = control->GenerateNotifications(ctx, changes)) {
        state.SkipWithError(std::string(err.Text()).c_str());
        break;
      }
    }
    if (auto err = tx->Commit()) {
      state.SkipWithError(std::string(err.Text()).c_str());
      break;
    }
  }
  // Stopped while the registry it was given and the database are both still alive.
  reader.Stop();
  database->Close();
  std::filesystem::remove_all(dir);
}

void BM_Notify_Ours(benchmark::State& state) { RunCommits(state, true); }
void BM_Notify_Floor(benchmark::State& state) { RunCommits(state, false); }
// The argument is the number of subscriptions.
BENCHMARK(BM_Notify_Ours)->Arg(0)->Arg(100)->Arg(10000);
BENCHMARK(BM_Notify_Floor)->Arg(0)->Arg(100)->Arg(10000);

}  // namespace
