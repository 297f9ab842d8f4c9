/*
 * Fills in defaults for the core configuration section, validates it and merges one section over
 * another. Service drives the work, calling the same-named steps of its nested records and adding
 * the rules that span several of them. Patch builds a new record and leaves both inputs unchanged.
 * Merging belongs before LoadDefaults: a default filled into a patch looks like a setting and
 * would override the base. Validation collects problems and joins them instead of stopping at the
 * first.
 */
#include "platform/pkg/cfg/core.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/kxfmt/kxfmt.h"
#include "util/kxtime/duration.h"

namespace orvane::pkg::cfg {
namespace {

// A patch's optional wins when present.
template <class T>
std::optional<T> PatchOptional(const std::optional<T>& base, const std::optional<T>& patch) {
  // Presence decides, not the value: a patch holding 0 or false replaces the base.
  return patch ? patch : base;
}

// A patch can turn a switch on, and off only where the base leaves it absent.
std::optional<bool> PatchSwitch(const std::optional<bool>& base, const std::optional<bool>& patch) {
  // Base true with patch false stays true; base absent with patch false becomes false; base false
  // with patch true becomes true.
  if (patch && (!base || *patch)) return patch;
  return base;
}

// Empty means "not set", so a patch can replace a text but not clear it.
std::string PatchText(const std::string& base, const std::string& patch) { return patch.empty() ? base : patch; }

// Zero means "not set" here, unlike an optional duration, where a present 0 wins.
std::chrono::nanoseconds PatchDuration(std::chrono::nanoseconds base, std::chrono::nanoseconds patch) {
  return patch.count() != 0 ? patch : base;
}

// Splits "host:port" or "[host]:port" into its parts, with the texts of the
// address parser that the listen keys are documented against.
kxerr::Error SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  // IsMissingPort recognises this error by its ending, so the wording has to change in both places
  // together.
  auto missingPort = [&] { return kxerr::Newf("address {}: missing port in address", addr); };
  if (!addr.empty() && addr[0] == '[') {
    // For "[::1]:80" the bracket is found at 4, which gives host "::1" and port "80".
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return kxerr::Newf("address {}: missing ']' in address", addr);
    // The size test comes first so that "[::1]" is reported as lacking a port without indexing
    // past its end.
    if (end + 1 == addr.size() || addr[end + 1] != ':') return missingPort();
    *host = std::string(addr.substr(1, end - 1));
    *port = std::string(addr.substr(end + 2));
    return {};
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  // An IPv6 address without brackets ends up here: in "::1" the last colon is at 1 and another
  // stands before it. Host and port are written only on success.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    return kxerr::Newf("address {}: too many colons in address", addr);
  }
  *host = std::string(addr.substr(0, colon));
  *port = std::string(addr.substr(colon + 1));
  // Success does not mean both parts have text: "host:" gives an empty port and ":80" an empty
  // host.
  return {};
}

// True for "localhost" and "[::1]", to which a port can be appended. False for "localhost:", which
// has its colon, and for "::1", which fails with too many colons.
bool IsMissingPort(std::string_view addr) {
  std::string host, port;
  const kxerr::Error err = SplitHostPort(addr, &host, &port);
  return err && err.Text().ends_with("missing port in address");
}

}  // namespace

// A quarter of physical memory: 2097152 pages of 4096 bytes are 8 GiB and give 2 GiB. When sysconf
// cannot tell, the result is 4 GiB. The cast comes before the multiplication so that it is done in
// 64 bits.
int64_t DefaultOpenTxStagedLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return int64_t{4} << 30;
  return static_cast<int64_t>(pages) * pageSize / 4;
}

void Logging::LoadDefaults() {
  // Only an absent switch is set; an explicit false stays.
  if (!extended_info) extended_info = true;
}

Logging Logging::Patch(const Logging& patch) const {
  Logging out;
  // A plain level has no absent state, so the patch's value is taken unconditionally.
  out.default_level = patch.default_level;
  out.api_level = PatchOptional(api_level, patch.api_level);
  out.db_level = PatchOptional(db_level, patch.db_level);
  out.extended_info = PatchSwitch(extended_info, patch.extended_info);
  out.dump_resource_data = PatchSwitch(dump_resource_data, patch.dump_resource_data);
  return out;
}

void TLSConfig::LoadDefaults() {
  // An absent switch follows the settings: on when there are any, off when there are none. An
  // explicit false is kept even with certificates configured.
  if (!tls_enabled) tls_enabled = !tls.IsEmpty();
}

kxerr::Error TLSConfig::Validate() const {
  // An absent switch counts as off, so before LoadDefaults a section without the key passes
  // unchecked.
  if (!tls_enabled.value_or(false)) return {};
  return kxerr::Wrap(tls.Validate(), "config");
}

