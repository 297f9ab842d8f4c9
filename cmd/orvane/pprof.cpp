// The profiler pages of the debug server, in the form this runtime can give:
// the command line, symbol lookup, the allocator's report and the threads.
// No sampling profiler or tracer is linked into the server, so "profile" and
// "trace" say so instead of answering with an empty profile.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include "util/kxhttp/message.h"

#include "cmd/orvane/debug.h"

// The programs' allocator, when the process runs on it (see
// cmake/dependencies.cmake): glibc's report would then count only what was
// allocated before it took over, nothing.
extern "C" void MallocExtension_GetStats(char* buffer, int length) __attribute__((weak));

namespace orvane::server {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Options whose values are credentials; the data-library ones keep their
// "LibID=" part so that the page still tells which library it was.
bool IsSecretOption(std::string_view name, bool& keepLibID) {
  keepLibID = name.starts_with("--data-library-");
  return name == "--primary-storage-s3-key" || name == "--primary-storage-s3-secret" ||
         name == "--data-library-s3-key" || name == "--data-library-s3-secret";
}

std::string MaskValue(std::string_view value, bool keepLibID) {
  if (keepLibID) {
    if (auto eq = value.find('='); eq != std::string_view::npos)
      return std::string(value.substr(0, eq + 1)) + "***";
  }
  return "***";
}

}  // namespace

// The process's arguments as the kernel holds them, NUL-separated, with the
// values of the S3 credential options replaced by "***".
std::string maskedCommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool maskNext = false;
  bool nextKeepsLibID = false;
  for (const auto& a : args) {
    if (maskNext) {
      out.push_back(MaskValue(a, nextKeepsLibID));
      maskNext = false;
      continue;
    }
    std::string_view name = a;
    std::string_view value;
    const auto eq = name.find('=');
    if (eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool keep = false;
    if (!IsSecretOption(name, keep)) {
      out.push_back(a);
    } else if (eq != std::string_view::npos) {
      out.push_back(std::string(name) + "=" + MaskValue(value, keep));
    } else {
      out.push_back(a);
      maskNext = true;
      nextKeepsLibID = keep;
    }
  }
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text.push_back('\0');
    text += out[i];
  }
  return text;
}

namespace {

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> args;
  const std::string raw = ReadFile("/proc/self/cmdline");
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

constexpr std::string_view kIndex =
    "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of this process, credentials masked<br>\n"
    "<a href=\"heap\">heap</a>: the memory allocator's report<br>\n"
    "<a href=\"threads\">threads</a>: every thread of this process with its name and state<br>\n"
    "<a href=\"symbol\">symbol</a>: symbol lookup; POST addresses joined by '+'<br>\n"
    "profile: a CPU profile (no profiler is linked into this server)<br>\n"
    "trace: an execution trace (no tracer is linked into this server)<br>\n"
    "</body>\n</html>\n";

void Index(const kxhttp::Request&, kxhttp::Response& res) {
  res.set_content(std::string(kIndex), "text/html; charset=utf-8");
}

void Cmdline(const kxhttp::Request&, kxhttp::Response& res) {
  res.set_content(maskedCommandLine(ProcessArgs()), "text/plain; charset=utf-8");
}

std::string SymbolName(uint64_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

// GET tells that lookup is available; a POST body (or the query of a GET)
// of hexadecimal addresses joined by '+' gets one line per resolved address.
void Symbol(const kxhttp::Request& req, kxhttp::Response& res) {
  std::string list = req.method == "POST" ? req.body : "";
  if (list.empty()) {
    if (auto q = req.target.find('?'); q != std::string::npos) list = req.target.substr(q + 1);
  }
  std::string out;
  if (list.empty()) {
    out = "num_symbols: 1\n";
  } else {
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find('+', start);
      if (end == std::string::npos) end = list.size();
      const std::string word = list.substr(start, end - start);
      start = end + 1;
      char* rest = nullptr;
      const uint64_t addr = std::strtoull(word.c_str(), &rest, 0);
      if (word.empty() || rest == nullptr || *rest != '\0') continue;
      const std::string name = SymbolName(addr);
      if (!name.empty()) out += fmt::format("{:#x} {}\n", addr, name);
    }
  }
  res.set_content(out, "text/plain; charset=utf-8");
}

void Heap(const kxhttp::Request&, kxhttp::Response& res) {
  if (MallocExtension_GetStats != nullptr) {
    // Its report with the size classes fits in a few KiB; the buffer leaves
    // room for many more.
    std::string report(256 << 10, '\0');
    MallocExtension_GetStats(report.data(), static_cast<int>(report.size()));
    report.resize(std::strlen(report.c_str()));
    res.set_content(report, "text/plain; charset=utf-8");
    return;
  }
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  if (f == nullptr) {
    res.status = 500;
    res.set_content("cannot open a memory stream for the allocator's report",
                    "text/plain; charset=utf-8");
    return;
  }
  const int rc = malloc_info(0, f);
  std::fclose(f);
  std::string report(buf, size);
  std::free(buf);
  if (rc != 0) {
    res.status = 500;
    res.set_content("the allocator gave no report", "text/plain; charset=utf-8");
    return;
  }
  res.set_content(report, "application/xml");
}

void Threads(const kxhttp::Request&, kxhttp::Response& res) {
  std::vector<long> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long tid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0') tids.push_back(tid);
    }
    closedir(d);
  }
  std::sort(tids.begin(), tids.end());
  std::string out = fmt::format("threads: {}\n", tids.size());
  for (long tid : tids) {
    const std::string dir = fmt::format("/proc/self/task/{}/", tid);
    std::string name = ReadFile(dir + "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // The state letter follows the parenthesised name in stat.
    const std::string stat = ReadFile(dir + "stat");
    std::string state = "?";
    if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size())
      state = stat.substr(p + 2, 1);
    out += fmt::format("{} {} {}\n", tid, state, name);
  }
  res.set_content(out, "text/plain; charset=utf-8");
}

kxhttp::Handler NotLinked(std::string what) {
  return [what = std::move(what)](const kxhttp::Request&, kxhttp::Response& res) {
    res.status = 501;
    res.set_content(
        fmt::format("{} is not available: no profiler is linked into this server\n", what),
        "text/plain; charset=utf-8");
  };
}

void Unknown(const kxhttp::Request&, kxhttp::Response& res) {
  res.status = 404;
  res.set_content("Unknown profile\n", "text/plain; charset=utf-8");
}

}  // namespace

void initPProfHandlers(Router& router) {
  AddAnyMethod(router, "/debug/pprof/", Index);
  AddAnyMethod(router, "/debug/pprof/cmdline", Cmdline);
  AddAnyMethod(router, "/debug/pprof/profile", NotLinked("a CPU profile"));
  AddAnyMethod(router, "/debug/pprof/symbol", Symbol);
  AddAnyMethod(router, "/debug/pprof/trace", NotLinked("an execution trace"));
  AddAnyMethod(router, "/debug/pprof/heap", Heap);
  AddAnyMethod(router, "/debug/pprof/threads", Threads);
  AddAnyMethod(router, "/debug/pprof/.+", Unknown);
}

}  // namespace orvane::server
