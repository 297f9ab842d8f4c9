// The checks of the options. Every group is checked and every problem is
// kept, so that one failed start tells the operator everything that is
// wrong; the few problems that make the rest meaningless are sentinels and
// win over the whole report when it is printed.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>

#include "cmd/orvane/flags/flags.h"
#include "cmd/orvane/tls/tls.h"
#include "util/kxtime/duration.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxjson/values.h"
#include "util/kxnet/kxnet.h"
#include "util/kxnet/kxurl/kxurl.h"

namespace orvane::server::flags {

namespace {

// The schemes fall into two kinds: "s3" and "gs" name the bucket in the host, "http" and "https"
// in the path. A new scheme needs its place in BucketAndPrefix, Endpoint and validate as well.
const std::vector<std::string> kS3Schemes = {"s3", "gs", "http", "https"};
// Google Cloud Storage's S3-compatible interface.
constexpr std::string_view kGCSEndpoint = "https://storage.googleapis.com";

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length test has to come first: with a shorter text the unsigned subtraction would wrap
  // around and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Accepts IPv4 and IPv6 literals and refuses host names such as "localhost". The 16 bytes hold the
// longer, IPv6 form; the parsed address itself is not used.
bool IsIPLiteral(const std::string& ip) {
  unsigned char buf[16];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// A URL without a scheme is an Amazon bucket: "results/runs" is the bucket
// "results" with the prefix "runs", not a host-less path.
kx::Result<kxnet::kxurl::URL> S3URL(const std::string& url) {
  if (!url.empty() && url.find("://") == std::string::npos)
    return kxnet::kxurl::ValidateNetworkURL("s3://" + url, kS3Schemes, false);
  return kxnet::kxurl::ValidateNetworkURL(url, kS3Schemes, false);
}

// The path of an S3-compatible URL: "" then the bucket then the prefix.
std::pair<std::string, std::string> BucketAndPrefix(const kxnet::kxurl::URL& u) {
  if (u.scheme == "s3" || u.scheme == "gs") {
    std::string p = u.path;
    if (!p.empty() && p.front() == '/') p.erase(0, 1);
    return {u.host, p};
  }
  std::string p = u.path;
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  const size_t slash = p.find('/');
  if (slash == std::string::npos) return {p, ""};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

// The duration rule of the dump options.
kxerr::Error CheckDumpDuration(const std::string& name, const std::string& text) {
  // Looks at the last character only, to give a bare number like "30" a helpful message. "500ms"
  // gets past it because it ends in "s"; the parser and the rules below decide about such texts.
  if (!EndsWith(text, "s") && !EndsWith(text, "m") && !EndsWith(text, "h")) {
    return kxerr::Newf("'{}' should have time suffix (i.e. '1s', '1m', '1h')", name);
  }
  auto d = ::orvane::kxtime::ParseDuration(text);
  if (!d) return kxerr::Wrapf(d.error(), "'{}' should be a valid duration (i.e. '1s', '1m')", name);
  // The sign is tested before the minimum so that a negative value gets its own message. Zero
  // passes here and is stopped by the one-second minimum.
  if (d->count() < 0) return kxerr::Newf("'{}' duration should be positive", name);
  if (*d < std::chrono::seconds(1)) return kxerr::Newf("'{}' duration should be at least 1 second", name);
  // The count is in nanoseconds: one and a half seconds is 1500000000, leaves 500000000 and is
  // refused, while 90 seconds leaves 0.
  if (d->count() % 1000000000 != 0) return kxerr::Newf("'{}' duration should be a multiple of a second", name);
  return {};
}

std::string AsciiLower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for bytes outside ASCII.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

// --- S3 storages ---------------------------------------------------------

bool S3StorageOptions::IsAWS() const {
  // A URL that does not parse counts as not AWS, so a false result alone does not prove another
  // service.
  auto u = S3URL(URL);
  return u && u->scheme == "s3";
}

std::string S3StorageOptions::Endpoint() const {
  auto u = S3URL(URL);
  if (!u || u->scheme == "s3") return {};
  if (u->scheme == "gs") return std::string(kGCSEndpoint);
  return u->scheme + "://" + u->host;
}

std::string S3StorageOptions::Bucket() const {
  auto u = S3URL(URL);
  return u ? BucketAndPrefix(*u).first : std::string();
}

std::string S3StorageOptions::Prefix() const {
  auto u = S3URL(URL);
  if (!u) return {};
  // The path after the bucket names a folder: keys go below it, so that
  // "pfx" and "pfx2" of one bucket never share a key.
  std::string p = BucketAndPrefix(*u).second;
  while (p.ends_with('/')) p.pop_back();
  // An empty prefix stays empty, since a lone "/" would become the start of every key. "runs//"
  // has lost its slashes in the loop and comes back as "runs/".
  return p.empty() ? p : p + "/";
}

// The rules depend on the scheme, so each kind of URL returns from its own part. optName is the
// base option name: the messages append "-region" or "-external-endpoint" to it to name the
// related options.
kxerr::Error S3StorageOptions::validate() const {
  auto u = S3URL(URL);
  if (!u) {
    return kxerr::Newf(
        "{}\n  Invalid '{}' URL. Here is how URL should look like:\n"
        "    s3://bucket-name[/keys-prefix]' (for official AWS S3)\n"
        "    http://s3-service-address/bucket-name[/keys-prefix]' (for third-party S3 over insecure HTTP)\n"
        "    https://s3-service-address/bucket-name[/keys-prefix]' (for third-party S3 over secure HTTPs)",
        u.error().Text(), optName);
  }
  if (u->scheme == "s3") {
    kxerr::Error region, endpoint;
    // The region may come from the environment instead of the option; a variable that is set but
    // empty counts as missing.
    const char* env = std::getenv("AWS_DEFAULT_REGION");
    if (Region.empty() && !(env && *env)) {
      region = kxerr::Newf(
          "\nWhen official S3 service is used as storage through a native protocol (s3:// URL),\n"
          "region is required:\n\n    {}-region\n",
          optName);
    }
    if (!ExternalEndpoint.empty()) {
      endpoint = kxerr::Newf(
          "\nWhen official S3 service is used as storage through a native protocol (s3:// URL),\n"
          "custom endpoint URL for external clients is not supported:\n\n    {}-external-endpoint\n",
          optName);
    }
    // Both problems are collected before returning, so a missing region does not hide a
    // superfluous external endpoint.
    return kxerr::Join(region, endpoint);
  }
  if (u->scheme == "gs") {
    if (ExternalEndpoint.empty()) return {};
    return kxerr::Newf(
        "when Google Cloud Storage service is used as storage (gs:// URL), custom endpoint URL for external "
        "clients is not supported ('{}-external-endpoint')",
        optName);
  }
  if (BucketAndPrefix(*u).first.empty()) {
    return kxerr::Newf(
        "the http/https S3 bucket URL format should follow this notaion:\n"
        "  {}://<S3-API-endpoint>/<bucketName>[/<keysPrefix]\nBucket name is required ({})",
        u->scheme, optName);
  }
  if (ExternalEndpoint.empty()) {
    // A localhost service works for the server but usually not for a client on another machine, so
    // the operator has to name an external endpoint explicitly. Naming the localhost address again
    // is accepted as a confirmation; checkS3Localhost then still warns.
    if (kxnet::IsLocalhostAddr(u->host)) {
      std::string suggested = u->scheme + "://" + u->host;
      if (!libID.empty()) suggested = libID + "=" + suggested;
      return kxerr::Newf(
          "Local S3 service is set as a storage ('{0}' S3 URL points to localhost).\n"
          "  Please, provide the external IP address of this S3 service in '{0}-external-endpoint' option, so "
          "Desktop App could download files from it.\n"
          "  If you're sure Desktop App could reach S3 storage on localhost address (say, you use SSH tunnels), "
          "provide address to '{0}-external-endpoint' without bucket name in the URL to confirm that's what you "
          "really want:\n"
          "    {0}-external-endpoint {1}",
          optName, kxfmt::Quote(suggested));
    }
    return {};
  }
  // The external endpoint is a plain web address for clients, so the s3 and gs schemes are not
  // accepted here.
  auto e = kxnet::kxurl::ValidateNetworkURL(ExternalEndpoint, {"http", "https"}, false);
  if (!e) return kxerr::Wrapf(e.error(), "invalid '{}-external-endpoint' URL", optName);
  return {};
}

S3StorageOptions PrimaryS3Flags::Storage() const {
  // The empty second field is the library id, which the primary storage does not have. The order
  // of the values has to follow the fields of S3StorageOptions.
  return {"--primary-storage-s3", "", URL, Region, Key, Secret, ExternalEndpoint, NoDataIntegrity};
}

kxerr::Error PrimaryFlags::validate(bool /*hasTLS*/) const {
  if (!IsS3()) {
    // Without an S3 URL the other S3 options have nothing to apply to. Any one of them being set
    // is reported rather than ignored, since the primary storage would quietly become a folder.
    if (!S3.Region.empty() || !S3.Key.empty() || !S3.Secret.empty() || !S3.ExternalEndpoint.empty() ||
        S3.NoDataIntegrity) {
      return ErrPrimaryStorageS3Required;
    }
    return {};
  }
  return S3.Storage().validate();
}

// Covers the address under which a folder storage is reached; an S3 primary storage has none and
// yields an empty list. It needs the listen options too, because scheme and port have to agree
// with them.
std::vector<kxerr::Error> validateMainStorage(const ListenFlags& listen, const PrimaryFlags& primary) {
  if (!primary.IsFS()) return {};
  const std::string& url = primary.FS.URL;
  // The list holds one scheme, the one the HTTP endpoints will speak: https with TLS, http
  // without.
  auto u = kxnet::kxurl::ValidateNetworkURL(url, {listen.HasTLS() ? "https" : "http"}, false);
  if (!u) {
    kxerr::Error err = kxerr::Wrapf(u.error(), "failed to parse primary storage URL {}", kxfmt::Quote(url));
    // The URL made from a plain-text listen address (the default one
    // included) cannot match TLS: the address is what to change.
    const bool derived = url == listen.address + ":" + std::to_string(listen.http_port);
    if (derived && listen.HasTLS() && listen.address.rfind("http://", 0) == 0) {
      err = kxerr::Newf(
          "{}; with TLS the client API and the HTTP endpoints are served over https: add "
          "'--listen-address https://{}'",
          err.Text(), listen.address.substr(7));
    }
    return {err};
  }
  const std::string host = u->Hostname();
  // For these hosts the URL leads back to this very server, so a different port would miss the
  // HTTP listener. For other hosts the port may differ, as behind a proxy. Port() is text, hence
  // the conversion; a URL without a port does not match either.
  if ((host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0") &&
      u->Port() != std::to_string(listen.http_port)) {
    return {
        kxerr::Newf("--primary-storage-fs-url should contain the same port as '--listen-http-port' "
                    "(default: {}) when "
                    "listening on localhost (was: {} and {})",
                    kxfmt::Quote("6347"), u->Port(), listen.http_port)};
  }
  return {};
}

// --- data libraries ------------------------------------------------------

std::map<std::string, S3StorageOptions> LibraryS3Flags::Storages() const {
  std::map<std::string, S3StorageOptions> out;
  // The URLs decide which libraries exist. The loops below use find and not operator[], because
  // the latter would create a storage without a URL for an id that appears only in a secondary
  // option. Such stray ids are dropped here and reported by validate.
  for (const auto& [id, url] : URL) out[id] = {"--data-library-s3", id, url};
  for (const auto& [id, v] : Region) {
    if (auto it = out.find(id); it != out.end()) it->second.Region = v;
  }
  for (const auto& [id, v] : Key) {
    if (auto it = out.find(id); it != out.end()) it->second.Key = v;
  }
  for (const auto& [id, v] : Secret) {
    if (auto it = out.find(id); it != out.end()) it->second.Secret = v;
  }
  for (const auto& [id, v] : ExternalEndpoint) {
    if (auto it = out.find(id); it != out.end()) it->second.ExternalEndpoint = v;
  }
  for (const auto& [id, v] : NoDataIntegrity) {
    if (auto it = out.find(id); it != out.end()) it->second.NoDataIntegrity = v;
  }
  return out;
}

// Builds its own set of storages instead of calling Storages(), since it has to report the options
// that Storages() passes over.
kxerr::Error LibraryS3Flags::validate() const {
  std::vector<kxerr::Error> errs;
  std::map<std::string, S3StorageOptions> sets;
  for (const auto& [id, url] : URL) {
    if (url.empty()) {
      errs.push_back(kxerr::New(
          "data library: library S3 URL must follow format <LibID>=<URL>:\n"
          "  'raw-data=s3://bucket-name[/keys-prefix]' (for official AWS S3)\n"
          "  'raw-data=http://s3-service-address/bucket-name[/keys-prefix]' (for third-party S3 over insecure "
          "HTTP)\n"
          "  'raw-data=https://s3-service-address/bucket-name[/keys-prefix (for third-party S3 over secure HTTPs)"));
      // The library stays out of the set, so any further option given for the same id is reported
      // as lacking a URL too.
      continue;
    }
    sets[id] = {"--data-library-s3", id, url};
  }
  // Applies one secondary option to its library. An empty value or an id without a URL becomes an
  // error carrying the library's id; otherwise apply stores the value in the set, where the last
  // loop checks it.
  auto process = [&](const std::string& option, const std::string& id, const std::string& value,
                     auto apply) {
    kxerr::Error err;
    if (value.empty()) {
      err = kxerr::Newf("value must follow format <LibID>=<value> ({})", kxfmt::Quote(value));
    } else if (auto it = sets.find(id); it == sets.end()) {
      err = kxerr::Newf("no S3 URL for data library was specified. {} option cannot be applied to data library "
                        "storage",
                        kxfmt::Quote(option));
    } else {
      apply(it->second);
    }
    if (err) errs.push_back(kxerr::Wrapf(err, "data library '{}'", id));
  };
  // Plain pairs, not structured bindings: the lambdas capture the value.
  for (const auto& kv : Region) {
    const std::string& v = kv.second;
    process("--data-library-s3-region", kv.first, v, [&v](S3StorageOptions& s) { s.Region = v; });
  }
  for (const auto& kv : Key) {
    const std::string& v = kv.second;
    process("--data-library-s3-key", kv.first, v, [&v](S3StorageOptions& s) { s.Key = v; });
  }
  for (const auto& kv : Secret) {
    const std::string& v = kv.second;
    process("--data-library-s3-secret", kv.first, v, [&v](S3StorageOptions& s) { s.Secret = v; });
  }
  for (const auto& kv : ExternalEndpoint) {
    const std::string& v = kv.second;
    process("--data-library-s3-external-endpoint", kv.first, v,
            [&v](S3StorageOptions& s) { s.ExternalEndpoint = v; });
  }
  for (const auto& kv : NoDataIntegrity) {
    const bool v = kv.second;
    // The flag is turned into text only to pass the empty-value test, so an explicit false is
    // accepted like true. The lambda stores the bool itself.
    process("--data-library-s3-no-data-integrity", kv.first, v ? "true" : "false",
            [v](S3StorageOptions& s) { s.NoDataIntegrity = v; });
  }
  for (const auto& [id, s] : sets) {
    if (kxerr::Error err = s.validate()) errs.push_back(kxerr::Wrapf(err, "data library '{}'", id));
  }
  return kxerr::JoinList(errs);
}

kxerr::Error LibraryFSFlags::validate() const {
  std::vector<kxerr::Error> errs;
  for (const auto& [id, dir] : Paths) {
    // The id "host" is the one library that may come without a directory.
    if (dir.empty() && id != "host") {
      errs.push_back(kxerr::New("data library: library FS path must follow format <LibID>=<DIRECTORY>"));
    }
  }
  return kxerr::JoinList(errs);
}

// Stops at the first group that fails, so the search for duplicates runs on libraries that are
// valid by themselves.
kxerr::Error LibraryFlags::validate() const {
  if (kxerr::Error err = S3.validate()) return err;
  if (kxerr::Error err = FS.validate()) return err;
  // An id names one storage, so it cannot stand for a folder and a bucket at once.
  for (const auto& [id, url] : S3.URL) {
    if (FS.Paths.contains(id)) {
      return kxerr::Newf(
          "data library '{}': library can be either FS, either S3 (duplicate option for the same data library "
          "name)",
          id);
    }
  }
  return {};
}

// --- runner --------------------------------------------------------------

kx::Result<double> ExecFlags::RAMpercentage() const {
  // Failing here is also how callers learn that the limit is a size and not a percentage;
  // checkConfigurationWarnings relies on it.
  if (!EndsWith(RAM, "%")) return kx::Err(kxerr::Newf("{} is not a percentage string", kxfmt::Quote(RAM)));
  const std::string number = RAM.substr(0, RAM.size() - 1);
  double v = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, v);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // position is compared as well: "95%" gives 95, while "9x%" stops at the "x" and is refused.
  if (ec != std::errc() || ptr != end || number.empty()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return kx::Err(kxerr::Wrapf(kxerr::Newf("strconv.ParseFloat: parsing {}: {}", kxfmt::Quote(number), why),
                                "{} is not a percentage string", kxfmt::Quote(RAM)));
  }
  return v;
}

// Gives 0 for a text that cannot be read instead of an error, because Validate is the one that
// reports it. A percentage is taken of the effective memory limit: 50% of 8000000000 bytes is
// 4000000000.
int64_t ExecFlags::RAMBytes(const kxlog::Logger& logger) const {
  if (EndsWith(RAM, "%")) {
    auto p = RAMpercentage();
    if (!p) return 0;
    return int64_t(*p / 100 * double(ctlconfig::GetEffectiveMemoryLimit(logger)));
  }
  kxjson::SizeUnit s;
  if (s.UnmarshalText(RAM)) return 0;
  return s.Int64();
}

kxerr::Error ExecFlags::Validate() const {
  std::vector<kxerr::Error> errs;
  if (CPU < 0) errs.push_back(kxerr::New("'runner-local-cpu' must be greater than 0"));
  if (EndsWith(RAM, "%")) {
    auto p = RAMpercentage();
    if (!p) {
      errs.push_back(kxerr::Wrapf(p.error(), "'runner-local-ram': {} is not a valid percentage", kxfmt::Quote(RAM)));
    } else {
      // Exactly 100% is allowed. More than that is possible only as a size in bytes, which makes
      // the operator state the amount.
      if (*p > 100) {
        errs.push_back(kxerr::Newf(
            "'runner-local-ram': you want to provide {} of total host RAM to Orvane Backend. Attempt to consume "
            "more RAM than you have will cause OOM errors.\n"
            "  If you're sure you want to set the limit above 100% of total host RAM, set it in bytes",
            RAM));
      }
      // A small band around zero stands in for a comparison of floating-point values with 0. A
      // value such as -0.005 falls into it and is below zero too, so it gets both messages.
      if (*p > -0.01 && *p < 0.01) {
        errs.push_back(kxerr::New(
            "'runner-local-ram': zero percentage value is not allowed.\n"
            "  If you want Orvane Backend to automatically detect RAM on host and use 95% of it, set parameter to "
            "0 (without percent sign)"));
      }
      if (*p < 0) {
        errs.push_back(kxerr::Newf(
            "'runner-local-ram': you want to provide {} of total host RAM to Orvane Backend. RAM amount could not "
            "have negative value",
            RAM));
      }
    }
  } else {
    kxjson::SizeUnit s;
    if (kxerr::Error err = s.UnmarshalText(RAM)) errs.push_back(kxerr::Wrap(err, "'runner-local-ram'"));
  }
  return kxerr::JoinList(errs);
}

kx::Result<SharedStorageInfo> GoogleBatchFlags::SharedStorage() const {
  auto wrap = [](kxerr::Error err) { return kx::Err(kxerr::Wrap(err, "'--google-batch-storage' URL is invalid")); };
  // Splits at the first "=", so the URL may contain more of them, but the mount path may not.
  const size_t eq = Storage.find('=');
  if (eq == std::string::npos) return wrap(kxerr::New("'--google-batch-storage' option format is PATH=URL"));
  const std::string path = Storage.substr(0, eq), url = Storage.substr(eq + 1);
  std::vector<kxerr::Error> errs;
  if (path.empty()) {
    errs.push_back(kxerr::New("'--google-batch-storage' option format is PATH=URL, 'PATH' part must not be empty"));
  }
  if (url.empty()) {
    errs.push_back(kxerr::New("'--google-batch-storage' option format is PATH=URL, 'URL' part must not be empty"));
  }
  // An empty path and an empty URL are reported together, and before the URL is parsed, which
  // would only add a less clear error.
  if (!errs.empty()) return wrap(kxerr::JoinList(errs));
  auto u = kxnet::kxurl::ValidateNetworkURL(url, {"nfs"}, false);
  if (!u) return wrap(u.error());
  return SharedStorageInfo{"nfs", u->host, u->path, path};
}

kxerr::Error GoogleBatchFlags::Validate() const {
  // The other Batch options are not looked at while Batch is off, so leftovers among them do no
  // harm.
  if (!IsEnabled()) return {};
  kxerr::Error storage;
  if (auto s = SharedStorage(); !s) storage = s.error();
  kxerr::Error provisioning;
  // The comparison is exact, so "spot" in lower case is refused.
  if (Provisioning != "SPOT" && Provisioning != "STANDARD") {
    provisioning = kxerr::Newf("'--google-batch-provisioning' value {} is not supported: must be one of: SPOT, "
                               "STANDARD",
                               kxfmt::Quote(Provisioning));
  }
  return kxerr::Join(storage, provisioning);
}

// --- listening, logging, monitoring, debugging, authentication -----------

kxerr::Error ListenFlags::validate() const {
  std::vector<kxerr::Error> errs;
  if (port > 65535)
    errs.push_back(kxerr::Newf("'--listen-port': number {} is above the maximum of 65535", port));
  // The empty scheme in the list lets a bare host through; generateCoreConfig strips a scheme that
  // is there.
  auto u = kxnet::kxurl::ValidateNetworkURL(address, {"http", "https", ""}, true);
  if (!u) {
    errs.push_back(kxerr::Wrapf(u.error(), "'--listen-address': address {} has unsupported format",
                                kxfmt::Quote(address)));
    // The checks below would need the parsed address or would only add noise to an unusable one,
    // so the list ends here, still with a port error found before.
    return kxerr::JoinList(errs);
  }
  // The gRPC and HTTP ports have options of their own and are appended to the address later; one
  // inside the address would end up doubled.
  if (!u->Port().empty()) {
    errs.push_back(
        kxerr::Newf("'--listen-address': address {}: a port cannot be specified, please remove it.",
                    kxfmt::Quote(address)));
    return kxerr::JoinList(errs);
  }
  // The two certificate sources exclude each other.
  if (!tls_files.empty() && self_signed_tls) errs.push_back(ErrTLSAndSelfSignedTLS);
  // Domains and addresses describe the certificate to be generated, so they mean nothing unless
  // self-signed TLS is on.
  if (!self_signed_tls && (!self_signed_tls_domains.empty() || !self_signed_tls_ips.empty())) {
    errs.push_back(ErrSelfSignedTLSRequired);
  }
  if (!tls_files.empty()) {
    const size_t comma = tls_files.find(',');
    if (comma == std::string::npos) {
      errs.push_back(kxerr::New(
          "'--listen-tls': value must have format '<certificate file>,<key file>' or be empty for automatic "
          "self-signed certificate generation inside '--main-root'"));
    } else {
      tls::KeyPair kp;
      configuration::TLSCertificate c;
      c.certFile = tls_files.substr(0, comma);
      c.keyFile = tls_files.substr(comma + 1);
      // Loads the pair for real and discards it: a missing file, or a key that does not belong to
      // the certificate, shows up with the other option errors and not later when the listener
      // starts.
      if (kxerr::Error err = tls::LoadX509KeyPair(c, kp)) {
        errs.push_back(kxerr::Wrap(err, "'--listen-tls' option certificate load error"));
      }
    }
  }
  return kxerr::JoinList(errs);
}

kxerr::Error LoggingFlags::validate() const {
  std::vector<kxerr::Error> errs;
  kxlog::Level l;
  // An empty level is accepted, and the text is lowered first, so "INFO" and "info" are the same.
  if (!level.empty() && !kxlog::ParseLevel(AsciiLower(level), &l)) {
    errs.push_back(
        kxerr::Wrap(kxerr::Newf("unrecognized level: {}", kxfmt::Quote(level)), "'log-level'"));
  }
  kxjson::SizeUnit size;
  // Checked even when rotation is turned off.
  if (kxerr::Error err = size.UnmarshalText(rotation_size))
    errs.push_back(kxerr::Wrap(err, "'log-rotation-size'"));
  if (rotation_backups < 0) errs.push_back(kxerr::New("'log-rotation-backups' cannot be negative"));
  const std::string& d = destination;
  // An empty destination is valid: generateLoggingConfig puts the log below the main root.
  if (d.empty()) {
  } else if (d.rfind("dir://", 0) == 0) {
    if (d.size() == 6) errs.push_back(kxerr::New("'log-dst' with 'dir://' scheme must specify a path"));
  } else if (d.rfind("stream://", 0) == 0) {
    const std::string rest = d.substr(9);
    if (!rest.empty() && rest != "stdout" && rest != "stderr") {
      errs.push_back(kxerr::New("'log-dst' with 'stream://' scheme only supports 'stdout' and 'stderr'"));
    }
  } else if (d.rfind("file://", 0) == 0) {
    if (d.size() == 7) errs.push_back(kxerr::New("'log-dst' with 'file://' scheme must specify a path"));
  } else {
    errs.push_back(kxerr::Newf(
        "'--log-dst' option is invalid: value {} has unsupported schema. Use 'dir://', 'file://', or 'stream://' "
        "prefix in value to select appropriate logging mode, i.e. '--log-dst file:///var/log/orvane.log'.",
        kxfmt::Quote(d)));
  }
  return kxerr::JoinList(errs);
}

kxerr::Error MonitoringDumpFlags::Validate() const {
  if (no_dumps) return {};
  // Both durations are checked before returning, so two bad values are reported at once. With
  // dumps off neither is looked at.
  return kxerr::Join(CheckDumpDuration("--monitoring-dump-retention", retention),
                     CheckDumpDuration("--monitoring-dump-interval", interval));
}

kxerr::Error MonitoringFlags::validate() const {
  std::vector<kxerr::Error> errs;
  if (port > 65535)
    errs.push_back(kxerr::Newf("'monitoring-port': number {} is above the maximum of 65535", port));
  if (!IsIPLiteral(ip))
    errs.push_back(
        kxerr::Newf("'monitoring-ip': address {} has unsupported format", kxfmt::Quote(ip)));
  // An empty error is pushed when the dump options are fine, so the length of the list says
  // nothing about failure; JoinList gives the verdict.
  errs.push_back(Dump.Validate());
  return kxerr::JoinList(errs);
}

kxerr::Error DebugFlags::validate() const {
  std::vector<kxerr::Error> errs;
  if (port > 65535)
    errs.push_back(kxerr::Newf("'debug-port': number {} is above the maximum of 65535", port));
  if (!IsIPLiteral(ip))
    errs.push_back(kxerr::Newf("'debug-ip': address {} has unsupported format", kxfmt::Quote(ip)));
  return kxerr::JoinList(errs);
}

kxerr::Error AuthLDAPFlags::Validate() const {
  auto u = kxnet::kxurl::ValidateNetworkURL(Server, {"ldap", "ldaps"}, true);
  if (!u) return kxerr::Wrap(u.error(), "'ldap-server' URL");
  if (u->scheme == "ldaps" && start_tls) {
    return kxerr::New(
        "'ldap-start-tls' enables StartTLS LDAP extension which is available only for insecure LDAP connections "
        "(ldap:// protocol)");
  }
  return {};
}

kxerr::Error AuthFlags::validate() const {
  std::vector<kxerr::Error> errs;
  if (HasHTpasswd()) {
    // Uses the configuration's own check for the password file, so the option and a configuration
    // file follow one rule.
    if (kxerr::Error err = ::orvane::pkg::cfg::AuthHTPasswdConfig{HTpasswd}.Validate()) {
      errs.push_back(kxerr::Wrap(err, "'auth-htpasswd' option"));
    }
  }
  if (HasLDAP()) errs.push_back(LDAP.Validate());
  return kxerr::JoinList(errs);
}

kxerr::Error AppFlags::validate() const {
  // Showing a version or the queue limits does not start the server, and with a configuration file
  // the settings come from there. In these cases nothing below is checked, which is why the
  // generator must cope with unchecked options.
  if (ShowVersion || ShowFullVersion || !ConfigFile.empty() || Special.GetQueueLimits) return {};
  // The order of the list is the order of the problems in the report. Groups without problems
  // contribute an empty error.
  std::vector<kxerr::Error> errs = {Logging.validate(),
                                    Listen.validate(),
                                    Monitoring.validate(),
                                    Debugging.validate(),
                                    Primary.validate(Listen.HasTLS()),
                                    DataLibrary.validate(),
                                    Runner.validate(),
                                    Auth.validate()};
  if (Special.only_verify_config && Special.skip_extended_self_check) {
    errs.push_back(kxerr::New("'--only-verify-config' and '--skip-extended-self-check' options cannot be used together."));
  }
  // Kept apart from Primary.validate because it compares the storage URL with the listen options,
  // which that group does not see.
  for (auto& e : validateMainStorage(Listen, Primary)) errs.push_back(std::move(e));
  return kxerr::JoinList(errs);
}

}  // namespace orvane::server::flags