TLSConfig TLSConfig::Patch(const TLSConfig& patch) const {
  TLSConfig out;
  out.tls_enabled = PatchOptional(tls_enabled, patch.tls_enabled);
  out.tls = tls.Patch(patch.tls);
  return out;
}

// Leaves stop_timeout at 0, because Service::LoadDefaults derives it from the service's own
// timeout.
void GRPCServer::LoadDefaults() {
  if (listen.empty()) {
    listen = std::string(kDefaultGRPCListen);
  } else if (IsMissingPort(listen)) {
    // "localhost" gains the default port. Any other malformed address is left as written for
    // Validate to report.
    listen += ":" + std::string(kDefaultGRPCPort);
  }
  if (compression.empty()) compression = std::string(kDefaultGRPCCompression);
  if (max_idle_time.count() == 0) max_idle_time = kDefaultGRPCMaxIdleTime;
}

kxerr::Error GRPCServer::Validate() const {
  // An unused section is valid, so its required address is asked for only once something is set.
  if (IsEmpty()) return {};
  kxerr::Error listenErr;
  if (listen.empty()) {
    listenErr = kxerr::New("listen: address is required");
  } else {
    listenErr = kxerr::Wrap(configuration::ValidateAddr(listen), "listen");
  }
  kxerr::Error compressionErr;
  const auto& known = AvailableConnectionCompressionValues;
  // An empty algorithm passes, as the message promises.
  if (!compression.empty() && std::find(known.begin(), known.end(), compression) == known.end()) {
    compressionErr =
        kxerr::Newf("'listen-compression': algorithm {} isn't supported. Possible values: {} or be empty",
                    kxfmt::Quote(compression), fmt::join(known, ", "));
  }
  kxerr::Error queuesErr;
  if (completion_queues < 0)
    queuesErr = kxerr::Newf("completionQueues: {} is negative", completion_queues);
  kxerr::Error idleErr;
  if (max_idle_time.count() < 0)
    idleErr = kxerr::Newf("maxIdleTime: {} is negative", kxtime::FormatDuration(max_idle_time));
  // An error left default-constructed above means no problem; the argument order is the order of
  // the report.
  return kxerr::Join(listenErr, compressionErr, queuesErr, idleErr);
}

GRPCServer GRPCServer::Patch(const GRPCServer& patch) const {
  GRPCServer out;
  out.listen = PatchText(listen, patch.listen);
  out.compression = PatchText(compression, patch.compression);
  // A plain bool cannot tell false from unset, so a patch can only turn reflection on.
  out.enable_reflection = enable_reflection || patch.enable_reflection;
  out.stop_timeout = PatchDuration(stop_timeout, patch.stop_timeout);
  // 0 counts as unset; a negative count from the patch is carried over and rejected by Validate.
  out.completion_queues = patch.completion_queues != 0 ? patch.completion_queues : completion_queues;
  out.max_idle_time = PatchDuration(max_idle_time, patch.max_idle_time);
  return out;
}

kxerr::Error HTTPServer::Validate() const {
  if (IsEmpty()) return {};
  if (listen.empty()) return kxerr::New("listen: address is required");
  std::string host, port;
  std::vector<kxerr::Error> problems;
  if (kxerr::Error err = SplitHostPort(listen, &host, &port)) {
    // A failed split leaves host and port empty, so the checks below add their own messages:
    // "localhost" is reported with four problems.
    problems.push_back(kxerr::Wrap(err, "invalid listen address format, expected host:port"));
  }
  if (host.empty()) problems.push_back(kxerr::New("listen address host cannot be empty"));
  if (port.empty()) problems.push_back(kxerr::New("listen address port cannot be empty"));
  int number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end test rejects trailing text: "80x" parses as 80 but stops at the "x". An empty port
  // fails through ec.
  if (ec != std::errc() || end != port.data() + port.size()) {
    problems.push_back(kxerr::New("listen address port must be a valid number"));
  }
  return kxerr::JoinList(problems);
}

HTTPServer HTTPServer::Patch(const HTTPServer& patch) const {
  HTTPServer out;
  out.listen = PatchText(listen, patch.listen);
  out.stop_timeout = PatchDuration(stop_timeout, patch.stop_timeout);
  return out;
}

DB DB::Patch(const DB& patch) const {
  DB out;
  out.path = PatchText(path, patch.path);
  out.logkeys = logkeys || patch.logkeys;
  return out;
}

