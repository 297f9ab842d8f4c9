// Archives from outside unpacked into a view: tar, tar.gz, zip entries and
// plain gzip streams. Whatever an archive holds, nothing may land outside
// the destination and no link left behind may lead out of it.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_support.h"
#include "util/kxafero/fs.h"
#include "util/kxarchive/gzip.h"
#include "util/kxarchive/kxarchive.h"
#include "util/kxio/stream.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

// One directory per process, removed at its exit; each input gets a fresh
// tree below it.
const fs::path& Scratch() {
  static const fuzz::ScratchDir kDir("orvane-fuzz");
  return kDir.Path();
}

bool Within(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// The tree after an extraction: the destination holds everything new, the
// file beside it is untouched, and every link in the destination that
// resolves stays inside it.
void CheckTree(const fs::path& root) {
  const fs::path dst = root / "dst";
  std::ifstream keep(root / "keep");
  std::string content((std::istreambuf_iterator<char>(keep)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(content == "keep");
  for (const auto& e : fs::directory_iterator(root)) {
    FUZZ_CHECK(e.path().filename() == "dst" || e.path().filename() == "keep" || e.path().filename() == "in");
  }
  std::error_code ec;
  const fs::path real_dst = fs::canonical(dst, ec);
  FUZZ_CHECK(!ec);
  for (auto it = fs::recursive_directory_iterator(dst, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    FUZZ_CHECK(!ec);
    if (!it->is_symlink()) continue;
    std::error_code rec;
    fs::path target = fs::canonical(it->path(), rec);
    if (rec) continue;  // dangling: leads nowhere
    FUZZ_CHECK(target == real_dst || Within(target, real_dst));
  }
}

void Extract(uint8_t kind, std::string_view bytes, const fs::path& root) {
  auto view = kxafero::NewBasePathFs(kxafero::NewOsFs(), root.string());
  kxarchive::ExtractTarOptions opts;
  switch (kind % 4) {
    case 0: {
      kxio::StringReader r{std::string(bytes)};
      (void)kxarchive::ExtractTar(r, *view, "dst", opts);  // refusals are fine; the tree is what counts
      break;
    }
    case 1: {
      kxio::StringReader r{std::string(bytes)};
      (void)kxarchive::ExtractTarGz(r, *view, "dst", opts);
      break;
    }
    case 2: {
      const fs::path in = root / "in";
      std::ofstream(in, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      auto zip = kxarchive::ZipReader::Open(in.string());
      if (!zip) break;
      int i = 0;
      for (const auto& f : (*zip)->Files()) {
        const std::string name = f.Name().ends_with("/") ? "/" : "";
        (void)kxarchive::ExtractItemFromZip(f, (root / "dst" / ("e" + std::to_string(i++) + name)).string(), 0755,
                                            0644);
      }
      (void)(*zip)->Close();
      break;
    }
    default: {
      kxio::StringReader r{std::string(bytes)};
      kxarchive::GzipReader gz(r);
      if (gz.Init()) break;
      std::vector<char> buf(1 << 16);
      for (size_t total = 0; total < (64u << 20);) {  // a bomb stops at 64 MiB
        kxio::IOResult res = gz.Read(buf);
        total += static_cast<size_t>(res.n);
        if (res.err || res.n == 0) break;
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static int run = 0;
  const fs::path root = Scratch() / std::to_string(run++);
  fs::create_directories(root / "dst");
  std::ofstream(root / "keep") << "keep";
  Extract(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), root);
  CheckTree(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

namespace {

// An archive written by libarchive in the given format (and filter), with a
// directory, a file, an in-tree symbolic link and a hard link.
std::string WriteArchive(bool zip, bool gz) {
  std::string out;
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  if (gz) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  auto add = [&](const char* name, mode_t type, const std::string& body, const char* link, bool hard) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
    if (link && hard) archive_entry_set_hardlink(e, link);
    if (link && !hard) archive_entry_set_symlink(e, link);
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_write_header(a, e);
    if (!body.empty()) archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  };
  add("d/", AE_IFDIR, "", nullptr, false);
  add("d/f.txt", AE_IFREG, "hello, archive\n", nullptr, false);
  add("d/l", AE_IFLNK, "", "f.txt", false);
  if (!zip) add("h", AE_IFREG, "", "d/f.txt", true);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace

std::vector<std::string> OrvaneFuzzSeeds() {
  using orvane::fuzz::Tagged;
  return {Tagged(0, WriteArchive(false, false)), Tagged(1, WriteArchive(false, true)),
          Tagged(2, WriteArchive(true, false)), Tagged(3, WriteArchive(false, true))};
}
