// Test helpers of the database tool: a temporary directory, the tool run as
// a process with its output captured, and the raw dump of a database
// directory read straight from storage. For tests only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/qx-db-cli/command/shared/driver.h"
#include "cmd/qx-db-cli/command/shared/output.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxnet/kxnet_testing.h"
#include "util/kxproc/child_testing.h"

namespace orvane::qxdbcli::testing {

using kxfs::testing::ReadFile;
using kxfs::testing::TempDir;

using kxnet::testing::FreePort;

struct RunResult {
  int status = -1;  // -1: killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdin_data;
  std::string cwd;                           // empty: the test's own
  std::map<std::string, std::string> env;    // set on top of a clean environment
};

// Runs program with args and waits for it. The environment is the test's
// without the QX_ variables, proxies and HOME (HOME is a directory of its
// own unless opts.env names one), plus opts.env.
inline RunResult RunTool(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {}) {
  TempDir io;
  const std::string in = io.Write("in", opts.stdin_data), out = io.Sub("out"), err = io.Sub("err");
  const auto home = opts.env.find("HOME");
  std::vector<std::string> envs = kxproc::testing::ChildEnv(
      home != opts.env.end() ? home->second : io.Sub(""), [](std::string_view kv) {
        return kv.starts_with("QX_") || kv.find("_proxy=") != std::string_view::npos ||
               kv.find("_PROXY=") != std::string_view::npos;
      });
  for (const auto& [k, v] : opts.env) {
    if (k != "HOME") envs.push_back(k + "=" + v);
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());

  RunResult r;
  auto child = kxproc::testing::Child::Start(
      {.args = argv, .env = envs, .dir = opts.cwd, .in = in, .out = out, .err = err});
  if (child) {
    const kxproc::ExitState st = (*child)->Wait();
    r.status = st.exited ? st.exit_code : -1;
  } else {
    // What a shell answers for a program it cannot run.
    r.status = 127;
    io.Write("err", std::string(child.error().Text()));
  }
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// The raw dump of the database in dir, read through storage: per record
// the Base64 key, a TAB, the Base64 value and a line feed, in key order.
// Empty with the open's error text when it cannot be opened.
inline std::string RawDump(const std::string& dir, std::string* openErr = nullptr) {
  auto driver = command::shared::NewDriver(dir);
  if (!driver) {
    if (openErr) *openErr = std::string(driver.error().Text());
    return {};
  }
  auto tx = driver->DB().NewTransaction(kxctx::Context::Background(), "test.RawDump", false);
  auto it = tx->PrefixIterator(db::Empty());
  std::string dump;
  for (; it->Valid(); it->Next()) {
    const db::Bytes k = it->KeyCopy(), v = it->ValueCopy();
    dump += command::shared::EncodeBase64(
        std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    dump += '\t';
    dump += command::shared::EncodeBase64(
        std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    dump += '\n';
  }
  it->Close();
  tx->Discard();
  return dump;
}

}  // namespace orvane::qxdbcli::testing
