// The configuration copied into every engine transaction: logger, tracing,
// clock, the source of resource numbers, the registration callback of the
// event processor, the modules the server runs with and the diagnostic
// flags. The core fills one record at start and copies it per transaction.
//
// Thread safety: a Settings is a plain value; the objects it refers to
// (clock, generator, modules) are shared and safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/db/storage.h"
#include "platform/model/ids.h"
#include "platform/modules/kvstore/kvstore.h"
#include "platform/modules/controllerurls/controllerurls.h"
#include "platform/modules/reservednames/reservednames.h"
#include "util/kxctx/kxctx.h"
#include "util/kxlog/kxlog.h"
#include "util/tracing/tracing.h"

namespace orvane::model {
class TxInfo;
}
namespace orvane::modules::resourceschema {
class Registry;
}
namespace orvane::modules::controllers {
class Module;
}
namespace orvane::modules::features {
class Module;
}

namespace orvane::modules::notify {
class Module;
}

namespace orvane::core::transaction {

// The source of every timestamp the engine writes.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The system clock.
std::shared_ptr<const Clock> RealClock();

// A source of new resource numbers.
class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  virtual kx::Result<uint64_t> Next(const kxctx::Context& ctx) = 0;
};

// An in-memory counter: the first number is 1; never fails, ignores ctx.
class InternalIDGenerator final : public IDGenerator {
 public:
  kx::Result<uint64_t> Next(const kxctx::Context&) override { return n_.fetch_add(1) + 1; }

 private:
  std::atomic<uint64_t> n_{0};
};

// The counter shared by the whole process when no sequence is given.
std::shared_ptr<IDGenerator> DefaultResourceIDs();

// Called once per writable commit, right before the storage commit, with the
// transaction number, its record and its storage transaction. The record is
// the callee's: the commit has written it into tx and reads it no more.
using RegisterTxFunc = std::function<void(uint64_t txID, model::TxInfo&& info, db::LLTx& tx)>;

// The default transaction-open watchdog period; nothing applies it.
inline constexpr std::chrono::seconds DefaultAutodiscardTimeout{3600};

using ResourceMetadataFabric = modules::kvstore::Fabric<model::ResourceID>;

// Settings: build with NewSettings and the fluent setters; each setter stores
// its argument and returns the same record. A module is enabled exactly when
// its member is set.
struct Settings {
  // Default absent: a logger that drops everything. Every record of the
  // transaction goes to it, with the current stage as "txStage".
  std::optional<kxlog::Logger> logger;
  // Default none: the producer spans of the commit go to a tracer that
  // records nothing.
  std::shared_ptr<tracing::TraceTracer> tracer;
  // Default empty: the span context the transaction's own spans continue.
  tracing::SpanInfoWithCarrier span;
  // NewSettings: RealClock(); a transaction opened without one takes it too.
  // Every timestamp the transaction writes, cut to whole milliseconds.
  std::shared_ptr<const Clock> clock;
  // NewSettings: DefaultResourceIDs(). The number of every resource the
  // transaction creates. REQUIRES: set before a resource is created.
  std::shared_ptr<IDGenerator> resourceIDs;
  // NewSettings: does nothing. Hands each writable commit's record to the
  // event processor right before the storage commit. REQUIRES: set before
  // a writable commit.
  RegisterTxFunc registerTransaction;
  // Default none. Enables notifications, subscriptions and filters; without
  // it their operations fail with ErrNotificationsNotEnabled.
  std::shared_ptr<modules::notify::Module> notify;
  // NewSettings: the default registry. Resource types and field names it
  // holds are refused to callers; none refuses nothing.
  std::shared_ptr<const modules::reservednames::Registry> reservedNames;
  // Default none. Enables controller aliases and URLs; without it their
  // operations fail with ErrControllerURLsNotEnabled.
  std::shared_ptr<const modules::controllerurls::Registry> controllerURLs;
  // Default none. Enables resource schemas: every new resource of a type
  // with a schema gets its fields, and each transaction stages schema
  // changes; without it the schema operations fail with
  // ErrResourceSchemasNotEnabled.
  std::shared_ptr<modules::resourceschema::Registry> resourceSchemas;
  // Default none. Enables the controller operations; without it they fail
  // with ErrControllersNotEnabled.
  std::shared_ptr<const modules::controllers::Module> controllerFabric;
  // Default none. Enables resource API features (the route table they
  // update); without it their operations fail with
  // ErrResourceAPIFeaturesNotEnabled.
  std::shared_ptr<const modules::features::Module> apiFeatures;
  // Default none. Enables resource metadata stores; without it
  // ResourceMetadata fails with ErrResourceMetadataNotEnabled and the commit
  // clears no metadata.
  std::shared_ptr<const ResourceMetadataFabric> resourceMetadata;
  // Default 0. Carried, not acted upon.
  std::chrono::nanoseconds autodiscardTimeout{0};
  // Default false. Counts lookups, storage reads and writes and their weight
  // (statistics(), and the end of the commit report); off, every counter
  // stays at zero.
  bool collectStatistics = false;
  // Default false. Checks, at a cost of extra storage reads, invariants the
  // engine keeps anyway (index records of live resources only, no listeners
  // left on what the commit removes); a broken one stops the process.
  bool expensiveAssertions = false;
  // Default false. Logs the commit record ("Transaction commit", with its
  // report) and each new resource error at info instead of debug.
  bool extendedInfoLogs = false;
  // Default false. The commit report carries the data of the resources
  // this transaction created also when the logger writes no debug records
  // (with debug records on it always does).
  bool resourceDataDumps = false;
  // Default false. ConvertTraceToValueResourceState keeps a chain's entries
  // and their paths as JSON instead of one flat message.
  bool formattedErrors = false;

