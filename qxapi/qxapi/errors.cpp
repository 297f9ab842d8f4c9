#include "qxapi/qxapi/errors.h"

#include <fmt/format.h>

#include "util/kxctx/kxctx.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"

namespace orvane::qxapi {

namespace {

// kxerr::Mixin appends to a mixin main error in place, so mixing into a
// caller's error (often one of the values of this package) would change it
// for every holder. A fresh node with the same text takes the new tags
// instead.
kxerr::Error mixinFresh(const kxerr::Error& err, const kxerr::Error& hidden) {
  return kxerr::Mixin(kxerr::WithMessage(err, std::string(err.Text())), hidden);
}

}  // namespace

notFatalError::notFatalError(kxerr::Error err) : err_(std::move(err)), text_("not fatal: ") {
  text_.append(err_.Text());
}

namespace detail {

kxerr::Error mixed(std::string_view main, const kxerr::Error& hidden) {
  return kxerr::Mixin(kxerr::New(std::string(main)), hidden);
}

kxerr::Error notFatal(std::string_view text) {
  return kxerr::Error(std::make_shared<notFatalError>(kxerr::New(std::string(text))));
}

}  // namespace detail

kxerr::Error NewPermanentError(const kxerr::Error& err) {
  if (!err || kxerr::Is(err, ErrPermanent)) return err;
  return mixinFresh(err, ErrPermanent);
}

kxerr::Error NewResourceTypeError(const ResourceType& rType,
                                  std::string_view humanReadableTypeName) {
  return kxerr::Mixin(kxerr::New(fmt::format("{} is not a {} resource",
                                             kxfmt::Quote(rType.String()), humanReadableTypeName)),
                      ErrWrongResourceType);
}

bool IsRetryableError(const kxerr::Error& err) { return kxerr::Is(err, ErrRetryable); }

kxerr::Error statusErr(const kxerr::Error& err, const StatusMixins& mixins) {
  const kxgrpc::StatusError* st = kxgrpc::StatusOf(err);
  if (st == nullptr) return err;
  auto it = mixins.find(st->Code());
  if (it == mixins.end()) return err;
  return mixinFresh(err, it->second);
}

void mixinContextError(kxerr::Error* err) {
  if (err == nullptr || !*err) return;
  const kxgrpc::StatusError* st = kxgrpc::StatusOf(*err);
  if (st == nullptr) return;
  if (st->Code() == grpc::StatusCode::CANCELLED) {
    *err = mixinFresh(*err, kxctx::Canceled);
  } else if (st->Code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    *err = mixinFresh(*err, kxctx::DeadlineExceeded);
  }
}

}  // namespace orvane::qxapi
