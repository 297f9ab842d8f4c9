// Indexing of a file-system storage beside the plain hashing of the same
// file with the same SHA-256 and the same buffer size: reading, hashing and
// counting progress in one pass must cost next to nothing beside the hash
// itself. And a download of the storage's own HTTP
// endpoint at a presigned address beside a bare handler streaming the same
// file from the same HTTP server: the signature check and the driver's
// reader must cost next to nothing beside the transfer. All read the same
// 256 MiB file from the page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/sha256_floor.h"
#include "bench/storage/bench_storage.h"
#include "controllers/datactl/storagectl/controller_impl.h"
#include "controllers/datactl/storagectl/fs_driver.h"
#include "controllers/shared/ctlsdk/group.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxhttp/kxhttp.h"

namespace orvane::datactl::storagectl {
namespace {

constexpr int64_t kFileSize = 256 << 20;

struct Fixture {
  kxfs::testing::TempDir dir;
  std::shared_ptr<drvFS> driver;

  Fixture() {
    std::string data(static_cast<size_t>(kFileSize), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 24);
    kxfs::testing::WriteFile(dir / "big.bin", data);
    FsDriverOptions o;
    o.storage_id = "bench";
    o.fs.RootPath = dir.Path();
    o.fs.UseHardlinks.value = "auto";
    driver = kxerr::MustV(newFSDriver(std::move(o)));
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_FsIndex_Ours(benchmark::State& state) {
  auto& f = F();
  kinds::BlobIndexV1 request;
  request.path = "big.bin";
  kxctx::Context ctx;
  for (auto _ : state) {
    indexResult r = f.driver->Index(ctx, kxio::NewProgressWriter(0, 0), request, "");
    if (r.Err) state.SkipWithError(r.Err.String().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_FsIndex_Floor(benchmark::State& state) {
  auto& f = F();
  const std::string path = f.dir / "big.bin";
  // The copy's default buffer, which the driver above uses.
  constexpr size_t kBuffer = 32 * 1024;
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    if (!bench::Sha256File(path, kBuffer, digest)) state.SkipWithError("hashing failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_FsIndex_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FsIndex_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The storage's routes and a bare route on one HTTP server, and a presigned
// address of the file.
struct HTTPFixture {
  std::shared_ptr<Controller> ctl;
  std::unique_ptr<kxhttp::Server> server;
  std::string presigned, bare;

  HTTPFixture() {
    auto& f = F();
    ctl = benchStorage(f.dir.Path(), nullptr);
    std::vector<kxhttp::Route> mux;
    ctlsdk::RegisterControllerHTTP(kxlog::Nop(), mux, {ctl->HTTPHandlers()});
    const std::string file = f.dir / "big.bin";
    mux.push_back({"GET", "/bare", [file](const kxhttp::Request&, kxhttp::Response& res) {
                     const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                     if (fd < 0) {
                       res.status = 404;
                       return;
                     }
                     auto buf = std::make_shared<std::vector<char>>(1 << 20);
                     res.set_chunked_content_provider(
                         "application/octet-stream",
                         [fd, buf](size_t, kxhttp::DataSink& sink) {
                           const ssize_t n = ::read(fd, buf->data(), buf->size());
                           if (n < 0) return false;
                           if (n == 0) {
                             sink.done();
                             return true;
                           }
                           return sink.write(buf->data(), static_cast<size_t>(n));
                         },
                         [fd](bool) { ::close(fd); });
                   }});
    server = std::make_unique<kxhttp::Server>(
        "http", kxlog::Nop(), kxhttp::HTTPServer{"127.0.0.1:0", mux, {}}, std::chrono::seconds(1));
    kxerr::Must(server->Start(), "http server");
    const std::string endpoint = "http://" + server->Addr();
    presigned = kxerr::MustV(ctl->HTTP().Driver()->DownloadURL(kxctx::Context::Background(),
                                                               "big.bin", {false, endpoint}))
                    .URL;
    bare = endpoint + "/bare";
  }
};

HTTPFixture& H() {
  static HTTPFixture h;
  return h;
}

void curlGet(benchmark::State& state, const std::string& url) {
  const std::string cmd = "curl -sf -o /dev/null '" + url + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_FsHttpGet_Ours(benchmark::State& state) { curlGet(state, H().presigned); }
void BM_FsHttpGet_Floor(benchmark::State& state) { curlGet(state, H().bare); }

BENCHMARK(BM_FsHttpGet_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FsHttpGet_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::datactl::storagectl
