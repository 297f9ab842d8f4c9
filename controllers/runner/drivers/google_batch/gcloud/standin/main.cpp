// A stand-in for the cloud command-line tool and its batch service, for the
// runner's tests: the command lines the runner uses, and jobs run by bash on
// this machine as process groups of their own, each under a supervisor that
// records its end in the state directory. Only the state directory is shared
// between calls, so jobs outlive every call and a restart of the server.
//
// The state directory is named by ORVANE_GCLOUD_STATE (made 0700: the
// definitions hold secrets). Its "knobs.json", read at every call, bends
// the answers for tests:
//   project, region        the defaults' answers ("test-project", "test-region")
//   defaults_fail          the default queries fail
//   defaults_empty         the default queries answer nothing
//   record_argv            each argv is appended as a JSON line to "argv.log"
//   submit_says_exists     a submit creates the job, then reports "already exists"
//   not_found_caps         "NOT FOUND" in place of "not found"
//   fail                   {"<command>": {"stderr": text, "times": n}}: the next n runs of
//                          config, submit, describe, list, cancel or delete fail with text
//   failed_without_events  a failed job gets no events and no exit code
//   vanish_on_end          an ended job disappears
//   state_delay            seconds between the state changes of a job
//   job_env                {"NAME": value}: set in every job over its definition's variables,
//                          as a job machine that sees other files than the server would
// A job that outlives its "maxRunDuration" is killed and ends FAILED with the
// event "task exceeded its maximum run duration of Ns", naming no exit code.
//
// Single-threaded: it forks freely.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// run() compares this text as one whole argument, so a command line with any other projection is
// refused. shown() builds the same fields by hand, and the two must change together.
constexpr const char* kFormat = "json(name,status.runDuration,status.state,status.statusEvents)";

// The image's account commands are never run for real: the host's accounts
// stay as they are. The definition's PATH is left as given.
constexpr const char* kShims = R"(
userdel() { :; }
groupadd() { :; }
useradd() { :; }
usermod() { :; }
chown() {
  if [ "${1:-}" = "-R" ]; then return 0; fi
  command chown "$@" 2>/dev/null || true
}
sudo() {
  while [ $# -gt 0 ]; do
    case "$1" in
      --*) shift ;;
      *) break ;;
    esac
  done
  "$@"
}
)";

// Set once at the start of run(), before any path is built from it. Forked processes inherit it.
std::string g_root;
// An flock belongs to the open file, not to the process, so a forked process using this same
// descriptor would share the lock with its parent instead of competing for it.
int g_lock = -1;

// Ends the process with std::exit, so a Locked on the stack is not destroyed; the lock goes when
// the process's descriptor closes. Code 1 reports a failed command, code 2 a command line that was
// not understood.
[[noreturn]] void fail(const std::string& text, int code = 1) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(code);
}

// Must not be nested: a second flock on the same descriptor succeeds at once, and the inner
// destructor would then release the lock while the outer scope still counts on it. For this reason
// change(), which locks by itself, is called only without the lock.
struct Locked {
  Locked() { ::flock(g_lock, LOCK_EX); }
  ~Locked() { ::flock(g_lock, LOCK_UN); }
};

