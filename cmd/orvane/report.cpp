/*
 * Turns a loaded configuration into text for the operator and carries out the few actions around
 * the server's start. The report and the queue limits are returned as strings, and
 * runServiceAction is the one place here that writes to standard output. The action after the
 * start reaches the core through a callback, and the open-file limit is read and set through two
 * functions passed in, so both can run without a core or a change to the process. No state is kept
 * between calls.
 */
#include "cmd/orvane/report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "controllers/shared/ctlconfig/compute.h"
#include "platform/core/maintenance/cancel_blocks.h"
#include "platform/db/storage.h"
#include "qxapi/qxapi/errors.h"
#include "qxapi/qxapi/retry.h"
#include "util/kxos/kxos.h"

namespace orvane::server {

namespace {

// Matched as prefixes of the lower-cased TERM, so the entries must be lower case. The array size
// must equal the number of entries: a spare slot would be an empty view, which is a prefix of
// every TERM.
constexpr std::array<std::string_view, 15> kEmojiTerminals = {
    "xterm",  "xterm-256color", "xterm-color", "screen",  "screen-256color", "tmux",    "tmux-256color",
    "alacritty", "kitty",       "wezterm",     "gnome-terminal", "konsole",  "iterm",   "mintty",
    "windows-terminal"};

// An unset variable and an empty one both read as an empty string, so callers need no null check.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A query component: unreserved bytes stay, a blank is "+", the rest %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: isalnum accepts no negative value except EOF, and c >> 4 has to
  // stay within 0 to 15 to index kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // For example, a plus sign is 0x2B: the high half 2 and the low half 11 give %2B.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct QueueCPU {
  const char* name;
  int per_core;
  int no_planning;
};
// The order of the rows does not reach the output, because the JSON object sorts its keys.
constexpr QueueCPU kQueueCPU[] = {{"ui-tasks", 100, 100}, {"light", 50, 50}, {"medium", 10, 10}, {"heavy", 4, 1}};

}  // namespace

