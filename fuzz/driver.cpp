// The driver of the fuzz targets outside libFuzzer: it runs every input once
// through LLVMFuzzerTestOneInput, so that `make test` keeps the targets
// compiling and every past finding mended, and it writes a target's seeds
// into a corpus directory for `make fuzz`.
//
//   <target> [--write-seeds <dir>] [<file or directory>...]
//
// Without --write-seeds it runs the target's seeds, then every regular file
// of the given paths (directories recursively, in name order; a missing
// directory is skipped). A finding aborts the program.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A target without seeds of its own has none; a target's definition wins.
__attribute__((weak)) std::vector<std::string> OrvaneFuzzSeeds() { return {}; }

namespace {

namespace fs = std::filesystem;

void Run(const std::string& input) {
  // A copy of its own, so that reading past the end is caught as it would
  // be under libFuzzer.
  std::vector<uint8_t> copy(input.begin(), input.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
}

bool ReadFile(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// FNV-1a, for stable file names of seeds.
uint64_t Fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

int WriteSeeds(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  for (const std::string& seed : OrvaneFuzzSeeds()) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%016llx", static_cast<unsigned long long>(Fnv(seed)));
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--write-seeds") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: %s [--write-seeds <dir>] [<file or directory>...]\n", argv[0]);
        return 2;
      }
      return WriteSeeds(argv[i + 1]);
    }
    paths.emplace_back(std::move(arg));
  }
  size_t ran = 0;
  for (const std::string& seed : OrvaneFuzzSeeds()) {
    Run(seed);
    ++ran;
  }
  for (const fs::path& p : paths) {
    std::error_code ec;
    if (!fs::exists(p, ec)) continue;
    std::vector<fs::path> files;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(p);
    }
    for (const fs::path& f : files) {
      std::string input;
      if (!ReadFile(f, input)) {
        std::fprintf(stderr, "cannot read %s\n", f.c_str());
        return 1;
      }
      std::fprintf(stderr, "running %s\n", f.c_str());
      Run(input);
      ++ran;
    }
  }
  std::fprintf(stderr, "ran %zu inputs\n", ran);
  return 0;
}