void openLock() {
  // O_CLOEXEC keeps the descriptor out of the job's bash, which could otherwise hold the lock's
  // open file for as long as it runs.
  g_lock = ::open((g_root + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (g_lock < 0) fail("ERROR: (gcloud) cannot open the state lock");
}

// These states are final: change() refuses to leave them, and a cancel of such a job changes
// nothing in its status.
bool isTerminal(const std::string& s) {
  return s == "SUCCEEDED" || s == "FAILED" || s == "CANCELLED";
}

// UTC with six digits of microseconds, put together by hand because strftime knows no fractions.
// 1.5 seconds after the epoch gives "1970-01-01T00:00:01.500000Z".
std::string now() {
  const auto t = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%06lldZ", buf, static_cast<long long>(micros));
  return out;
}

// Wall time, because the start is stored in status.json by the submitting process and subtracted
// later in the supervisor.
double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing file and malformed JSON both give nullopt; the parser is called with exceptions off
// and marks bad input as discarded.
std::optional<Json> readJson(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Json j = Json::parse(in, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Writes a neighbour file and renames it over the target, so a reader without the lock, such as
// knob(), sees either the old or the new text in full. The temporary name is fixed, so two writers
// of one path must be kept apart by the lock.
void writeJson(const std::string& path, const Json& j) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("ERROR: (gcloud) cannot write " + path);
  const std::string text = j.dump();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    fail("ERROR: short write");
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

// A missing, malformed or non-object file counts as an empty object, which leaves every knob at
// its default.
Json knobs() {
  Json k = readJson(g_root + "/knobs.json").value_or(Json::object());
  return k.is_object() ? k : Json::object();
}
// Only a JSON true switches a knob on; 1 or "true" count as off.
bool knob(const char* name) {
  Json k = knobs();
  return k.contains(name) && k[name].is_boolean() && k[name].get<bool>();
}

// Writes each byte of the name as two hex digits, so "a-1" becomes "612d31". A slash or dots in a
// name therefore cannot lead out of the jobs directory, two names never share a directory, and
// sorting the directories sorts the names by their bytes.
std::string jobDir(const std::string& name) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : name) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return g_root + "/jobs/" + hex;
}

bool jobExists(const std::string& name) { return fs::is_directory(jobDir(name)); }

// Empty for an unknown job and also for one whose status file cannot be read; describe, cancel and
// delete answer "not found" to both.
std::optional<Json> status(const std::string& name) {
  return readJson(jobDir(name) + "/status.json");
}

// A deleted job stays deleted. Without the test, writeJson could not open a file in the missing
// directory and would end the process.
void setStatus(const std::string& name, const Json& info) {
  if (jobExists(name)) writeJson(jobDir(name) + "/status.json", info);
}

// Returns the stored records in the byte order of the names, since directory iteration has no
// fixed order. An entry without a readable status is skipped, and an unreadable jobs directory
// gives an empty list.
std::vector<Json> jobs() {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_root + "/jobs", ec))
    dirs.push_back(e.path().string());
  std::sort(dirs.begin(), dirs.end());
  std::vector<Json> out;
  for (const auto& d : dirs) {
    if (auto j = readJson(d + "/status.json")) out.push_back(*j);
  }
  return out;
}

// Fails this run when a knob asks for it. REQUIRES: the lock is held.
void injected(const std::string& command) {
  Json k = knobs();
  if (!k.contains("fail") || !k["fail"].contains(command)) return;
  Json& f = k["fail"][command];
  // An entry without "times" counts as 0 and injects nothing.
  const int times = f.value("times", 0);
  if (times <= 0) return;
  // The lowered count is saved first because fail() does not return. With times 2, two runs fail
  // and leave 1 and then 0; the third run passes.
  f["times"] = times - 1;
  writeJson(g_root + "/knobs.json", k);
  fail(f.value("stderr", std::string("ERROR: injected failure")));
}

[[noreturn]] void notFound(const std::string& name) {
  fail("ERROR: (gcloud.batch.jobs) NOT_FOUND: job " + name +
       (knob("not_found_caps") ? " NOT FOUND" : " not found"));
}

// Cuts a stored record down to the requested fields, which keeps the private "_started" out of the
// answers. The record must hold "name" and "status": indexing a const object with a missing key is
// undefined.
Json shown(const Json& info) {
  const Json& st = info["status"];
  Json s = Json::object();
  s["runDuration"] = st.value("runDuration", std::string("0s"));
  s["state"] = st.value("state", std::string());
  s["statusEvents"] = st.contains("statusEvents") ? st["statusEvents"] : Json::array();
  return Json{{"name", info["name"]}, {"status", s}};
}

