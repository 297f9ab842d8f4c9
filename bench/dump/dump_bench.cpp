// The database dumps beside the plain computations under them, all on one
// database of kRecords records: the raw dump of the debug server beside a
// bare RocksDB iterator with Base64; the backup's compression beside one
// zlib call at level 6 over the same dump text; the restore's records in
// one storage transaction beside one RocksDB write batch of the decoded
// records.
#include <benchmark/benchmark.h>
#include "util/kxhttp/message.h"
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/orvane/debug.h"
#include "cmd/orvane/raw_dump.h"
#include "cmd/qx-db-cli/command/cmd_dump/internal.h"
#include "cmd/qx-db-cli/command/shared/driver.h"
#include "cmd/qx-db-cli/command/shared/output.h"
#include "platform/db/rocksdrv/binding_options.h"
#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/modeldb/driver.h"
#include "util/kxarchive/gzip_writer.h"
#include "util/kxio/stream.h"

namespace {

using namespace orvane;
namespace rd = orvane::db::rocksdrv;
namespace shared = orvane::qxdbcli::command::shared;

constexpr int kRecords = 20000;

std::string FreshDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-bench-dump-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// Keys of a table prefix and a counter, values of half repeated text and
// half varying bytes: about the mix of a server's records.
std::pair<db::Bytes, db::Bytes> Record(int i) {
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
  db::Bytes key = {0, 3};
  for (int j = 0; j < 8; ++j) key.push_back(static_cast<uint8_t>(static_cast<uint64_t>(i) >> (56 - 8 * j)));
  db::Bytes value;
  const std::string text = "{\"type\":\"qx.workflow.v1\",\"name\":\"resource-" + std::to_string(i % 97) + "\"}";
  value.insert(value.end(), text.begin(), text.end());
  while (value.size() < 200) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    value.push_back(static_cast<uint8_t>(x));
  }
  return {std::move(key), std::move(value)};
}

// The database the dumps read: written once through storage, served by the
// server's driver, and read by the floor through a read-only open of the
// same directory.
struct Source {
  std::string dir = FreshDir();
  std::unique_ptr<rd::RocksLLDB> db;
  // The read-only open's options, which name the environment raw uses
  // until it is closed.
  rd::BindingDBOptions rawOptions = rd::MakeBindingOptions({});
  std::unique_ptr<rocksdb::DB> raw;
  std::string dump;  // the raw dump text, the input of the other pairs

  Source() {
    db = *rd::New(kxlog::Nop(), dir + "/db");
    auto tx = db->NewTransaction(kxctx::Context::Background(), "fill", true);
    for (int i = 0; i < kRecords; ++i) {
      auto [k, v] = Record(i);
      if (tx->SetValue(db::Encoded(k), db::Encoded(v))) std::abort();
    }
    if (tx->Commit()) std::abort();
    tx.reset();
    rocksdb::DB* ro = nullptr;
    if (!rocksdb::DB::OpenForReadOnly(rawOptions.c(), dir + "/db", &ro).ok()) std::abort();
    raw.reset(ro);
    const modeldb::Driver driver(*db);
    (void)server::WriteRawDump(kxctx::Context::Background(), driver, [&](std::string_view line) { dump.append(line); });
  }
  ~Source() {
    raw.reset();
    db->Close();
    std::filesystem::remove_all(dir);
  }
};

Source& TheSource() {
  static Source s;
  return s;
}

struct NullSink : kxio::Writer {
  int64_t n = 0;
  kxio::IOResult Write(std::string_view p) override {
    n += static_cast<int64_t>(p.size());
    return {static_cast<int64_t>(p.size()), {}};
  }
};