// Meant for a section before its defaults: LoadDefaults sets extended_info, after which this is
// always false. An info level and an authEnabled of false both count as not set.
bool Service::IsEmpty() const {
  const bool loggingSet = logging.default_level != kxlog::Level::kInfo || logging.api_level || logging.db_level ||
                          logging.extended_info || logging.dump_resource_data;
  return grpc.listen.empty() && grpc.stop_timeout.count() == 0 && !loggingSet && db.path.empty() && !db.logkeys &&
         !transaction_statistics && !expensive_assertions && !cache_cleanup_interval && stop_timeout.count() == 0 &&
         !auth_enabled.value_or(false) && auth.empty();
}

void Service::LoadDefaults() {
  logging.LoadDefaults();
  grpc.LoadDefaults();
  if (stop_timeout.count() == 0) stop_timeout = kDefaultCoreStopTimeout;
  // Comes after the service's own timeout is settled, so that gRPC inherits either the configured
  // value or the default.
  if (grpc.stop_timeout.count() == 0) grpc.stop_timeout = stop_timeout;
  // The auth list's own rules set an absent authEnabled from the list, and
  // fill the entries only when it is on.
  LoadAuthDefaults(auth_enabled, auth);
  if (!cache_cleanup_interval) cache_cleanup_interval = kDefaultCacheCleanupInterval;
  if (!log_sync_interval) log_sync_interval = kDefaultLogSyncInterval;
  if (!tls_config.tls_enabled) tls_config.LoadDefaults();
  // Tests presence and not the value, so an explicit 0, meaning no limit, survives for both
  // limits.
  if (!tx_staged_limit) tx_staged_limit = kxjson::SizeUnit(kDefaultTxStagedLimit);
  if (!open_tx_staged_limit) open_tx_staged_limit = kxjson::SizeUnit(DefaultOpenTxStagedLimit());
}

kxerr::Error Service::Validate() const {
  auto notNegative = [](const std::optional<kxjson::SizeUnit>& limit, std::string_view key) {
    // Absent and 0 both pass; the absent case covers a section validated without defaults.
    if (!limit || limit->Int64() >= 0) return kxerr::Error();
    return kxerr::Newf("'{}': a limit cannot be negative, 0 means no limit", key);
  };
  // Auth problems come first in the joined text, and the prefixes name the key each other problem
  // belongs to.
  return kxerr::Join(ValidateAuth(IsAuthEnabled(), auth),
                     IsTLSEnabled() ? kxerr::Wrap(tls_config.Validate(), "'tls'") : kxerr::Error(),
                     kxerr::Wrap(http.Validate(), "'http'"), kxerr::Wrap(grpc.Validate(), "'grpc'"),
                     notNegative(tx_staged_limit, "txStagedLimit"),
                     log_sync_interval && log_sync_interval->count() < 0
                         ? kxerr::New("'logSyncInterval': an interval cannot be negative, 0 syncs every commit")
                         : kxerr::Error(),
                     notNegative(open_tx_staged_limit, "openTxStagedLimit"));
}

Service Service::Patch(const Service& patch) const {
  Service out;
  out.tls_config = tls_config.Patch(patch.tls_config);
  out.logging = logging.Patch(patch.logging);
  out.grpc = grpc.Patch(patch.grpc);
  out.http = http.Patch(patch.http);
  out.db = db.Patch(patch.db);
  // Unlike the logging switches, a patch's false wins here, so a patch can turn authentication
  // off.
  out.auth_enabled = PatchOptional(auth_enabled, patch.auth_enabled);
  out.cache_cleanup_interval = PatchOptional(cache_cleanup_interval, patch.cache_cleanup_interval);
  out.log_sync_interval = PatchOptional(log_sync_interval, patch.log_sync_interval);
  // The list is replaced as a whole, never merged by entry: two entries in the base and one in the
  // patch leave one. An empty list in the patch keeps the base's.
  out.auth = patch.auth.empty() ? auth : patch.auth;
  out.stop_timeout = PatchDuration(stop_timeout, patch.stop_timeout);
  out.transaction_statistics = transaction_statistics || patch.transaction_statistics;
  out.expensive_assertions = expensive_assertions || patch.expensive_assertions;
  out.tx_staged_limit = PatchOptional(tx_staged_limit, patch.tx_staged_limit);
  out.open_tx_staged_limit = PatchOptional(open_tx_staged_limit, patch.open_tx_staged_limit);
  return out;
}

// Either pointer may be null: with one section given the result is a copy of it, and with none it
// is absent, which differs from an empty Service.
std::optional<Service> Patch(const Service* base, const Service* patch) {
  if (!base && !patch) return std::nullopt;
  if (!base) return *patch;
  if (!patch) return *base;
  return base->Patch(*patch);
}

}  // namespace orvane::pkg::cfg
