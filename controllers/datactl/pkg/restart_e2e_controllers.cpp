// A test program: the data controllers as a controllers-only process runs
// them against a core elsewhere, for the tests that kill them mid-work. Two
// file-system storages, the Active "work" and the primary "prim", with the
// transfer from the one to the other; every copy and index reads at most
// 2 MiB a second, so that work is still under way when the test kills the
// process, and archive copies are written, never linked. Each controller
// serves gRPC on a TCP port of its own, published to the core as API
// features; the storages' HTTP endpoints share one listener on the port
// given, which is also the port of the addresses the storages hand out for
// internal use.
//
//   restart_e2e_controllers <core address> <work root> <prim root> <http port>
//   restart_e2e_controllers <core address> <work root> <S3 endpoint>/<bucket> <http port> <key> <secret>
//
// In the second form "prim" is that S3 bucket, downloadable, and the same
// bucket is the Passive storage "lib" too; copies into it go as multipart
// uploads of 8 MiB parts, one part at a time, at 16 MiB a second.
//
// Prints "ready" on a line of its own once every controller runs, and stops
// on SIGINT or SIGTERM (exit 0).
#include <signal.h>

#include <cstdio>
#include <string>

#include "controllers/datactl/pkg/group.h"
#include "controllers/shared/ctlsdk/features.h"
#include "qxapi/qxapi/client.h"
#include "util/kxgrpc/poll.h"
#include "util/kxhttp/kxhttp.h"
#include "util/kxlog/core.h"
#include "util/service/chain.h"

namespace {

using namespace orvane;
namespace cfg = orvane::datactl::cfg;

cfg::StorageConfig fsStorage(const std::string& id, const std::string& root,
                             const std::string& port) {
  cfg::StorageConfig s;
  s.ID = id;
  s.Type = cfg::StorageType::FS;
  s.FS.RootPath = root;
  s.FS.ExternalURL = "http://127.0.0.1:" + port;
  s.FS.InternalHTTPPort = port;
  // An index writes its archive copy as it reads, rather than linking the
  // source at the end, so that the test sees it under way.
  s.FS.UseHardlinks.value = "never";
  s.LoadDefaults();
  return s;
}

cfg::StorageConfig s3Storage(const std::string& id, const std::string& url, const std::string& key,
                             const std::string& secret) {
  const size_t host = url.find("://") + 3;
  const size_t path = url.find('/', host);
  cfg::StorageConfig s;
  s.ID = id;
  s.Type = cfg::StorageType::S3;
  s.S3.Service.Endpoint = url.substr(0, path);
  s.S3.Service.BucketName = url.substr(path + 1);
  s.S3.Service.Region = "us-east-1";
  s.S3.Service.Key = "static:" + key;
  s.S3.Service.Secret = "static:" + secret;
  s.S3.TransferPutSizeLimit = kxjson::SizeUnit(16 << 20);
  s.S3.TransferMultipartMaxConcurrency = 0;
  s.LoadDefaults();
  return s;
}

int fail(const kxerr::Error& err) {
  std::fprintf(stderr, "%s\n", std::string(err.Text()).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool onS3 = argc == 7;
  if (argc != 5 && !onS3) {
    std::fprintf(stderr,
                 "usage: %s <core address> <work root> <prim root> <http port>\n"
                 "       %s <core address> <work root> <S3 endpoint>/<bucket> <http port> <key> <secret>\n",
                 argv[0], argv[0]);
    return 2;
  }
  if (kxerr::Error err = kxgrpc::UsePollStrategy()) return fail(err);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kxlog::Logger logger(kxlog::NewCore(kxlog::NewJSONEncoder(kxlog::ServiceJSONConfig()),
                                      kxlog::Lock(kxlog::Stderr()), kxlog::Level::kWarn));
  qxapi::Config qc;
  qc.Tracer = tracing::NewNop();
  qc.ClientName = "data-controllers";
  qc.Endpoint = argv[1];
  auto qx = qxapi::Connect(logger, qc);
  if (!qx) return fail(qx.error());
  std::shared_ptr<qxapi::Qx> client = std::move(*qx);

  const std::string port = argv[4];
  cfg::Service s;
  s.common.LoadDefaults();
  s.common.MaxSpeedBytes = onS3 ? 16 << 20 : 2 << 20;
  s.common.Timeouts->Stop = std::chrono::seconds(1);
  s.common.Retry->Delay = std::chrono::milliseconds(20);
  const cfg::StorageConfig work = fsStorage("work", argv[2], port);
  const cfg::StorageConfig prim =
      onS3 ? s3Storage("prim", argv[3], argv[5], argv[6]) : fsStorage("prim", argv[3], port);
  s.Storages = {work, prim};
  cfg::MainConfig layout;
  layout.Storages["work"] = {cfg::StorageMode::Active, cfg::UploadMode::OnDelete, false};
  layout.Storages["prim"] = {cfg::StorageMode::Primary, cfg::UploadMode::OnDelete, onS3};
  if (onS3) {
    s.Storages.push_back(s3Storage("lib", argv[3], argv[5], argv[6]));
    layout.Storages["lib"] = {cfg::StorageMode::Passive, cfg::UploadMode::OnDelete, false};
  }
  layout.WorkdirManager = layout.UploadManager = "work";
  layout.Transfers = {{"work", "prim"}};
  s.Main = layout;
  s.Transfers = std::vector<cfg::TransferConfig>{{work, prim}};

  auto group =
      datactl::pkg::newControllerGroup(logger, tracing::NewNop(), client, nullptr, s,
                                       [](std::string_view) { return kxnet::TCP("127.0.0.1:0"); });
  if (!group) return fail(group.error());
  auto features = ctlsdk::NewFeatureRegistrator(
      logger, client, std::chrono::seconds(5),
      {.Limit = 10, .Delay = std::chrono::milliseconds(100), .Jitter = 0.1}, (*group)->Endpoints());
  std::vector<kxhttp::Route> routes;
  ctlsdk::RegisterControllerHTTP(logger, routes, (*group)->HTTPEndpoint());
  auto http =
      kxhttp::NewServer("controller-http", logger, {"127.0.0.1:" + port, std::move(routes), {}},
                        std::chrono::seconds(1));

  auto chain = service::NewChain("controllers");
  chain->Add(std::static_pointer_cast<service::Service>(http),
             std::static_pointer_cast<service::Service>(*group),
             std::static_pointer_cast<service::Service>(features));
  if (kxerr::Error err = chain->Run(kxctx::Context::Background())) return fail(err);
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  chain->Stop(kxerr::New("signal"));
  if (kxerr::Error err = chain->Wait(kxctx::Context::Background())) return fail(err);
  return 0;
}
