// A client upload of 256 MiB through the storage's upload service (the
// request, Init, one presigned address per part, Finalize) with curl's PUTs
// of the parts to the storage's own route, beside curl's PUTs of the same
// parts to a bare handler on the same HTTP server that writes each at its
// offset, then syncs the file and its directory. The service's calls and
// the signature check must cost little beside the transfer. The hash after
// Finalize runs in the background and is waited for outside the timing.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "bench/storage/bench_storage.h"
#include "controllers/datactl/shared/schemas.h"
#include "controllers/datactl/storagectl/upload_service.h"
#include "controllers/shared/ctlsdk/group.h"
#include "qxapi/kinds/blob_requests.h"
#include "qxapi/qxapi/retry.h"
#include "qxapi/qxapi/tx.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxhttp/kxhttp.h"

namespace orvane::datactl::storagectl {
namespace {

constexpr uint64_t kUploadSize = 256 << 20;
constexpr uint64_t kPart = 5242880;

struct UploadFixture {
  kxfs::testing::TempDir dir, parts, bare_dir;
  qxapi::testing::RealServer srv{qxapi::testing::Networks()[1]};
  std::shared_ptr<qxapi::Qx> qx = srv.Client();
  std::shared_ptr<Controller> ctl;
  std::shared_ptr<svcUpload> svc;
  std::unique_ptr<kxhttp::Server> server;
  std::string endpoint;
  uint64_t count = (kUploadSize + kPart - 1) / kPart;
  int runs = 0;

  UploadFixture() {
    std::string data(kUploadSize, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 24);
    for (uint64_t p = 1; p <= count; ++p) {
      const uint64_t start = (p - 1) * kPart, end = std::min(p * kPart, kUploadSize);
      kxfs::testing::WriteFile(parts / std::to_string(p),
                               std::string_view(data).substr(start, end - start));
    }
    kxerr::MustV(qx->ControllerRegister(kxctx::Context::Background(), "bench", {},
                                        shared::StorageSchemas("bench")));
    ctl = benchStorage(dir.Path(), qx);
    svc = std::static_pointer_cast<svcUpload>(ctl->SvcUpload().Impl);
    std::vector<kxhttp::Route> mux;
    ctlsdk::RegisterControllerHTTP(kxlog::Nop(), mux, {ctl->HTTPHandlers()});
    const std::string target = bare_dir / "item";
    mux.push_back({"PUT", "/bare", [target](const kxhttp::Request& req, kxhttp::Response& res) {
                     const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                     const off_t at = std::stoll(req.get_param_value("offset"));
                     const bool ok =
                         fd >= 0 && ::pwrite(fd, req.body.data(), req.body.size(), at) ==
                                        static_cast<ssize_t>(req.body.size());
                     if (fd >= 0) ::close(fd);
                     res.status = ok ? 200 : 500;
                   }});
    server = std::make_unique<kxhttp::Server>(
        "http", kxlog::Nop(), kxhttp::HTTPServer{"127.0.0.1:0", mux, {}}, std::chrono::seconds(1));
    kxerr::Must(server->Start(), "http server");
    endpoint = "http://" + server->Addr();
  }

  qxapi::ResourceID Request() {
    auto opened = qxapi::OpenTransaction(kxctx::Context::Background(), *qx, "bench", true);
    kxerr::Must(opened ? kxerr::Error() : opened.error(), "transaction");
    auto [tx, n] = std::move(*opened);
    kinds::BlobUploadV1Data d;
    d.size_bytes = kxjson::BigUInt<uint64_t>(kUploadSize);
    // The core gives a request equal to an earlier one that one's result.
    d.local_path = "run-" + std::to_string(++runs);
    auto r = kxerr::MustV(kinds::CreateStorageBlobUploadV1(*tx, "bench", d));
    const qxapi::ResourceID holder = tx->CreateRoot({"bench/holder", "1"});
    tx->CreateField(holder.FieldID("r"), qxapi::FieldTypeDynamic);
    tx->SetFieldToResource(holder.FieldID("r"), r.id);
    kxerr::Must(srv.Finish(*qx, *tx).first, "commit");
    return kxerr::MustV(tx->ToPersistentID(r.id));
  }

  // One curl process sending every part to its address, the Host of the
  // signed address given as a proxy would forward it.
  bool put(const std::vector<std::string>& urls, bool signedHost) const {
    std::string cmd = "curl -sf -o /dev/null";
    if (signedHost) cmd += " -H 'Host: files.example'";
    for (size_t i = 0; i < urls.size(); ++i) {
      cmd += " -T " + (parts / std::to_string(i + 1)) + " '" + urls[i] + "'";
    }
    return std::system(cmd.c_str()) == 0;
  }
};

bool SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

UploadFixture& U() {
  static UploadFixture u;
  return u;
}

void BM_FsUpload_Ours(benchmark::State& state) {
  auto& u = U();
  const kxctx::Context ctx = kxctx::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    const qxapi::ResourceID id = u.Request();
    state.ResumeTiming();
    upb::Init::Request iq;
    iq.set_resource_id(id.Uint64());
    upb::Init::Response ir;
    if (auto err = u.svc->init(ctx, iq, ir)) {
      state.SkipWithError(err.String().c_str());
      break;
    }
    std::vector<std::string> urls;
    for (uint64_t p = 1; p <= ir.parts_count(); ++p) {
      upb::GetPartURL::Request pq;
      pq.set_resource_id(id.Uint64());
      pq.set_part_number(p);
      upb::GetPartURL::Response pr;
      if (auto err = u.svc->getPartURL(ctx, pq, pr)) {
        state.SkipWithError(err.String().c_str());
        return;
      }
      std::string url = pr.upload_url();
      url.replace(0, std::string("http://files.example").size(), u.endpoint);
      urls.push_back(url);
    }
    if (!u.put(urls, true)) {
      state.SkipWithError("curl failed");
      break;
    }
    upb::Finalize::Request fq;
    fq.set_resource_id(id.Uint64());
    if (auto err = u.svc->finalize(ctx, fq)) {
      state.SkipWithError(err.String().c_str());
      break;
    }
    state.PauseTiming();
    for (int i = 0; i < 3000; ++i) {
      auto done = u.ctl->checkUploadDone(ctx, id);
      if (done && *done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kUploadSize));
}

void BM_FsUpload_Floor(benchmark::State& state) {
  auto& u = U();
  std::vector<std::string> urls;
  for (uint64_t p = 1; p <= u.count; ++p)
    urls.push_back(u.endpoint + "/bare?offset=" + std::to_string((p - 1) * kPart));
  const std::string target = u.bare_dir / "item";
  for (auto _ : state) {
    // A fresh file each run, as each upload is: rewriting the pages of the
    // last run's file, still cached, skips the allocation a new file pays.
    state.PauseTiming();
    ::unlink(target.c_str());
    state.ResumeTiming();
    if (!u.put(urls, false)) {
      state.SkipWithError("curl failed");
      break;
    }
    // Made durable, file and directory entry, as the storage's Finalize
    // makes an upload before it is reported done: the sync of 256 MiB takes
    // the disk's time, which neither side can shorten.
    if (!SyncPath(target) || !SyncPath(u.bare_dir.Path())) {
      state.SkipWithError("sync failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kUploadSize));
}

BENCHMARK(BM_FsUpload_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(orvane::bench::Iterations(3));
BENCHMARK(BM_FsUpload_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(orvane::bench::Iterations(3));

}  // namespace
}  // namespace orvane::datactl::storagectl
