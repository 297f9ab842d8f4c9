#include <fcntl.h>

#include <ctime>
#include <iostream>

#include <fmt/format.h>

#include "cmd/qx-db-cli/command/cmd_dump/internal.h"
#include "cmd/qx-db-cli/command/cmd_dump/source.h"
#include "cmd/qx-db-cli/command/shared/command.h"
#include "util/kxarchive/gzip_writer.h"
#include "util/kxfs/atomic.h"
#include "util/kxfs/kxfs.h"
#include "util/kxfs/path.h"
#include "util/kxio/os_file.h"

namespace orvane::qxdbcli::command::cmd_dump {
namespace {

// The backup is a copy of the whole database, which the server keeps
// readable by its owner only; so is the copy.
constexpr uint32_t kBackupMode = 0600;
// The name of the file being written, beside its target.
constexpr const char* kPartialSuffix = ".partial";

std::string DefaultBackupName() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "qx-db-dump-%Y-%m-%d_%H-%M-%S_UTC.gz", &utc);
  return buf;
}

// Passes the body on and remembers its size and its last byte: a dump that
// the server cut short ends without a line feed.
class BodyCounter : public kxio::Writer {
 public:
  explicit BodyCounter(kxio::Writer& dst) : dst_(dst) {}
  kxio::IOResult Write(std::string_view p) override {
    kxio::IOResult r = dst_.Write(p);
    if (r.n > 0) {
      size_ += r.n;
      last_ = p[static_cast<size_t>(r.n) - 1];
    }
    return r;
  }
  int64_t Size() const { return size_; }
  bool EndsWithLineFeed() const { return size_ == 0 || last_ == '\n'; }

 private:
  kxio::Writer& dst_;
  int64_t size_ = 0;
  char last_ = 0;
};

}  // namespace

void runBackup(const CLI::App&, const BackupOptions& opts) {
  const std::string path = opts.file.empty() ? DefaultBackupName() : opts.file;

  auto exists = kxfs::Exists(path);
  if (!exists) {
    std::cerr << "Failed to check if target file exists: " << exists.error().Text();
    return;
  }
  if (*exists && !opts.force) {
    std::cerr << "Target file exists. Use --force to replace it or remove it manually before saving the dump";
    return;
  }

  auto body = openDBDumpEndpoint(opts.endpoint);
  if (!body) {
    std::cerr << "Failed to request DB dump from Orvane endpoint:  " << body.error().Text() << "\n";
    return;
  }
  std::unique_ptr<DumpResponse> response = std::move(*body);

  // The dump is written beside its target and renamed over it only once it
  // is whole and on disk: a failed backup leaves no file that looks like a
  // backup, and a --force backup that fails keeps the one it would replace.
  const std::string partial = path + kPartialSuffix;
  auto file = kxio::OsFile::Open(partial, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kBackupMode);
  if (!file) {
    std::cerr << "Failed to create output file:  " << file.error().Text() << "\n";
    return;  // the response is closed on the way out
  }
  auto fail = [&](std::string_view what, const kxerr::Error& err) {
    (void)(*file)->Close();       // the failure being reported is the one that matters
    (void)kxfs::Remove(partial);  // nothing to keep; a leftover is named as partial
    std::cerr << what << " " << err.Text() << "\n";
    shared::Exit(1);
  };

  kxarchive::GzipWriter gzip(**file);
  BodyCounter counter(gzip);
  kxio::CopyResult copied = kxio::Copy(counter, *response);
  if (copied.err) fail("Failed to write dump data to file: ", copied.err);
  const bool complete = counter.EndsWithLineFeed();

  if (kxerr::Error err = gzip.Close()) fail("failed to close gzip writer: ", err);
  if (kxerr::Error err = (*file)->Sync()) fail("failed to sync output file: ", err);
  if (kxerr::Error err = (*file)->Close()) fail("failed to close output file: ", err);
  if (kxerr::Error err = kxfs::Rename(partial, path)) fail("failed to move output file into place: ", err);
  if (kxerr::Error err = kxfs::SyncDir(kxfs::Dir(path))) {
    // The file is whole; only its name may not survive a crash of the machine.
    std::cerr << "failed to sync output directory:  " << err.Text() << "\n";
    shared::Exit(1);
  }
  // Dropping the response closes its connection, which cannot fail here.
  response.reset();

  if (!complete) {
    // Kept as received (a restore refuses it); the status tells a script
    // that the copy is not a whole database.
    std::cerr << fmt::format("DB dump saved to {} is incomplete: the server stopped before the end of the dump. "
                             "Size: {} bytes\n",
                             path, counter.Size());
    shared::Exit(1);
  }
  std::cout << fmt::format("DB dump was saved to {}. Size: {} bytes\n", path, counter.Size());
}

}  // namespace orvane::qxdbcli::command::cmd_dump