// The debug server's "/db/state_raw" route, called as the HTTP server calls
// it, its streamed body collected as the connection would send it.
void BM_RawDump_Ours(benchmark::State& state) {
  Source& src = TheSource();
  server::Router router;
  server::initDBDumpHandlers(router, kxctx::Context::Background(), [&src] { return modeldb::Driver(*src.db); });
  kxhttp::Handler handler;
  for (const kxhttp::Route& r : router) {
    if (r.method == "GET" && r.pattern == "/db/state_raw") handler = r.handle;
  }
  if (!handler) std::abort();
  for (auto _ : state) {
    std::string body;
    body.reserve(src.dump.size());
    kxhttp::Request req;
    req.method = "GET";
    req.path = "/db/state_raw";
    kxhttp::Response res;
    handler(req, res);
    kxhttp::DataSink sink;
    sink.write = [&body](const char* d, size_t n) {
      body.append(d, n);
      return true;
    };
    sink.done = [] {};
    sink.is_writable = [] { return true; };
    if (res.status != 202 || !res.content_provider(0, 0, sink) || body.size() != src.dump.size()) std::abort();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.dump.size()));
}

void BM_RawDump_Floor(benchmark::State& state) {
  Source& src = TheSource();
  for (auto _ : state) {
    std::string body;
    body.reserve(src.dump.size());
    std::unique_ptr<rocksdb::Iterator> it(src.raw->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      body += shared::EncodeBase64(it->key().ToStringView());
      body += '\t';
      body += shared::EncodeBase64(it->value().ToStringView());
      body += '\n';
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.dump.size()));
}

void BM_Backup_Ours(benchmark::State& state) {
  Source& src = TheSource();
  for (auto _ : state) {
    kxio::StringReader body(src.dump);
    NullSink file;
    kxarchive::GzipWriter gzip(file);
    if (kxio::Copy(gzip, body).err || gzip.Close()) std::abort();
    benchmark::DoNotOptimize(file.n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.dump.size()));
}

void BM_Backup_Floor(benchmark::State& state) {
  Source& src = TheSource();
  std::string out;
  for (auto _ : state) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&zs, src.dump.size()) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(src.dump.data());
    zs.avail_in = static_cast<uInt>(src.dump.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
    benchmark::DoNotOptimize(zs.total_out);
    deflateEnd(&zs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.dump.size()));
}

// Both restores write into a new, empty database at every iteration (made
// and removed outside the timing), on the tool's opening options, as a
// restore into a fresh directory does.
rd::Options ToolOptions() {
  rd::Options o;
  o.enable_statistics = false;
  o.bloom_filter_bits_per_key.reset();
  o.compact_range = false;
  o.create_if_missing = true;
  return o;
}

// Both restore benchmarks run under the allocator settings the tool's
// restore makes.
void BM_Restore_Ours(benchmark::State& state) {
  qxdbcli::command::cmd_dump::keepBulkMemory();
  Source& src = TheSource();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir();
    {
      auto driver = shared::NewDriver(dir + "/db", {rd::CreateIfMissing(true)});
      if (!driver) std::abort();
      kxio::StringReader in(src.dump);
      state.ResumeTiming();
      auto tx = qxdbcli::command::cmd_dump::newRestoreTx(driver->DB());
      const qxdbcli::command::cmd_dump::RestoreResult r =
          qxdbcli::command::cmd_dump::restoreRecords(*tx, in);
      if (r.refused || r.err || r.records != kRecords || tx->Commit()) std::abort();
      tx.reset();
      state.PauseTiming();
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_Restore_Floor(benchmark::State& state) {
  qxdbcli::command::cmd_dump::keepBulkMemory();
  Source& src = TheSource();
  std::vector<std::pair<std::string, std::string>> records;
  for (std::string_view rest = src.dump; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    const size_t tab = line.find('\t');
    std::string k, v;
    if (shared::DecodeBase64(line.substr(0, tab), k) || shared::DecodeBase64(line.substr(tab + 1), v)) std::abort();
    records.emplace_back(std::move(k), std::move(v));
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir();
    {
      const rd::BindingDBOptions options = rd::MakeBindingOptions(ToolOptions());
      rocksdb::DB* raw = nullptr;
      if (!rocksdb::DB::Open(options.c(), dir + "/db", &raw).ok()) std::abort();
      std::unique_ptr<rocksdb::DB> db(raw);
      state.ResumeTiming();
      rocksdb::WriteBatch batch;
      for (const auto& [k, v] : records) batch.Put(k, v);
      if (!db->Write(rocksdb::WriteOptions(), &batch).ok()) std::abort();
      state.PauseTiming();
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_RawDump_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDump_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backup_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Restore_Floor)->Unit(benchmark::kMillisecond);

}  // namespace
