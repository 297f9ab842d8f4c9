#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmd/qx-db-cli/command/cmd_dump/internal.h"
#include "cmd/qx-db-cli/command/cmd_dump/source.h"
#include "cmd/qx-db-cli/command/shared/command.h"
#include "cmd/qx-db-cli/command/shared/driver.h"
#include "cmd/qx-db-cli/command/shared/output.h"
#include "util/kxctx/kxctx.h"
#include "util/kxfs/atomic.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/path.h"
#include "util/kxio/lines.h"
#include "util/kxos/kxos.h"

namespace orvane::qxdbcli::command::cmd_dump {
namespace {

constexpr int64_t kMaxRecordLine = 100 * 1024 * 1024;
// As the server makes its own database directory.
constexpr uint32_t kDBDirMode = 0700;

// Standard input, unbuffered: the line reader does its own buffering.
class StdinReader : public kxio::Reader {
 public:
  kxio::IOResult Read(std::span<char> p) override {
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, p.data(), p.size());
      if (n > 0) return {n, {}};
      if (n == 0) return {0, kxio::ErrEOF};
      if (errno != EINTR) return {0, kxerr::Wrap(kxos::LastError(), "read /dev/stdin")};
    }
  }
};

// A record's bytes as they are, borrowed from the decoding buffers for the
// one write that copies them.
class RawBytes final : public db::Key {
 public:
  explicit RawBytes(std::string_view b) : b_(b) {}
  db::MarshalResult MarshalTo(db::MutableBytes buf) const override {
    if (buf.size() < b_.size()) return {0, kxerr::New("buffer too small for the record")};
    if (!b_.empty()) std::memcpy(buf.data(), b_.data(), b_.size());
    return {b_.size(), {}};
  }
  size_t Size() const override { return b_.size(); }
  std::string String() const override {
    const auto* p = reinterpret_cast<const uint8_t*>(b_.data());
    return db::Encoded(db::ByteView(p, b_.size())).String();
  }

 private:
  std::string_view b_;
};

// Stores each line of the dump as one record of tx. A refused record is
// reported here and stops the copy; the caller tells that stop from a
// failed read by Stopped.
class RecordWriter : public kxio::Writer {
 public:
  explicit RecordWriter(db::LLTx& tx) : tx_(tx) {}

  kxio::IOResult Write(std::string_view line) override {
    if (line.empty()) return {0, {}};
    const int64_t n = static_cast<int64_t>(line.size());
    if (line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!Store(line)) {
      stopped_ = true;
      return {0, kStopped};
    }
    ++records_;
    return {n, {}};
  }

  bool Stopped() const { return stopped_; }
  int64_t Records() const { return records_; }

 private:
  inline static const kxerr::Error kStopped = kxerr::New("record refused");

  bool Store(std::string_view line) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos) {
      std::cerr << fmt::format("Malformed record {} in DB dump: not 2 columns\n", records_);
      return false;
    }
    if (kxerr::Error err = shared::DecodeBase64(line.substr(0, tab), key_)) {
      std::cerr << fmt::format("Failed to parse key of record {} of DB dump: {}\n", records_, err.Text());
      return false;
    }
    if (kxerr::Error err = shared::DecodeBase64(line.substr(tab + 1), value_)) {
      std::cerr << fmt::format("Failed to parse value of record {} of DB dump: {}\n", records_, err.Text());
      return false;
    }
    if (kxerr::Error err = tx_.SetValue(RawBytes(key_), RawBytes(value_))) {
      std::cerr << fmt::format("Failed to save record {} of DB dump into DB: {}\n", records_, err.Text());
      return false;
    }
    return true;
  }

  db::LLTx& tx_;
  std::string key_, value_;  // decoding buffers, reused line after line
  int64_t records_ = 0;
  bool stopped_ = false;
};

// The input the options name, open; the close runs when the command ends.
struct Input {
  std::shared_ptr<kxio::Reader> reader;
  std::function<kxerr::Error()> close;
};

std::optional<Input> OpenInput(const RestoreOptions& opts) {
  Input in;
  if (!opts.endpoint.empty()) {
    auto body = openDBDumpEndpoint(opts.endpoint);
    if (!body) {
      std::cerr << "Failed to request DB dump from Orvane endpoint  " << body.error().Text() << "\n";
      return std::nullopt;
    }
    in.reader = std::shared_ptr<DumpResponse>(std::move(*body));
    in.close = [] { return kxerr::Error(); };
  } else if (!opts.file.empty()) {
    auto file = openDBDumpFile(opts.file);
    if (!file) {
      std::cerr << "Failed to read dump file:  " << file.error().Text() << "\n";
      return std::nullopt;
    }
    in.reader = file->reader;
    in.close = file->close;
  } else {
    in.reader = std::make_shared<StdinReader>();
    in.close = [] { return kxerr::Error(); };
  }
  return in;
}

}  // namespace

RestoreResult restoreRecords(db::LLTx& tx, kxio::Reader& in) {
  RecordWriter records(tx);
  kxio::CopyResult copied = kxio::CopyLinesLen(records, in, kMaxRecordLine);
  RestoreResult out;
  out.records = records.Records();
  out.refused = records.Stopped();
  if (!out.refused) out.err = copied.err;
  return out;
}

