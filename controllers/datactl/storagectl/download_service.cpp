// The Download service: where a client downloads a blob of this storage.
#include <fmt/format.h>

#include "controllers/datactl/shared/blob_item.h"
#include "controllers/datactl/storagectl/client_services.h"
#include "controllers/datactl/storagectl/streaming.h"
#include "qxapi/kinds/blob.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "util/kxfmt/kxfmt.h"
#include "util/kxgrpc/status.h"

namespace orvane::datactl::storagectl {

using grpc::StatusCode;
using kxgrpc::Status;

// Hands a client the address and headers for fetching one blob directly, without passing the
// blob's bytes through this service. The gRPC entry point runs the lookup and passes its outcome
// on as the call's answer. The lookup goes from cheap refusals on driver and configuration,
// through one short transaction for the blob record, to the driver that makes the address. The
// response is filled only after every check has passed, so a refused call leaves it untouched.
kxerr::Error Controller::checkBlobItem(qxapi::ResourceID blob, const std::string& item, uint64_t want,
                                       const kx::Result<uint64_t>& have) const {
  return shared::CheckBlobItem(logger_, cfg_.service.ID, blob, item, want, have);
}

kxerr::Error svcDownload::getDownloadURL(const kxctx::Context& ctx,
                                         const cpb::DownloadAPI::GetDownloadURL::Request& req,
                                         cpb::DownloadAPI::GetDownloadURL::Response& resp) {
  const auto& st = c_.Cfg().service;
  // Downloading is an optional interface, so the cast is the test for it. The pointer is only
  // borrowed from the controller's driver.
  auto* d = dynamic_cast<downloader*>(c_.Driver().get());
  if (d == nullptr)
    return Status(StatusCode::UNIMPLEMENTED,
                  fmt::format("storage {} is not downloadable (driver {} does not support downloading)",
                              kxfmt::Quote(st.ID), kxfmt::Quote(cfg::String(st.Type))));
  if (!c_.Meta().Downloadable)
    return Status(StatusCode::PERMISSION_DENIED,
                  fmt::format("storage {} is not downloadable (forbidden by main module configuration)",
                              kxfmt::Quote(st.ID)));
  auto checked = qxapi::NewResourceID(req.resource_id());
  if (!checked)
    return Status(StatusCode::INVALID_ARGUMENT, fmt::format("wrong resource ID: {}", checked.error().Text()));
  const qxapi::ResourceID id = *checked;
  auto opened = qxapi::OpenTransaction(ctx, c_.Client(), "BlobDownload", false);
  if (!opened) {
    const kxerr::Error err = opened.error();
    c_.Logger().Error("failed to open transaction for blob download", kxlog::Err(err));
    return Status(StatusCode::INTERNAL, std::string(err.Text()));
  }
  auto [tx, txID] = std::move(*opened);
  auto read = kinds::GetStorageBlobV1(*tx, id);
  // Discarded before the result is looked at, so both outcomes release the transaction. The record
  // is used further down and must not depend on it.
  tx->Discard();
  if (!read) {
    if (kxerr::Is(read.error(), qxapi::ErrResourceDoesNotExist))
      return Status(StatusCode::NOT_FOUND,
                    fmt::format("resource {} does not exist in Platform", kxfmt::Quote(id.String())));
    return Status(StatusCode::INTERNAL, std::string(read.error().Text()));
  }
  const kinds::StorageBlobV1& blob = read->record;
  // The ID may name a blob of another storage, whose path would mean something else to this
  // driver.
  if (blob.StorageID != st.ID)
    return Status(StatusCode::INVALID_ARGUMENT,
                  fmt::format("blob {} is not from storage {}", kxfmt::Quote(id.String()), kxfmt::Quote(st.ID)));
  // A file-system item is checked before it is offered, as every read of
  // a blob's item is (checkBlobItem); any failure to find its size counts.
  if (cfg::IsFS(st.Type)) {
    if (auto* s = dynamic_cast<streamer*>(c_.Driver().get())) {
      auto src = s->OpenStream(ctx, blob.path, 0);
      // A failure to open travels in the same result as the size, so checkBlobItem sees both kinds
      // of failure.
      kx::Result<uint64_t> have = src ? (*src)->Size() : kx::Result<uint64_t>(kx::Err(src.error()));
      if (kxerr::Error err = c_.checkBlobItem(id, blob.path, blob.size_bytes.Value(), have)) return err;
    }
  }
  std::string endpoint = hostFromMetadata(ctx);
  // The host the caller used wins; the configured address fills in for file-system storages only.
  // For other types an empty endpoint reaches the driver as it is.
  if (endpoint.empty() && cfg::IsFS(st.Type)) endpoint = st.FS.ExternalURL;
  auto url = d->DownloadURL(ctx, blob.path, {req.is_internal_use(), endpoint});
  if (!url) return Status(StatusCode::INTERNAL, std::string(url.error().Text()));
  resp.set_download_url(url->URL);
  // The response has a flat list, so a name with values "a" and "b" becomes two entries with the
  // same name, and a name without values adds none.
  for (const auto& [name, values] : url->Headers) {
    for (const auto& v : values) {
      auto* h = resp.add_headers();
      h->set_name(name);
      h->set_value(v);
    }
  }
  return {};
}

grpc::ServerUnaryReactor* svcDownload::GetDownloadURL(grpc::CallbackServerContext* ctx,
                                                      const cpb::DownloadAPI::GetDownloadURL::Request* req,
                                                      cpb::DownloadAPI::GetDownloadURL::Response* resp) {
  return answerUnary(ctx, getDownloadURL(hostedCallContext(), *req, *resp));
}

ctlsdk::GRPCService Controller::SvcDownload() {
  auto svc = std::make_shared<svcDownload>(*this);
  // The registration is built from the raw pointer, so the shared pointer returned beside it has
  // to keep the service alive.
  return {ctlgrpc::downloadapi::pb::Download::service_full_name(), svc,
          ctlgrpc::downloadapi::WithDownloadServer(svc.get())};
}

}  // namespace orvane::datactl::storagectl