  Settings& SetLogger(kxlog::Logger l) {
    logger = std::move(l);
    return *this;
  }
  Settings& SetTracer(std::shared_ptr<tracing::TraceTracer> t) {
    tracer = std::move(t);
    return *this;
  }
  Settings& SetSpan(tracing::SpanInfoWithCarrier s) {
    span = std::move(s);
    return *this;
  }
  Settings& SetClock(std::shared_ptr<const Clock> c) {
    clock = std::move(c);
    return *this;
  }
  Settings& SetAutodiscardTimeout(std::chrono::nanoseconds d) {
    autodiscardTimeout = d;
    return *this;
  }
  Settings& SetCollectStatistics(bool on) {
    collectStatistics = on;
    return *this;
  }
  Settings& SetExpensiveAssertions(bool on) {
    expensiveAssertions = on;
    return *this;
  }
  Settings& SetExtendedInfoLogs(bool on) {
    extendedInfoLogs = on;
    return *this;
  }
  Settings& SetResourceDataDumps(bool on) {
    resourceDataDumps = on;
    return *this;
  }
  Settings& SetResourceIDs(std::shared_ptr<IDGenerator> g) {
    resourceIDs = std::move(g);
    return *this;
  }
  Settings& SetRegistrationCallback(RegisterTxFunc f) {
    registerTransaction = std::move(f);
    return *this;
  }
  Settings& EnableNotifications(std::shared_ptr<modules::notify::Module> m) {
    notify = std::move(m);
    return *this;
  }
  Settings& EnableControllerURLs(std::shared_ptr<const modules::controllerurls::Registry> r) {
    controllerURLs = std::move(r);
    return *this;
  }
  Settings& EnableResourceSchemas(std::shared_ptr<modules::resourceschema::Registry> r) {
    resourceSchemas = std::move(r);
    return *this;
  }
  Settings& EnableControllers(std::shared_ptr<const modules::controllers::Module> m) {
    controllerFabric = std::move(m);
    return *this;
  }
  Settings& EnableAPIFeatures(std::shared_ptr<const modules::features::Module> m) {
    apiFeatures = std::move(m);
    return *this;
  }
  Settings& EnableReservedNames(std::shared_ptr<const modules::reservednames::Registry> r) {
    reservedNames = std::move(r);
    return *this;
  }
  Settings& EnableResourceMetadata(std::shared_ptr<const ResourceMetadataFabric> f) {
    resourceMetadata = std::move(f);
    return *this;
  }
  Settings& EnableFormattedErrors(bool on) {
    formattedErrors = on;
    return *this;
  }
};

// No logger and tracer, the real clock, the process-wide resource counter,
// a registration that does nothing, the default reserved names, every
// module off and every flag false.
Settings NewSettings();

}  // namespace orvane::core::transaction