void keepBulkMemory() {
  // Hints only: the restore works with the allocator's defaults too.
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the allocator's largest
  (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

std::unique_ptr<db::LLTx> newRestoreTx(db::LLDb& database) {
  std::unique_ptr<db::LLTx> tx = database.NewTransaction(kxctx::Context::Background(), "DumpDB.RestoreDB", true);
  if (auto* unguarded = dynamic_cast<db::UnguardedWrites*>(tx.get())) unguarded->WriteUnguarded();
  return tx;
}

namespace {

// Writes the dump of in into the database in dbDir (created when missing),
// deleting what it held first when wipe is set, all in one transaction; the
// database is closed again before it returns. False when the restore failed,
// its message printed.
bool RestoreInto(const std::string& dbDir, bool wipe, kxio::Reader& in, int64_t& records) {
  auto driver = shared::NewDriver(dbDir, {db::rocksdrv::CreateIfMissing(true)});
  if (!driver) {
    std::cerr << "Failed to initialize DB driver: " << driver.error().Text() << "\n";
    return false;
  }

  keepBulkMemory();
  std::unique_ptr<db::LLTx> tx = newRestoreTx(driver->DB());
  struct DiscardOnExit {
    db::LLTx& tx;
    ~DiscardOnExit() { tx.Discard(); }
  } discard{*tx};

  if (wipe) {
    if (kxerr::Error err = shared::DeleteAllKeys(*tx)) {
      std::cerr << "Failed to wipe DB before dump restoration  " << err.Text() << "\n";
      return false;
    }
  }

  const RestoreResult restored = restoreRecords(*tx, in);
  if (restored.refused) return false;
  if (restored.err) {
    std::cerr << fmt::format("Failed save DB dump record {}: {}\n", restored.records, restored.err.Text());
    return false;
  }
  if (kxerr::Error err = tx->Commit()) {
    std::cerr << fmt::format("Failed commit DB dump: {}\n", err.Text());
    return false;
  }
  records = restored.records;
  return true;
}

// Removes the entries that a failed restore left in a directory that was
// empty before it.
void EmptyAgain(const std::string& dir) {
  auto entries = kxfs::ReadDir(dir);
  if (!entries) return;  // the restore's own failure is the one reported
  for (const kxfs::FileInfo& e : *entries) (void)kxfs::RemoveAll(dir + "/" + e.name);
}

}  // namespace

// The input is opened before the database is touched. An existing database
// has its old content deleted inside the same transaction that writes the
// dump; a new one is written in a directory of its own beside the target and
// renamed into place once it is whole and synced. Either way a restore that
// fails for any reason leaves the target as it was.
void runRestore(const CLI::App& cmd, const RestoreOptions& opts) {
  if (!shared::OptionGiven(cmd, "db-dir")) {
    std::cerr << fmt::format("--{} option is required when restoring DB dump into local storage\n", "db-dir");
    shared::Exit(1);
  }
  std::string dir = shared::OptionValue(cmd, "db-dir");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  auto existed = kxfs::IsDir(dir, {.SkipNotExist = true});
  if (!existed) {
    std::cerr << "Failed to check if target DB exists " << existed.error().Text();
    return;
  }
  if (*existed && !opts.force) {
    std::cerr << "Target DB exists. Use --force to replace it or remove it manually before restoring the dump ";
    return;
  }

  std::optional<Input> input = OpenInput(opts);
  if (!input) return;
  struct CloseOnExit {
    Input& in;
    // Nothing is left to report once the command has ended.
    ~CloseOnExit() { (void)in.close(); }
  } closer{*input};

  int64_t records = 0;
  if (*existed) {
    auto entries = kxfs::ReadDir(dir);
    const bool wasEmpty = entries && entries->empty();
    if (!RestoreInto(dir, true, *input->reader, records)) {
      if (wasEmpty) EmptyAgain(dir);
      return;
    }
    if (kxerr::Error err = syncDirFiles(dir)) {
      std::cerr << fmt::format("Failed to sync restored DB: {}\n", err.Text());
      return;
    }
  } else {
    const std::string parent = kxfs::Dir(kxfs::Clean(dir));
    if (kxerr::Error err = kxfs::MkdirAll(parent, kDBDirMode)) {
      std::cerr << "Failed to initialize DB driver: " << err.Text() << "\n";
      return;
    }
    // mkdtemp makes it with the mode the server gives its database directory.
    std::string beside = dir + ".restore-XXXXXX";
    if (::mkdtemp(beside.data()) == nullptr) {
      std::cerr << "Failed to initialize DB driver: " << kxos::PathErrno("mkdir", beside, errno).Text() << "\n";
      return;
    }
    static_assert(kDBDirMode == 0700, "mkdtemp's mode");
    bool placed = false;
    struct RemoveUnlessPlaced {
      const std::string& path;
      const bool& placed;
      // A failure here leaves a directory named as a restore's leftover.
      ~RemoveUnlessPlaced() {
        if (!placed) (void)kxfs::RemoveAll(path);
      }
    } cleanup{beside, placed};

    if (!RestoreInto(beside, false, *input->reader, records)) return;
    if (kxerr::Error err = syncDirFiles(beside)) {
      std::cerr << fmt::format("Failed to sync restored DB: {}\n", err.Text());
      return;
    }
    if (kxerr::Error err = kxfs::Rename(beside, dir)) {
      std::cerr << fmt::format("Failed to move restored DB into place: {}\n", err.Text());
      return;
    }
    placed = true;
    if (kxerr::Error err = kxfs::SyncDir(parent)) {
      std::cerr << fmt::format("Failed to sync restored DB: {}\n", err.Text());
      return;
    }
  }
  std::cout << fmt::format("DB dump was restored. Records count: {}\n", records);
}

}  // namespace orvane::qxdbcli::command::cmd_dump
