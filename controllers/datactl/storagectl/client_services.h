// The Progress, LS and Download services of a storage: how far an indexing
// or an upload has come, the items of a passive storage, and where a client
// downloads a blob. Includes the generated services: only the controller's
// service wiring and its tests include it.
//
// Thread safety: the services keep no state; unary calls run on the
// server's threads, a realtime progress call on a thread of its own.
#pragma once

#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/shared/ctlgrpc/downloadapi/download.h"
#include "controllers/shared/ctlgrpc/lsapi/ls.h"
#include "controllers/shared/ctlgrpc/progressapi/progress.h"

namespace orvane::datactl::storagectl {

namespace cpb = ::Velmorin::Controller::Shared;

// The name of the report that stands for a finished operation whose running
// state is gone.
inline constexpr std::string_view kOperationDoneReportName = "Transfer";

class svcProgress final : public ctlgrpc::progressapi::UnimplementedProgressServer {
 public:
  explicit svcProgress(Controller& c) : c_(c) {}

  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* ctx,
                                      const cpb::ProgressAPI::GetStatus::Request* req,
                                      cpb::ProgressAPI::GetStatus::Response* resp) override;
  grpc::ServerWriteReactor<cpb::ProgressAPI::RealtimeStatus::Response>* RealtimeStatus(
      grpc::CallbackServerContext* ctx, const cpb::ProgressAPI::RealtimeStatus::Request* req) override;

  kxerr::Error getStatus(const kxctx::Context& ctx, const cpb::ProgressAPI::GetStatus::Request& req,
                         cpb::ProgressAPI::GetStatus::Response& resp);

  // The progress writer of a running (or lately finished) operation of id.
  std::shared_ptr<kxio::ProgressWriter> running(qxapi::ResourceID id) const;
  // Whether the operation of id finished before; the Internal status when a
  // check fails.
  kx::Result<bool> doneBefore(const kxctx::Context& ctx, qxapi::ResourceID id) const;

 private:
  Controller& c_;
};

class svcLs final : public ctlgrpc::lsapi::UnimplementedLSServer {
 public:
  explicit svcLs(Controller& c) : c_(c) {}
  grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* ctx, const cpb::LsAPI::List::Request* req,
                                 cpb::LsAPI::List::Response* resp) override;
  kxerr::Error list(const kxctx::Context& ctx, const cpb::LsAPI::List::Request& req, cpb::LsAPI::List::Response& resp);

 private:
  Controller& c_;
};

class svcDownload final : public ctlgrpc::downloadapi::UnimplementedDownloadServer {
 public:
  explicit svcDownload(Controller& c) : c_(c) {}
  grpc::ServerUnaryReactor* GetDownloadURL(grpc::CallbackServerContext* ctx,
                                           const cpb::DownloadAPI::GetDownloadURL::Request* req,
                                           cpb::DownloadAPI::GetDownloadURL::Response* resp) override;
  kxerr::Error getDownloadURL(const kxctx::Context& ctx, const cpb::DownloadAPI::GetDownloadURL::Request& req,
                              cpb::DownloadAPI::GetDownloadURL::Response& resp);

 private:
  Controller& c_;
};

// The report of a progress snapshot; Aborted with the error's text for a
// snapshot that carries an error.
kx::Result<cpb::ProgressAPI::Report> progressReport(const kxio::ProgressReport& r);

}  // namespace orvane::datactl::storagectl
