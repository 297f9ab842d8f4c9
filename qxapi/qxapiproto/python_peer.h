// Test support: Debian's own Python (/usr/bin/python3, with its grpcio and
// protobuf) as an independent peer of the API, with modules generated from
// our schema files into a temporary directory of the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::qxapiproto::testing {

class PythonPeer {
 public:
  // What every script may import ("from peer_support import committed"): a
  // commit that loses to a concurrent transaction, the core's own event
  // transactions among them, answers success false and no error, and a real
  // client writes the whole transaction again.
  static constexpr const char* kSupport = R"PY(
import time

def committed(run, tries=50, pause=0.05):
    """run() makes one whole transaction and returns its answers, the
    commit's last. Runs it again while the commit lost to another one; any
    other outcome (success, an error answer) is the caller's to check."""
    for _ in range(tries):
        answers = run()
        last = answers[-1] if answers else None
        lost = (last is not None and last.HasField("tx_commit") and not last.tx_commit.success
                and not any(a.error.code for a in answers))
        if not lost:
            return answers
        time.sleep(pause)
    raise SystemExit("the commit lost to another transaction %d times in a row" % tries)

def tx_requests(api, name, build, writable=True):
    """The requests of one transaction on the Tx stream: the open, one
    request for each of build (each fills the message it is given) and, for a
    writable one, the commit."""
    m = api.TxAPI.ClientMessage(request_id=0)
    m.tx_open.name = name
    m.tx_open.writable = api.TxAPI.Open.Request.WRITABLE if writable else api.TxAPI.Open.Request.NOT_WRITABLE
    yield m
    for i, b in enumerate(build):
        m = api.TxAPI.ClientMessage(request_id=i + 1)
        b(m)
        yield m
    if writable:
        m = api.TxAPI.ClientMessage(request_id=len(build) + 1)
        m.tx_commit.SetInParent()
        yield m
)PY";

  // Runs the script named first on the command line and ends the
  // interpreter without its final clean-up. grpcio's call objects take their
  // call's lock when they are collected, and the interpreter's clean-up
  // collects them after it has stopped the daemon threads, one of which (the
  // feeder of a streaming call's requests) may have been stopped holding
  // that lock: the clean-up then waits forever. The script's own threads
  // are joined first, and its exit code and last error are those of a plain
  // run.
  static constexpr const char* kLauncher = R"PY(
import os, runpy, sys, threading, traceback

def run():
    sys.argv = sys.argv[1:]
    try:
        runpy.run_path(sys.argv[0], run_name="__main__")
        return 0
    except SystemExit as e:
        if e.code is None or isinstance(e.code, int):
            return e.code or 0
        print(e.code, file=sys.stderr)
        return 1
    except BaseException:
        traceback.print_exc()
        return 1

code = run()
for t in threading.enumerate():
    if t is not threading.main_thread() and not t.daemon:
        t.join()
sys.stdout.flush()
sys.stderr.flush()
os._exit(code)
)PY";

#ifdef ORVANE_QXAPI_SCHEMA
  // The client API's schema. REQUIRES: ASSERT_NO_FATAL_FAILURE around Setup
  // in the test.
  void Setup(bool withGrpc) {
    std::vector<std::string> files;
    for (const char* f : {"google/rpc/status.proto", "qxapiproto/base_types.proto",
                          "qxapiproto/resource_types.proto", "qxapiproto/api_types.proto",
                          "qxapiproto/import.proto", "qxapiproto/api.proto"}) {
      files.push_back(std::string(ORVANE_QXAPI_SCHEMA) + "/" + f);
    }
    Setup(withGrpc, {ORVANE_QXAPI_SCHEMA}, files);
  }
#endif

  // Modules of files, found below importDirs as protoc takes them ("dir" or
  // "prefix=dir"). REQUIRES: ASSERT_NO_FATAL_FAILURE around Setup.
  void Setup(bool withGrpc, const std::vector<std::string>& importDirs,
             const std::vector<std::string>& files) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qxapi-peer-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::string cmd = std::string(ORVANE_PROTOC);
    for (const auto& d : importDirs) cmd += " -I" + d;
    cmd += " --python_out=" + dir_.string();
    if (withGrpc)
      cmd += std::string(" --grpc_python_out=") + dir_.string() +
             " --plugin=protoc-gen-grpc_python=" + ORVANE_GRPC_PYTHON_PLUGIN;
    for (const auto& f : files) cmd += " " + f;
    auto [rc, out] = Run(cmd);
    ASSERT_EQ(rc, 0) << cmd << "\n" << out;
    Write("peer_support.py", kSupport);
    Write("peer_main.py", kLauncher);
  }

  ~PythonPeer() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& Dir() const { return dir_; }

  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(dir_ / name, std::ios::binary) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs script (written to the directory) with args; exit code and output.
  std::pair<int, std::string> Python(const std::string& script,
                                     const std::string& args = "") const {
    Write("peer.py", script);
    return Run("cd " + dir_.string() + " && /usr/bin/python3 peer_main.py peer.py " + args);
  }

  static std::pair<int, std::string> Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, "popen failed"};
    std::array<char, 4096> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int rc = pclose(p);
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace orvane::qxapiproto::testing
