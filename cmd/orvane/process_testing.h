// What the tests that run the server program as a process share: a
// directory of their own per test, and the environment a child server gets
// (the test's, without the QX_ settings that would configure it, and a home
// of its own). Test binaries only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace orvane::server::testing {

// The configuration, the database, the main root and the process's output
// of one test, removed with it.
class Dir {
 public:
  Dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-server-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  std::string Sub(const std::string& name) const { return (path_ / name).string(); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return Sub(name);
  }

 private:
  std::filesystem::path path_;
};

// The test's environment without QX_ settings, with home as HOME.
inline std::vector<std::string> ServerEnv(const std::string& home) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("QX_", 0) != 0 && kv.rfind("HOME=", 0) != 0) envs.push_back(kv);
  }
  envs.push_back("HOME=" + home);
  return envs;
}

}  // namespace orvane::server::testing
