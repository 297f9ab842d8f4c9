// The LS service: the items of a passive storage at a location.
#include <fmt/format.h>

#include "controllers/datactl/storagectl/client_services.h"
#include "controllers/datactl/storagectl/streaming.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxfs/kxfs.h"
#include "util/kxgrpc/status.h"

namespace orvane::datactl::storagectl {
namespace {

using grpc::StatusCode;
using kxgrpc::Status;

void listItemToProto(const ListItem& in, cpb::LsAPI::ListItem& out) {
  out.set_name(in.Name);
  out.set_size(in.Size);
  out.set_is_dir(in.IsDir);
  out.set_full_name(in.FullName);
  out.set_directory(in.Directory);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(in.LastModified.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000, nanos = ns % 1'000'000'000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder, while a
  // protobuf timestamp counts nanos forward from seconds. For -1.5 s the division gives -1 and
  // -500,000,000, which becomes -2 and 500,000,000.
  if (nanos < 0) secs -= 1, nanos += 1'000'000'000;
  out.mutable_last_modified()->set_seconds(secs);
  out.mutable_last_modified()->set_nanos(static_cast<int32_t>(nanos));
  out.set_version(in.Version);
}

}  // namespace

// The checks run from the request to the storage's mode to the driver's ability, and resp is
// filled only after the listing has succeeded, so an error leaves it untouched.
kxerr::Error svcLs::list(const kxctx::Context& ctx, const cpb::LsAPI::List::Request& req,
                         cpb::LsAPI::List::Response& resp) {
  auto checked = qxapi::NewResourceID(req.resource_id());
  if (!checked)
    return Status(StatusCode::INVALID_ARGUMENT, fmt::format("wrong resource ID: {}", checked.error().Text()));
  const auto& st = c_.Cfg().service;
  if (!cfg::IsPassive(c_.Meta().Mode))
    return Status(StatusCode::PERMISSION_DENIED, fmt::format("listing is not available for storage {} (storage is not passive)",
                                                             kxfmt::Quote(st.ID)));
  // Listing is an extra interface that a driver may lack; the cast then gives null. The pointer is
  // borrowed from the controller's driver and must not be deleted.
  auto* l = dynamic_cast<lister*>(c_.Driver().get());
  if (l == nullptr)
    return Status(StatusCode::UNIMPLEMENTED, fmt::format("storage {} cannot list items (driver {} does not support listing)",
                                                         kxfmt::Quote(st.ID), kxfmt::Quote(cfg::String(st.Type))));
  auto items = l->List(ctx, req.location());
  if (!items) {
    // A missing location is the caller's mistake and is told apart from a failure of the storage,
    // which becomes INTERNAL.
    const bool missing = kxerr::Is(items.error(), kxfs::ErrNotExist);
    return Status(missing ? StatusCode::NOT_FOUND : StatusCode::INTERNAL,
                  fmt::format("cannot list {} in storage {}: {}", kxfmt::Quote(req.location()), kxfmt::Quote(st.ID),
                              items.error().Text()));
  }
  for (const auto& item : *items) listItemToProto(item, *resp.add_items());
  resp.set_delimiter(l->Delimiter());
  return {};
}

grpc::ServerUnaryReactor* svcLs::List(grpc::CallbackServerContext* ctx, const cpb::LsAPI::List::Request* req,
                                      cpb::LsAPI::List::Response* resp) {
  // list() has finished by the time answerUnary() is entered, so the listing occupies the calling
  // thread throughout.
  return answerUnary(ctx, list(hostedCallContext(), *req, *resp));
}

// The server binding gets a bare pointer, so the shared pointer returned beside it must be kept as
// long as the binding is used. The service works on this controller, which has to outlive it.
ctlsdk::GRPCService Controller::SvcLs() {
  auto svc = std::make_shared<svcLs>(*this);
  return {ctlgrpc::lsapi::pb::LS::service_full_name(), svc,
          ctlgrpc::lsapi::WithLSServer(svc.get())};
}

}  // namespace orvane::datactl::storagectl
