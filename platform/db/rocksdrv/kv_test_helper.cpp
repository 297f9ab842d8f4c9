// A child process for the driver's multi-process tests.
//   kv_test_helper hold <dir>    opens the database, prints "ready", and keeps
//                                it open until its standard input closes.
//   kv_test_helper writer <dir>  commits transactions in a loop; each writes
//                                the keys 1/<i> and 2/<i> and prints i once its
//                                commit succeeded.
//   kv_test_helper filler <dir>  16 threads commit values of 256 KiB under
//                                the keys <t>/<i> for ever; each prints
//                                "ok <t> <i>" once its commit succeeded and
//                                "refused <error>" for a commit that failed,
//                                which it then tries again.
//   kv_test_helper fill-close <dir> [bytes]
//                                as filler (values of bytes, default 256
//                                KiB), until its standard input closes:
//                                then the writers end, the database is
//                                closed, and it prints "closed".
//   kv_test_helper fill-syncs <dir> [bytes]
//                                as fill-close, but each writer stops after
//                                1000 commits (the disk does not fill
//                                however long the test waits), and it
//                                prints "synced <n>" whenever the count of
//                                the log's background syncs has grown to
//                                n; it reads the count after every line
//                                before it was printed.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/rocksdrv/rocksdrv.h"
#include "platform/db/table_key.h"

using namespace orvane;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const size_t valueBytes = argc == 4 ? std::stoul(argv[3]) : size_t{256} << 10;
  std::string mode = argv[1];
  auto db = db::rocksdrv::New(kxlog::Nop(), argv[2]);
  if (!db) {
    std::fprintf(stderr, "%s\n", std::string(db.error().Text()).c_str());
    return 1;
  }
  if (mode == "hold") {
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    (*db)->Close();
    return 0;
  }
  if (mode == "filler" || mode == "fill-close" || mode == "fill-syncs") {
    std::mutex out;
    std::atomic<bool> stop{false};
    std::vector<std::jthread> writers;
    for (uint16_t t = 1; t <= 16; ++t) {
      writers.emplace_back([&, t] {
        db::Encoded value(db::Bytes(valueBytes, static_cast<uint8_t>(t)));
        const uint64_t most = mode == "fill-syncs" ? 1000 : UINT64_MAX;
        for (uint64_t i = 0; !stop.load() && i < most;) {
          auto tx = (*db)->NewTransaction(kxctx::Context::Background(), "filler", true);
          kxerr::Error err = tx->SetValue(db::TableKey(db::Table(t), db::UInt64(i)), &value);
          if (!err) err = tx->Commit();
          {
            std::lock_guard l(out);
            if (err) {
              std::printf("refused %s\n", std::string(err.Text()).c_str());
            } else {
              std::printf("ok %u %llu\n", t, static_cast<unsigned long long>(i++));
            }
            std::fflush(stdout);
          }
          // A client of a full disk tries again later, as a real one would.
          if (err) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    if (mode == "filler") return 0;  // never reached: the writers run until the process is killed
    if (mode == "fill-syncs") {
      writers.emplace_back([&] {
        for (uint64_t shown = 0; !stop.load(); std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
          // Read under the lock: every commit printed before the line was
          // acknowledged before the count was read.
          std::lock_guard l(out);
          const uint64_t n = (*db)->LogSyncs();
          if (n == shown) continue;
          shown = n;
          std::printf("synced %llu\n", static_cast<unsigned long long>(n));
          std::fflush(stdout);
        }
      });
    }
    char c;
    while (read(0, &c, 1) > 0) {
    }
    stop = true;
    writers.clear();
    (*db)->Close();
    std::printf("closed\n");
    std::fflush(stdout);
    return 0;
  }
  if (mode != "writer") return 2;
  for (uint64_t i = 0;; ++i) {
    auto tx = (*db)->NewTransaction(kxctx::Context::Background(), "writer", true);
    db::UInt64 v(i);
    if (tx->SetValue(db::TableKey(db::Table(1), db::UInt64(i)), v) ||
        tx->SetValue(db::TableKey(db::Table(2), db::UInt64(i)), v)) {
      return 1;
    }
    if (tx->Commit()) return 1;
    std::printf("%llu\n", static_cast<unsigned long long>(i));
    std::fflush(stdout);
  }
}