// An empty description is replaced by the state text, such as "Job state is set from QUEUED to
// SCHEDULED for job."; from and to are used only there.
Json event(const std::string& from, const std::string& to, const std::string& description = "") {
  return Json{{"type", "STATUS_CHANGED"},
              {"eventTime", now()},
              {"description", description.empty()
                                  ? "Job state is set from " + from + " to " + to + " for job."
                                  : description}};
}

// Moves a job to a new state in one locked read and write. Returns false when the job is gone or
// has already ended, so a cancel that came first is never overwritten by the supervisor's own
// verdict.
bool change(const std::string& name, const std::string& state, const std::vector<Json>& extra = {},
            bool noEvents = false) {
  Locked lock;
  auto info = status(name);
  if (!info || isTerminal((*info)["status"]["state"].get<std::string>())) return false;
  Json& st = (*info)["status"];
  if (noEvents) {
    // Drops the whole history, including the events of the earlier state changes.
    st["statusEvents"] = Json::array();
  } else {
    // The extra events go in ahead of the state change they explain.
    for (const auto& e : extra) st["statusEvents"].push_back(e);
    st["statusEvents"].push_back(event(st["state"].get<std::string>(), state));
  }
  st["state"] = state;
  // The cast cuts the fraction off: 3.9 seconds are shown as "3s".
  st["runDuration"] =
      std::to_string(static_cast<long long>(epochSeconds() - (*info)["_started"].get<double>())) +
      "s";
  setStatus(name, *info);
  return true;
}

// Called with the lock held, so no other process writes into the directory while it is being
// emptied.
void removeJob(const std::string& name) {
  std::error_code ec;
  fs::remove_all(jobDir(name), ec);
}

void killJob(const std::string& name) {
  std::ifstream in(jobDir(name) + "/pgid");
  long pgid = 0;
  // A missing or unreadable file leaves pgid at 0 and nothing is signalled. The bound matters:
  // group 0 means the caller's own group, and group 1 would turn into kill(-1), which reaches
  // every process the user may signal.
  if (in >> pgid && pgid > 1) ::killpg(static_cast<pid_t>(pgid), SIGKILL);
}

void sleepSeconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The job's supervisor: runs the script and records its end.
void supervise(const std::string& name, const Json& definition) {
  const double delay = knobs().value("state_delay", 0.0);
  // Indexed without tests, because submit() has already checked this path down to the script's
  // text.
  const Json& spec = definition["taskGroups"][0]["taskSpec"];
  const Json& runnable = spec["runnables"][0];
  // The job sees this map and nothing of the caller's environment. Later layers replace earlier
  // ones: with FOO=1 in the definition and FOO=2 in "job_env", the job gets FOO=2 alone.
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"HOME", "/tmp"}};
  if (runnable.contains("environment") && runnable["environment"].contains("variables")) {
    for (const auto& [k, v] : runnable["environment"]["variables"].items()) {
      if (v.is_string()) env[k] = v.get<std::string>();
    }
  }
  const Json k = knobs();
  if (k.contains("job_env") && k["job_env"].is_object()) {
    // Within this loop, name is the variable's name and hides the job's.
    for (const auto& [name, v] : k["job_env"].items()) {
      if (v.is_string()) env[name] = v.get<std::string>();
    }
  }
  std::optional<long> limit;
  std::smatch m;
  const std::string maxRun = spec.value("maxRunDuration", std::string());
  // The whole text must be digits and an "s": "90s" sets a limit of 90 seconds, while "2m", "1.5s"
  // or no value leave the job without a limit.
  if (std::regex_match(maxRun, m, std::regex(R"((\d+)s)"))) limit = std::stol(m[1]);
  for (const char* state : {"SCHEDULED", "RUNNING"}) {
    sleepSeconds(delay);
    // The job was cancelled or deleted while it waited, so its script is never started.
    if (!change(name, state)) return;
  }
  // The shims are shell functions placed before the script; bash prefers a function to a program
  // of the same name on the PATH.
  const std::string script =
      std::string(kShims) + "\n" + runnable["script"]["text"].get<std::string>();
  // These strings must outlive the execve below, since envp only points into them.
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Parent and child both call setpgid, so the group exists whichever of them runs first; each
  // killpg on this pid depends on that.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A failed chdir or execve ends the child with 127, which is then reported like an exit code
    // of the script itself.
    if (::chdir("/") != 0) ::_exit(127);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* argv[] = {"bash", "-c", script.c_str(), nullptr};
    ::execve("/bin/bash", const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return;
  ::setpgid(pid, pid);
  {
    // The test and the write of pgid share one lock. A delete that came earlier is noticed here
    // and the new group is killed; one that comes later finds the pgid file and kills the group
    // itself.
    Locked lock;
    // A job deleted meanwhile is no job to run.
    if (!jobExists(name)) {
      ::killpg(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::ofstream(jobDir(name) + "/pgid") << pid;
  }
  int wstatus = 0;
  bool timedOut = false;
  // The steady clock keeps the limit right when the wall clock is set. Without a limit the value
  // is never looked at.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit.value_or(0));
  for (;;) {
    // Without a limit this blocks until bash ends. With one it returns 0 while bash runs, and the
    // loop looks again every 20 milliseconds.
    const pid_t r = ::waitpid(pid, &wstatus, limit ? WNOHANG : 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (limit && std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      ::killpg(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    if (limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The job's other processes go with it.
  ::killpg(pid, SIGKILL);
  sleepSeconds(delay);
  // Read only now, so a test can still turn the knob while the job runs. It has no effect on a job
  // that succeeds.
  const bool noEvents = knob("failed_without_events");
  // Tested first, because the kill at the deadline would otherwise be reported below as exit code
  // 137.
  if (timedOut) {
    change(name, "FAILED",
           {event("RUNNING", "FAILED",
                  "task exceeded its maximum run duration of " + std::to_string(*limit) + "s")},
           noEvents);
  } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) {
    change(name, "SUCCEEDED");
  } else {
    // Death by a signal is given as 128 plus its number, as shells do: SIGTERM, 15, gives 143.
    const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    change(name, "FAILED",
           {event("RUNNING", "FAILED",
                  "Task state is updated from RUNNING to FAILED with exit code " +
                      std::to_string(code) + ".")},
           noEvents);
  }
  // The end is recorded before the job is removed, under separate locks, so a query in between can
  // still see the final state.
  if (knob("vanish_on_end")) {
    Locked lock;
    removeJob(name);
  }
}

// Forks twice. The caller reaps the middle process, which exits at once, and so returns without
// waiting for the job or leaving a zombie behind.
void startSupervisor(const std::string& name, const Json& definition) {
  const pid_t child = ::fork();
  if (child < 0) fail("ERROR: (gcloud) cannot start the job");
  if (child > 0) {
    ::waitpid(child, nullptr, 0);
    return;
  }
  // The grandchild is the supervisor: in a session of its own, it outlives
  // this call and the server.
  ::setsid();
  if (::fork() != 0) ::_exit(0);
  ::close(g_lock);
  openLock();  // a lock of its own: the caller's descriptor is shared
  const int devnull = ::open("/dev/null", O_RDWR);
  // The supervisor and its job give up the caller's pipes; a caller reading the output to its end
  // would otherwise wait until the job is over.
  for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
  supervise(name, definition);
  ::_exit(0);
}

// Creates the job under the lock, then starts it with the lock released. The definition is taken
// from standard input up to its end.
void submit(const std::string& name) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json definition = Json::parse(input, nullptr, false);
  // Each test guards the next one, so their order matters; supervise() relies on all of them.
  const bool valid = !definition.is_discarded() && definition.is_object() &&
                     definition.contains("taskGroups") && definition["taskGroups"].is_array() &&
                     !definition["taskGroups"].empty() &&
                     definition["taskGroups"][0].contains("taskSpec") &&
                     definition["taskGroups"][0]["taskSpec"].contains("runnables") &&
                     definition["taskGroups"][0]["taskSpec"]["runnables"].is_array() &&
                     !definition["taskGroups"][0]["taskSpec"]["runnables"].empty() &&
                     definition["taskGroups"][0]["taskSpec"]["runnables"][0].contains("script") &&
                     definition["taskGroups"][0]["taskSpec"]["runnables"][0]["script"]
                         .value("text", Json())
                         .is_string();
  if (!valid) fail("ERROR: (gcloud.batch.jobs.submit) INVALID_ARGUMENT: bad job definition");
  Json info;
  bool saysExists = false;
  {
    Locked lock;
    // Comes before anything is created, so an injected failure leaves no job and the same name can
    // be submitted again.
    injected("submit");
    if (jobExists(name))
      fail("ERROR: (gcloud.batch.jobs.submit) ALREADY_EXISTS: job " + name + " already exists");
    ::mkdir(jobDir(name).c_str(), 0700);
    writeJson(jobDir(name) + "/definition.json", definition);
    info =
        Json{{"name", name},
             {"_started", epochSeconds()},
             {"status",
              Json{{"state", "QUEUED"}, {"runDuration", "0s"}, {"statusEvents", Json::array()}}}};
    setStatus(name, info);
    saysExists = knob("submit_says_exists");
  }
  // Text still buffered would be copied into the forked processes, where a fail() would flush it a
  // second time.
  std::fflush(stdout);
  startSupervisor(name, definition);
  if (saysExists)
    fail("ERROR: (gcloud.batch.jobs.submit) ALREADY_EXISTS: job " + name + " already exists");
  // Prints the record as it was created, so the answer says QUEUED even if the supervisor has
  // already moved the job on.
  std::cout << shown(info).dump() << "\n";
}

// With is_name the value is a regular expression to be found in the name; otherwise it is a state
// the job must not be in.
struct Clause {
  bool is_name;
  std::string value;
};

// "name ~ ^ab AND status.state != FAILED" gives the clauses {true, "^ab"} and {false, "FAILED"}.
// Values cannot contain spaces, and an empty filter is refused as a bad clause.
std::vector<Clause> parseFilter(const std::string& expr) {
  std::vector<Clause> out;
  size_t start = 0;
  for (;;) {
    const size_t end = expr.find(" AND ", start);
    const std::string part =
        expr.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch m;
    if (std::regex_match(part, m, std::regex(R"(name ~ (\S+))"))) {
      out.push_back({true, m[1]});
    } else if (std::regex_match(part, m, std::regex(R"(status\.state != (\S+))"))) {
      out.push_back({false, m[1]});
    } else {
      fail("ERROR: (gcloud.batch.jobs.list) INVALID_ARGUMENT: bad filter clause '" + part + "'");
    }
    if (end == std::string::npos) break;
    // Steps over the five characters of " AND ".
    start = end + 5;
  }
  return out;
}

// All clauses must hold. The name is searched, not matched in full, so "b" accepts "abc" unless
// the expression is anchored.
bool matches(const Json& info, const std::vector<Clause>& clauses) {
  const std::string name = info.value("name", std::string());
  const std::string state = info["status"].value("state", std::string());
  for (const auto& c : clauses) {
    if (c.is_name) {
      try {
        if (!std::regex_search(name, std::regex(c.value))) return false;
      } catch (const std::regex_error&) {
        fail("ERROR: (gcloud.batch.jobs.list) INVALID_ARGUMENT: bad regular expression " + c.value);
      }
    } else if (state == c.value) {
      return false;
    }
  }
  return true;
}

int run(const std::vector<std::string>& argv) {
  const char* dir = std::getenv("ORVANE_GCLOUD_STATE");
  if (dir == nullptr || *dir == '\0') fail("ERROR: (gcloud) ORVANE_GCLOUD_STATE is not set");
  g_root = dir;
  std::error_code ec;
  fs::create_directories(g_root + "/jobs", ec);
  ::chmod(g_root.c_str(), 0700);
  ::chmod((g_root + "/jobs").c_str(), 0700);
  openLock();
  // Done before the arguments are checked, so refused command lines are recorded too. JSON escapes
  // line breaks, which keeps each call on one line.
  if (knob("record_argv")) {
    Locked lock;
    std::ofstream(g_root + "/argv.log", std::ios::app) << Json(argv).dump() << "\n";
  }
  if (argv.empty() || argv[0] != "--quiet")
    fail("ERROR: (gcloud) the stand-in takes --quiet first: " + Json(argv).dump(), 2);
  const std::vector<std::string> a(argv.begin() + 1, argv.end());
  using V = std::vector<std::string>;
  if (a == V{"config", "get-value", "core/project"} ||
      a == V{"config", "get-value", "compute/region"}) {
    Json k;
    {
      Locked lock;
      // Both default queries draw on the same "config" count.
      injected("config");
      k = knobs();
    }
    if (k.value("defaults_fail", false))
      fail("ERROR: (gcloud.config.get-value) configuration is unavailable");
    if (k.value("defaults_empty", false)) {
      std::cout << "\n";
      return 0;
    }
    std::cout << (a[2] == "core/project" ? k.value("project", std::string("test-project"))
                                         : k.value("region", std::string("test-region")))
              << "\n";
    return 0;
  }
  // The exact count n comes first: it keeps the comparisons within bounds and fixes where the
  // suffix starts. The arguments between prefix and suffix, such as the job name in a[3], are not
  // checked here.
  auto head = [&](size_t n, const V& prefix, const V& suffix) {
    if (a.size() != n || !std::equal(prefix.begin(), prefix.end(), a.begin())) return false;
    return std::equal(suffix.begin(), suffix.end(), a.end() - static_cast<long>(suffix.size()));
  };
  if (head(8, {"batch", "jobs", "submit"}, {"--config", "-", "--format", kFormat})) {
    submit(a[3]);
    return 0;
  }
  if (head(6, {"batch", "jobs", "describe"}, {"--format", kFormat})) {
    std::optional<Json> info;
    {
      Locked lock;
      injected("describe");
      info = status(a[3]);
    }
    if (!info) notFound(a[3]);
    std::cout << shown(*info).dump() << "\n";
    return 0;
  }
  if (head(7, {"batch", "jobs", "list", "--filter"}, {"--format", kFormat})) {
    // Parsed before the injection, so a bad filter does not use up one of the failures asked for.
    const auto clauses = parseFilter(a[4]);
    Json out = Json::array();
    {
      Locked lock;
      injected("list");
      // One lock spans the whole listing, so no job changes state halfway through it.
      for (const auto& j : jobs()) {
        if (matches(j, clauses)) out.push_back(shown(j));
      }
    }
    std::cout << out.dump() << "\n";
    return 0;
  }
  if (head(4, {"batch", "jobs", "cancel"}, {})) {
    Locked lock;
    injected("cancel");
    auto info = status(a[3]);
    if (!info) notFound(a[3]);
    // The kill wakes the supervisor, but its change() has to wait for this lock and then finds
    // CANCELLED already recorded, so the killed script is not reported as FAILED.
    killJob(a[3]);
    Json& st = (*info)["status"];
    // Cancelling an ended job succeeds and keeps its state.
    if (!isTerminal(st["state"].get<std::string>())) {
      st["statusEvents"].push_back(event(st["state"].get<std::string>(), "CANCELLED"));
      st["state"] = "CANCELLED";
      setStatus(a[3], *info);
    }
    return 0;
  }
  if (head(4, {"batch", "jobs", "delete"}, {})) {
    Locked lock;
    injected("delete");
    if (!status(a[3])) notFound(a[3]);
    // Must precede the removal, which takes the pgid file with it.
    killJob(a[3]);
    removeJob(a[3]);
    return 0;
  }
  fail("ERROR: (gcloud) unrecognized arguments: " + Json(a).dump(), 2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
}