bool isUnicodeSupported() {
  std::string term = Env("TERM");
  std::transform(term.begin(), term.end(), term.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (std::string_view t : kEmojiTerminals) {
    if (term.rfind(t, 0) == 0) return true;
  }
  // The comparison is exact: only linux with both session variables unset or empty gives false.
  // linux-16color, dumb and an unset TERM give true.
  return !(Env("TERM") == "linux" && Env("DESKTOP_SESSION").empty() && Env("XDG_SESSION_TYPE").empty());
}

std::string startupReportStorageInfoString(const datactl::cfg::StorageConfig& s) {
  if (datactl::cfg::IsFS(s.Type)) {
    return fmt::format("\t\t{}: fs:{}", s.ID, s.FS.RootPath.empty() ? std::string("/") : s.FS.RootPath);
  }
  const auto& svc = s.S3.Service;
  // An endpoint takes precedence: the region is shown only when no endpoint is configured.
  if (!svc.Endpoint.empty()) return fmt::format("\t\t{}: s3, endpoint {}, bucket {}", s.ID, svc.Endpoint, svc.BucketName);
  return fmt::format("\t\t{}: s3, region {}, bucket {}", s.ID, svc.Region, svc.BucketName);
}

std::string startupReportString(const std::string& connectionAddress, const std::string& mainRoot,
                                const std::string& externalAddress, bool isLocal, const std::string& token,
                                const cfg::Config& config, bool unicode) {
  const std::string address =
      token.empty() ? connectionAddress : fmt::format("{}?token={}", connectionAddress, QueryEscape(token));
  std::vector<std::string> l;
  // Every empty element becomes a blank line when the list is joined. The blanks between sections
  // are added even where a section is left out, so a report without them has several blank lines
  // in a row.
  l.emplace_back();
  l.push_back(std::string(unicode ? "\u2705 " : "") + "Orvane Backend started successfully.");
  l.emplace_back();
  l.push_back("\tAddress: " + address);
  l.emplace_back();
  if (!mainRoot.empty()) l.push_back("\tRoot path: " + mainRoot);
  l.emplace_back();
  if (config.logging.destinations) {
    for (const auto& d : *config.logging.destinations) {
      // Destinations of other types, such as dir, are not listed.
      if (d.type == "file") l.push_back("\tLog: " + d.file.path);
    }
  }
  l.emplace_back();
  const auto* ctl = config.controllers ? &*config.controllers : nullptr;
  if (ctl && ctl->runner) {
    const auto& r = ctl->runner->settings;
    l.push_back("\tRunner:");
    l.push_back(fmt::format("\t\tCPU: {} cores", r.local_resources.CPU));
    l.push_back("\t\tRAM: " + r.local_resources.RAM.ApproxString());
    if (r.has_batch) l.push_back("\t\tBatch system: " + r.batch_type);
  }
  l.emplace_back();
  if (ctl && ctl->data && ctl->data->Main && !ctl->data->Storages.empty()) {
    const auto& main = *ctl->data->Main;
    l.push_back("\tData libraries:");
    for (const auto& s : ctl->data->Storages) {
      // The mode lives in main.Storages and the location in Storages, joined by ID. A storage
      // without an entry there does not count as primary, so it is listed.
      auto meta = main.Storages.find(s.ID);
      const bool primary = meta != main.Storages.end() && meta->second.Mode == datactl::cfg::StorageMode::Primary;
      if (primary || s.ID == main.WorkdirManager) continue;
      l.push_back(startupReportStorageInfoString(s));
    }
  }
  l.emplace_back();
  l.emplace_back();
  const std::string globe = unicode ? "\U0001F30E " : "";
  // Both branches must keep the words "Connect from a Desktop App": WaitStartReport in
  // process_testing.h looks for them in the server's output to know that the start is complete.
  if (isLocal) {
    const bool tls = config.core && config.core->IsTLSEnabled();
    l.push_back(globe + "Connect from a Desktop App on THIS machine using the address:");
    l.emplace_back();
    l.push_back("\t" + address);
    l.emplace_back();
    l.push_back("To allow connections from other computers on your network,");
    l.push_back("find your servers network IP address and restart the backend");
    l.push_back("with the following flag:");
    l.emplace_back();
    l.push_back(fmt::format("  --listen-address '{}://{}'", tls ? "https" : "http",
                            externalAddress.empty() ? std::string("<YOUR_SERVER_IP>") : externalAddress));
  } else {
    l.push_back(globe + "Connect from a Desktop App using the address:");
    l.emplace_back();
    l.push_back("\t" + address);
  }
  // This last empty element makes the joined text end in a line feed, so the one the caller adds
  // leaves a blank line after the report.
  l.emplace_back();
  return fmt::format("{}", fmt::join(l, "\n"));
}

std::string QueueLimitsJSON(const kxlog::Logger& logger, const cfg::Config& config) {
  ctlconfig::ComputeResources res;
  if (config.controllers && config.controllers->runner)
    res = config.controllers->runner->settings.local_resources;
  // Runs after the configured values are copied in and before any is read, so a configuration
  // without a runner still goes through the defaults.
  res.LoadDefaults();
  logger.Debug("Getting queue limits...");
  nlohmann::json doc;
  for (const auto& q : kQueueCPU) {
    doc["CPU"][q.name] = {{"Cores", res.CPU},
                          {"MaxConcurrencyPerCore", q.per_core},
                          {"MaxConcurrencyNoPlanning", q.no_planning}};
  }
  for (const auto& [name, limits] : ctlconfig::GetAutomaticRAMLimits(res.RAM.Int64())) {
    doc["RAM"][name] = {{"SoftLimit", limits.SoftLimit.MarshalText()}, {"HardLimit", limits.HardLimit.MarshalText()}};
  }
  // Without an indent argument dump writes everything on one line, with no blanks between tokens.
  return doc.dump();
}

// False means that the limits were not asked for and the start goes on.
bool runServiceAction(const kxlog::Logger& logger, const flags::FlagsOnlyInfo& info, const cfg::Config& config) {
  if (!info.GetQueueLimits) return false;
  std::string text;
  try {
    text = QueueLimitsJSON(logger, config);
  } catch (const std::exception& e) {
    logger.Fatal("Failed to render queue limits to JSON", kxlog::Err(kxerr::New(e.what())));
  }
  std::cout << text << "\n" << std::flush;
  return true;
}

// The returned action holds a reference to core, which must outlive it.
CancelAction CancelRunningBlocksOf(core::coresvc::Core& core) {
  return [&core](const kxctx::Context& ctx, const kxlog::Logger& logger) {
    return core::maintenance::CancelRunningBlocks(ctx, logger, core);
  };
}

// cancel is called for the cancellation action only, so it may be empty for exit-after-start.
kxerr::Error runServiceActionAfterStart(const kxctx::Context& ctx, const kxlog::Logger& logger,
                                        const std::string& action, const CancelAction& cancel) {
  logger.Info("Running service action", kxlog::String("Action", action));
  if (action == kActionExitAfterStart) {
    logger.Info("All services started successfully. Exiting because of 'exit-after-start' service action...");
    return {};
  }
  if (action == kActionCancelRunningBlocks) {
    qxapi::TryActionOpts opts;
    opts.Retry = {10, std::chrono::milliseconds(100), 0.3};
    kxerr::Error err = qxapi::TryAction(ctx, opts, [&](const kxctx::Context& c, int attempt) {
      // The attempt number is added from the second attempt on, so an action that succeeds at once
      // logs without it.
      const kxlog::Logger l = attempt > 1 ? logger.With(kxlog::Int("attempt", attempt)) : logger;
      kxerr::Error e = cancel(c, l);
      if (!e) return e;
      // Logged for each failed attempt, and once more below when the loop gives up: a single error
      // that is not retried leaves two records with this message.
      l.Error("Failed to cancel running blocks", kxlog::Err(e));
      // The storage layer's conflict is the retry loop's commit conflict:
      // another client committed to the same projects meanwhile.
      if (kxerr::Is(e, db::ErrConflict) && !kxerr::Is(e, qxapi::ErrCommitConflict)) {
        // Mixed in rather than replaced, so the error still matches db::ErrConflict. An error that
        // already carries ErrCommitConflict is passed on unchanged.
        e = kxerr::Mixin(e, qxapi::ErrCommitConflict);
      }
      return e;
    });
    if (err) {
      logger.Error("Failed to cancel running blocks", kxlog::Err(err));
      return err;
    }
    logger.Info("All running blocks were successfully cancelled");
    return {};
  }
  // The configuration checks refuse other texts; this stays as a guard.
  logger.Error("Unknown service action", kxlog::String("Action", action));
  return kxerr::Newf("unknown service action {}", action);
}

void ensureOpenFileLimitWith(const kxlog::Logger& logger, const std::function<int(rlimit*)>& get,
                             const std::function<int(const rlimit*)>& set) {
  rlimit lim{};
  if (get(&lim) != 0) {
    logger.Warn("Failed to get open file limit (RLIMIT_NOFILE)", kxlog::Err(kxos::LastError()));
    return;
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= kOpenFileLimit) return;
  // Unlimited is a special value and not a count, so it is tested by itself and needs no raising.
  if (lim.rlim_cur == RLIM_INFINITY) return;
  // The soft limit may go up to the hard one without any privilege: as far
  // as that goes it is raised, and only a limit still short is reported.
  const rlim_t previous = lim.rlim_cur;
  // The target is the smaller of the hard limit and kOpenFileLimit: a hard limit of 20000 gives
  // 20000, while 1048576 or an unlimited one gives 500000.
  const rlim_t target = lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kOpenFileLimit ? lim.rlim_max : kOpenFileLimit;
  rlim_t current = previous;
  if (target > previous) {
    // A copy of lim keeps rlim_max as it was. Lowering the hard limit could not be undone without
    // privilege.
    rlimit next = lim;
    next.rlim_cur = target;
    // A refusal leaves current at the old value, and the check below then reports it. With 1024
    // soft, 4096 hard and a refusal, the record says 1024.
    if (set(&next) == 0) {
      current = target;
      logger.Debug("Current open file limit (RLIMIT_NOFILE) updated", kxlog::Uint64("previous", previous),
                   kxlog::Uint64("new", current));
    }
  }
  // Also reached after a partial raise: from 1024 to a hard limit of 20000, both the update and
  // this error are logged.
  if (current < kOpenFileLimit) {
    logger.Error("Open file limit is too low.", kxlog::Uint64("current", current),
                 kxlog::Uint64("minimum", kOpenFileLimit),
                 kxlog::String("suggestion", "Please increase the open file limit for the process or system-wide."),
                 kxlog::String("how to fix temporary", "You can try 'ulimit -n 500000' in your shell before running the application."),
                 kxlog::String("how to fix permanent",
                               "For a permanent solution, consult your OS documentation (e.g., /etc/security/limits.conf on Linux)."));
  }
}

void ensureOpenFileLimit(const kxlog::Logger& logger) {
  ensureOpenFileLimitWith(
      logger, [](rlimit* l) { return getrlimit(RLIMIT_NOFILE, l); },
      [](const rlimit* l) { return setrlimit(RLIMIT_NOFILE, l); });
}

}  // namespace orvane::server
