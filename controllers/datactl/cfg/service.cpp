/*
 * Fills in defaults for the data controllers' settings, checks them and renders them for logs.
 * Defaults and checks run top down: Service calls the same step on its storages, transfers, main
 * and importer settings, and these pass it on to what they hold. LoadDefaults is meant to run
 * before Validate, because several checks refuse values that the defaults would have filled.
 * Validation gathers errors in a list and joins them, so one pass reports several problems. The
 * checks push each nested result without testing it, relying on the join to skip empty errors.
 */
#include "controllers/datactl/cfg/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "util/kxfmt/kxfmt.h"

namespace orvane::datactl::cfg {
namespace {

// Returns a view into the caller's text, so it lives no longer than that text; input made up only
// of blanks gives an empty view.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Of the rules that count as the built-in one of base, the last; null when none.
URLRule* builtinRule(std::vector<URLRule>& rules, std::string_view base) {
  URLRule* found = nullptr;
  std::string_view bare = base.substr(0, base.size() - 1);
  for (auto& r : rules) {
    if (r.Prefix.starts_with(base) || r.Prefix == bare) found = &r;
  }
  return found;
}

}  // namespace

bool EndsInsideAuthority(std::string_view prefix) {
  const size_t sep = prefix.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view authority = prefix.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#") != std::string_view::npos) return false;
  if (authority.back() == ':' || authority.back() == '@' || authority.back() == '[') return true;
  auto u = kxnet::kxurl::Parse(prefix);
  return !u || u->host.empty();
}

void Common::LoadDefaults() {
  if (!Timeouts) Timeouts.emplace();
  Timeouts->LoadDefaults();
  if (!Retry) Retry.emplace();
  Retry->LoadDefaults();
  // Zero stands for "not set" here and for the cleanup delay, so an explicit 0 also becomes the
  // default. CopyBufferSize and MaxSpeedBytes keep their 0, which has a meaning of its own.
  if (MaxConcurrency == 0) MaxConcurrency = 10;
  if (CleanupDelay.count() == 0) CleanupDelay = std::chrono::minutes(5);
}

kxerr::Error Common::Validate() const {
  if (CopyBufferSize < 0)
    return kxerr::Newf("'copyBufferSize' must not be negative, got {}", CopyBufferSize);
  return {};
}

kxerr::Error URLRule::Validate() const {
  std::vector<kxerr::Error> errs;
  if (trimBlanks(Prefix).empty()) {
    errs.push_back(
        kxerr::New("empty prefix is not allowed. If you deliberately want to allow any external "
                   "URL, use 'http' or 'https' as "
                   "prefix"));
  }
  if (EndsInsideAuthority(Prefix)) {
    errs.push_back(kxerr::Newf(
        "prefix {} ends inside the authority of a URL and admits nothing: allow rules are matched on whole "
        "authorities (scheme, host and port)",
        kxfmt::Quote(Prefix)));
  }
  if (!rewrite.empty() && Prefix.ends_with('/') != rewrite.ends_with('/')) {
    errs.push_back(
        kxerr::New("'prefix' and 'rewrite' have different endings (one ends with '/' while other "
                   "does not). This configurarion "
                   "will lead to URL corruption because of rewrite"));
  }
  return kxerr::JoinList(errs);
}

void ProxyAuthSettings::LoadDefaults() {
  if (Header.empty()) Header = "Proxy-Authorization";
}

kxerr::Error ProxyAuthSettings::Validate() const {
  std::vector<kxerr::Error> errs;
  if (Header.empty()) errs.push_back(kxerr::New("'header' is required when proxy auth is enabled"));
  if (credentials.empty())
    errs.push_back(kxerr::New("'credentials' is required when proxy auth is enabled"));
  return kxerr::JoinList(errs);
}

std::string Common::String() const {
  return fmt::format(
      "{{OrvaneAddr: {:?}, Timeouts: {{init: {}ns, stop: {}ns, request: {}ns}}, Retry: {{limit: {}, delay: {}ns, "
      "jitter: {}}}, MaxConcurrency: {}, CopyBufferSize: {}, MaxSpeedBytes: {}, CleanupDelay: {}ns}}",
      OrvaneAddr, Timeouts ? Timeouts->Init.count() : 0, Timeouts ? Timeouts->Stop.count() : 0,
      Timeouts ? Timeouts->Request.count() : 0, Retry ? Retry->Limit : 0, Retry ? Retry->Delay.count() : 0,
      Retry ? Retry->Jitter : 0, MaxConcurrency, CopyBufferSize, MaxSpeedBytes, CleanupDelay.count());
}

std::string ProxyAuthSettings::String() const {
  return fmt::format("{{header: {}, credentials: {}}}", kxfmt::Quote(Header),
                     kxfmt::Quote(credentials.empty() ? "" : "***"));
}

void ProxySettings::LoadDefaults() {
  if (Auth) Auth->LoadDefaults();
}

kxerr::Error ProxySettings::Validate() const {
  std::vector<kxerr::Error> errs;
  if (URL.empty()) {
    errs.push_back(
        kxerr::New("'url' is empty in 'proxy' settings.\nEither specify URL, or remove 'proxy' key "
                   "from configuration to disable "
                   "proxy"));
  } else if (auto u = kxnet::kxurl::ValidateNetworkURL(URL, {"https", "http", ""}, true); !u) {
    errs.push_back(u.error());
  }
  if (Auth) errs.push_back(Auth->Validate());
  return kxerr::JoinList(errs);
}

kxnet::kxurl::URL ProxySettings::ParsedURL() const {
  return kxerr::MustV(kxnet::kxurl::ValidateNetworkURL(URL, {"https", "http", ""}, false));
}

void ImporterConfig::LoadDefaults() {
  if (!builtinRule(AllowRules, kSoftwareRegistryURL))
    AllowRules.push_back({std::string(kSoftwareRegistryURL), ""});
  if (!builtinRule(AllowRules, kBlockRegistryURL))
    AllowRules.push_back({std::string(kBlockRegistryURL), ""});
  if (UseGA) {
    // The rules are looked up again because the appends above may have moved the vector's
    // elements. Both lookups must find a rule, since a missing one has just been added. If several
    // rules count as the built-in one, only the last gets the mirror.
    builtinRule(AllowRules, kSoftwareRegistryURL)->rewrite = std::string(kSoftwareRegistryGAURL);
    builtinRule(AllowRules, kBlockRegistryURL)->rewrite = std::string(kBlockRegistryGAURL);
  }
  if (Proxy) Proxy->LoadDefaults();
}

kxerr::Error ImporterConfig::Validate() const {
  std::vector<kxerr::Error> errs;
  for (size_t i = 0; i < AllowRules.size(); ++i) {
    errs.push_back(kxerr::Wrapf(AllowRules[i].Validate(), "allow rule {}", i));
  }
  if (Proxy) errs.push_back(Proxy->Validate());
  return kxerr::JoinList(errs);
}

void TransferConfig::LoadDefaults() {
  Src.LoadDefaults();
  dst.LoadDefaults();
}

kxerr::Error TransferConfig::Validate() const {
  std::vector<kxerr::Error> errs;
  if (Src.ID == dst.ID)
    errs.push_back(kxerr::New("transfer cannot copy data from itself (src and dst IDs are equal)"));
  errs.push_back(kxerr::Wrap(Src.Validate(), "error in 'src' field of transfer config"));
  errs.push_back(kxerr::Wrap(dst.Validate(), "error in 'dst' field of transfer config"));
  return kxerr::JoinList(errs);
}

// Example: primary P, active A and B, passive S give P->A, A->P, S->A, P->B, B->P, S->B. Active
// storages are not linked to each other directly. The results hold copies of the storage settings.
std::vector<TransferConfig> DefaultTransfers(const Service& s) {
  std::vector<TransferConfig> out;
  if (!s.Main || s.Storages.empty()) return out;
  const StorageConfig* primary = nullptr;
  std::vector<const StorageConfig*> active, passive;
  for (const auto& st : s.Storages) {
    auto it = s.Main->Storages.find(st.ID);
    // One storage that main does not list cancels the whole derivation, not just its own
    // transfers; Service::Validate then reports that storage.
    if (it == s.Main->Storages.end()) return {};
    switch (it->second.Mode) {
      case StorageMode::Primary:
        primary = &st;
        break;
      case StorageMode::Active:
        active.push_back(&st);
        break;
      case StorageMode::Passive:
        passive.push_back(&st);
        break;
      default:
        break;
    }
  }
  if (!primary) return out;
  for (const auto* a : active) {
    out.push_back({*primary, *a});
    out.push_back({*a, *primary});
    for (const auto* p : passive) out.push_back({*p, *a});
  }
  return out;
}

void Service::LoadDefaults() {
  if (!LoadDefaultTransfers) LoadDefaultTransfers = true;
  for (auto& st : Storages) st.LoadDefaults();
  // An explicitly empty list is present, so it stays empty.
  if (!Transfers && *LoadDefaultTransfers) Transfers = DefaultTransfers(*this);
  if (Transfers) {
    for (auto& t : *Transfers) t.LoadDefaults();
  }
  if (Main) {
    // Main receives only the ID pairs, and only if it has none of its own; this must follow the
    // derivation above to include derived transfers.
    if (Main->Transfers.empty() && Transfers) {
      for (const auto& t : *Transfers) Main->Transfers.push_back({t.Src.ID, t.dst.ID});
    }
    if (Main->WorkdirManager.empty()) {
      std::vector<StorageID> fs_active;
      for (const auto& st : Storages) {
        auto it = Main->Storages.find(st.ID);
        if (IsFS(st.Type) && it != Main->Storages.end() && IsActive(it->second.Mode))
          fs_active.push_back(st.ID);
      }
      // With none or several candidates the choice would be ambiguous, so the field stays empty.
      if (fs_active.size() == 1) Main->WorkdirManager = fs_active.front();
    }
    Main->LoadDefaults();
  }
  if (Importer) Importer->LoadDefaults();
}

kxerr::Error Service::Validate() const {
  if (IsEmpty()) return kxerr::New("'data' controller configuration is empty");
  std::vector<kxerr::Error> errs;
  errs.push_back(common.Validate());
  if (Main) errs.push_back(Main->Validate());
  if (Importer) errs.push_back(Importer->Validate());
  // LoadDefaults copies the pairs of a non-empty Transfers into an empty list here, so such a
  // section does not reach this error.
  if (Main && Main->Transfers.empty()) {
    errs.push_back(
        kxerr::New("when 'data.main' module of the controller is started in separate mode (in its "
                   "own processes), the list of "
                   "available direct transfers ('data.main.transfers' option) is required"));
  }
  for (size_t i = 0; i < Storages.size(); ++i) {
    const auto& st = Storages[i];
    errs.push_back(kxerr::Wrapf(st.Validate(), "{} storage error", i));
    // Comparing only with earlier storages and stopping at the first match gives one error per
    // repeat: if 0, 1 and 2 share an ID, both 1 and 2 are reported against 0.
    for (size_t k = 0; k < i; ++k) {
      if (Storages[k].ID == st.ID) {
        errs.push_back(kxerr::Newf("{} storage error: storage ID {} is already used by storage {}",
                                   i, kxfmt::Quote(st.ID), k));
        break;
      }
    }
    if (Main && !Main->HasStorage(st.ID)) {
      errs.push_back(
          kxerr::Newf("{} storage error: storage ID {} is not listed in 'data.main' configuration",
                      i, kxfmt::Quote(st.ID)));
    }
  }
  if (Transfers) {
    const auto& ts = *Transfers;
    for (size_t j = 0; j < ts.size(); ++j) {
      errs.push_back(kxerr::Wrapf(ts[j].Validate(), "{} transfer error", j));
      for (size_t k = 0; k < j; ++k) {
        // The pair is ordered, so A->B and B->A may coexist, as the derived transfers require.
        if (ts[k].Src.ID == ts[j].Src.ID && ts[k].dst.ID == ts[j].dst.ID) {
          errs.push_back(
              kxerr::Newf("{} transfer error: {}->{} transfers are already managed by {}", j,
                          ts[j].Src.ID, ts[j].dst.ID, k));
          break;
        }
      }
    }
  }
  return kxerr::JoinList(errs);
}

// Prints a selection: common settings, transfers and allow rules are left out, and the storage
// type decides which backend details appear.
std::string Service::String() const {
  std::string out = "{storages: [";
  for (const auto& st : Storages) {
    out += fmt::format("{{id: {}, type: {}", kxfmt::Quote(st.ID), cfg::String(st.Type));
    if (IsS3(st.Type)) out += ", s3: " + st.S3.Service.String();
    if (IsFS(st.Type)) out += ", rootPath: " + kxfmt::Quote(st.FS.RootPath);
    out += "}";
  }
  out += "]";
  if (Importer && Importer->Proxy && Importer->Proxy->Auth) {
    out += ", importer.proxy.auth: " + Importer->Proxy->Auth->String();
  }
  if (Main) out += ", main: " + Main->MarshalJSON();
  return out + "}";
}

}  // namespace orvane::datactl::cfg
