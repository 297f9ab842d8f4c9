/*
 * Fills in defaults, checks and overlays the shared controller settings. Zero or empty stands for
 * "not set" in most fields, and both the defaults and the overlays rest on that. Overlays
 * therefore belong before LoadDefaults: a patch whose Stop was already defaulted to 30 s would
 * override a base of 10 s. Validation changes nothing and gathers the problems of a record into
 * one error.
 */
#include "controllers/shared/ctlconfig/common.h"

#include <vector>

namespace orvane::ctlconfig {
namespace {

// A patch value equal to T{} counts as unset, so an overlay cannot put a field back to zero or
// empty: Limit 5 patched with 0 stays 5.
template <class T>
void patchIfSet(T& out, const T& patch) {
  if (patch != T{}) out = patch;
}

// The overlay rule of every record: an absent side gives the other.
template <class R, class F>
std::optional<R> overlay(const std::optional<R>& base, const std::optional<R>& patch, F&& merge) {
  // With both sides absent this returns the absent patch, so merge only ever sees two present
  // records.
  if (!base) return patch;
  if (!patch) return base;
  R out = *base;
  merge(out, *patch);
  return out;
}

}  // namespace

void TimeoutSettings::LoadDefaults() {
  // Only an exact zero is replaced; a negative duration stays as it is.
  if (Init.count() == 0) Init = std::chrono::seconds(60);
  if (Stop.count() == 0) Stop = std::chrono::seconds(30);
  if (Request.count() == 0) Request = std::chrono::seconds(5);
}

void RetrySettings::LoadDefaults() {
  if (Limit == 0) Limit = 10;
  if (Delay.count() == 0) Delay = std::chrono::milliseconds(100);
  if (Jitter == 0) Jitter = 0.1;
}

void Common::LoadDefaults() {
  if (Timeouts) Timeouts->LoadDefaults();
  if (Retry) Retry->LoadDefaults();
}

kxerr::Error GRPCClient::Validate() const {
  if (IsEmpty()) return {};
  std::vector<kxerr::Error> errs;
  if (!OrvaneAddr.empty()) errs.push_back(kxerr::Wrap(configuration::ValidateAddr(OrvaneAddr), "'orvaneAddr'"));
  errs.push_back(kxerr::Wrap(TLS.Validate(), "'tls'"));
  return kxerr::JoinList(errs);
}

// A written TLSEnabled of false counts as nothing set, so on its own it configures no server.
bool GRPCServer::IsEmpty() const {
  return Listen.empty() && !TLSEnabled.value_or(false) && TLS.IsEmpty() && PublicAddr.empty() &&
         StopTimeout.count() == 0;
}

void GRPCServer::LoadDefaults() {
  // Has to come before Listen is filled, since a default address would make an empty record look
  // configured.
  if (IsEmpty()) return;
  if (Listen.empty()) Listen = std::string(kDefaultControllerGRPCListen);
  if (!TLSEnabled) TLSEnabled = !TLS.IsEmpty();
}

kxerr::Error GRPCServer::Validate() const {
  if (IsEmpty()) return {};
  std::vector<kxerr::Error> errs;
  // Reached when a record with, say, only PublicAddr set is checked before LoadDefaults has run.
  if (Listen.empty()) {
    errs.push_back(kxerr::New("'listen': address is required"));
  } else {
    errs.push_back(kxerr::Wrap(configuration::ValidateAddr(Listen), "'listen'"));
  }
  if (!PublicAddr.empty()) errs.push_back(kxerr::Wrap(configuration::ValidateAddr(PublicAddr), "'publicAddr'"));
  if (TLSEnabled.value_or(false)) errs.push_back(kxerr::Wrap(TLS.Validate(), "tls"));
  return kxerr::JoinList(errs);
}

void CommonSection::LoadDefaults() {
  grpc.server.LoadDefaults();
  if (timeouts) timeouts->LoadDefaults();
  if (retry) retry->LoadDefaults();
}

kxerr::Error CommonSection::Validate() const {
  return kxerr::Wrap(kxerr::Join(grpc.client.Validate(), grpc.server.Validate()), "'grpc'");
}

std::optional<TimeoutSettings> Patch(const std::optional<TimeoutSettings>& base,
                                     const std::optional<TimeoutSettings>& patch) {
  return overlay(base, patch, [](TimeoutSettings& out, const TimeoutSettings& p) {
    patchIfSet(out.Init, p.Init);
    patchIfSet(out.Stop, p.Stop);
    patchIfSet(out.Request, p.Request);
  });
}

std::optional<RetrySettings> Patch(const std::optional<RetrySettings>& base,
                                   const std::optional<RetrySettings>& patch) {
  return overlay(base, patch, [](RetrySettings& out, const RetrySettings& p) {
    patchIfSet(out.Limit, p.Limit);
    patchIfSet(out.Delay, p.Delay);
    patchIfSet(out.Jitter, p.Jitter);
  });
}

std::optional<Common> Patch(const std::optional<Common>& base, const std::optional<Common>& patch) {
  return overlay(base, patch, [](Common& out, const Common& p) {
    patchIfSet(out.OrvaneAddr, p.OrvaneAddr);
    // Merged field by field: a patch that sets only Stop keeps the base's Init and Request.
    out.Timeouts = Patch(out.Timeouts, p.Timeouts);
    out.Retry = Patch(out.Retry, p.Retry);
  });
}

std::optional<GRPCServer> Patch(const std::optional<GRPCServer>& base, const std::optional<GRPCServer>& patch) {
  return overlay(base, patch, [](GRPCServer& out, const GRPCServer& p) {
    patchIfSet(out.Listen, p.Listen);
    // Presence decides here, so a written false overrides the base's true.
    if (p.TLSEnabled) out.TLSEnabled = p.TLSEnabled;
    if (p.TLS.certificates) out.TLS.certificates = p.TLS.certificates;
    if (p.TLS.allowedCACerts) out.TLS.allowedCACerts = p.TLS.allowedCACerts;
    if (!p.TLS.clientAuthMode.value.empty()) out.TLS.clientAuthMode = p.TLS.clientAuthMode;
    patchIfSet(out.PublicAddr, p.PublicAddr);
    patchIfSet(out.StopTimeout, p.StopTimeout);
  });
}

std::optional<GRPCClient> Patch(const std::optional<GRPCClient>& base, const std::optional<GRPCClient>& patch) {
  return overlay(base, patch, [](GRPCClient& out, const GRPCClient& p) {
    patchIfSet(out.OrvaneAddr, p.OrvaneAddr);
    // Unlike the server's, the client's TLS record is replaced whole: a patch with useTls but no
    // certificates drops the base's certificates.
    if (p.TLS.useTls || (p.TLS.certificates && !p.TLS.certificates->empty())) out.TLS = p.TLS;
  });
}

}  // namespace orvane::ctlconfig
