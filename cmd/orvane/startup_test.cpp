#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/orvane/flags/flags.h"
#include "util/kxfs/kxfs_testing.h"
#include "util/kxproc/child_testing.h"

extern char** environ;

namespace orvane::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Result {
  int status = -1;
  std::string out, err;
};

using kxfs::testing::ReadFile;

// Runs the probe with args and an environment made of ours without any QX_
// variable, plus env.
Result RunProbe(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const std::string& cwd = "") {
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-probe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string in = (dir / "in").string(), out = (dir / "out").string(), err = (dir / "err").string();
  std::ofstream(in) << "";
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.rfind("QX_", 0) == 0 || env.contains(kv.substr(0, kv.find('=')))) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) {
    if (!v.empty() || k != "HOME") envs.push_back(k + "=" + v);
  }
  std::vector<std::string> argv = {ORVANE_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = kxproc::testing::Child::Start({.args = argv, .env = envs, .dir = cwd, .in = in, .out = out, .err = err});
  Result r;
  if (child) {
    const kxproc::ExitState st = (*child)->Wait();
    r.status = st.exited ? st.exit_code : -1;
  } else {
    ADD_FAILURE() << child.error().Text();
  }
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  std::filesystem::remove_all(dir);
  return r;
}

// A listening socket on 127.0.0.1; port 0 picks a free one.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(bool keep) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (keep) {
      listen(fd, 1);
    } else {
      close(fd), fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("orvane-startup-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_);
    config_ = (root_ / "orvane.yaml").string();
    std::ofstream(config_) << "core: {grpc: {listen: \"127.0.0.1:6345\"}, db: {path: " << (root_ / "db").string() << "}}\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Free ports for every address the port check binds, and the main root.
  std::vector<std::string> Ports() {
    Listener a(false), b(false), c(false);
    return {"--listen-port", std::to_string(a.port), "--listen-http-port", std::to_string(b.port),
            "--monitoring-port", std::to_string(c.port), "--main-root", (root_ / "main").string()};
  }
  std::vector<std::string> With(std::vector<std::string> args) {
    auto p = Ports();
    args.insert(args.end(), p.begin(), p.end());
    return args;
  }

  std::filesystem::path root_;
  std::string config_;
};

TEST_F(StartupTest, CommandLineErrorsAndStatuses) {
  // Files the operator names may be of any type; none may stop the start.
  const std::string fifo = (root_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // expected text of the standard error (substring)
  };
  const std::vector<Case> cases = {
      {"an unknown option is printed by the parser, then indented", {"--bogus"}, 1,
       "The following argument was not expected: --bogus\nRun with --help for more information.\n"
       "Invalid command line options\n    The following argument was not expected: --bogus\n"},
      {"a value that is no number", {"--listen-port", "abc"}, 1,
       "Invalid command line options\n    invalid argument for flag '--listen-port': invalid integer \"abc\"\n"},
      {"a missing value", {"--config"}, 1, "Invalid command line options\n    --config: 1 required FILE.yaml missing\n"},
      {"https without TLS is the sentinel's text alone", With({"--listen-address", "https://10.0.0.5"}), 2,
       std::string(flags::ErrHTTPSButNoTLS.Text()) + "\n"},
      {"a bad file wins over --version", With({"--version", "--config", "/nonexistent.yaml"}), 2,
       "Invalid command line options\n    load config: load from file \"/nonexistent.yaml\": no such file or "
       "directory\n"},
      {"a directory as the TLS files is the option's load error",
       With({"--listen-tls=" + root_.string() + "," + root_.string()}), 2,
       "'--listen-tls' option certificate load error: read " + root_.string() + ": is a directory\n"},
      {"a FIFO as the TLS key is refused without waiting for a writer",
       With({"--listen-tls=" + config_ + "," + fifo}), 2,
       "'--listen-tls' option certificate load error: \"" + fifo + "\" is a named pipe, not a regular file\n"},
      {"a directory as the configuration file", With({"--version", "--config", root_.string()}), 2,
       "load config: load from file \"" + root_.string() + "\": read " + root_.string() + ": is a directory\n"},
      {"a FIFO as the configuration file", With({"--version", "--config", fifo}), 2,
       "load config: load from file \"" + fifo + "\": \"" + fifo + "\" is a named pipe, not a regular file\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result r = RunProbe(tc.args);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_THAT(r.err, HasSubstr(tc.err));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(StartupTest, VersionAfterTheConfigurationIsLoaded) {
  Result r = RunProbe(With({"--version", "--config", config_}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "probe\n");
  // The file names every path the server keeps: no main root is made.
  EXPECT_FALSE(std::filesystem::exists(root_ / "main"));
}

TEST_F(StartupTest, WithoutHomeTheMainRootIsUnderTheCurrentDirectory) {
  auto args = With({"--version"});
  args.erase(args.end() - 2, args.end());  // no --main-root
  Result r = RunProbe(args, {{"HOME", ""}}, root_.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(root_ / ".orvane" / "backend"));
  EXPECT_THAT(r.err, HasSubstr("failed to detect user home location"));
  EXPECT_THAT(r.err,
              HasSubstr("Failed to detect user's home directory, '--main-root' will be stored in a currend directory."));
}

TEST_F(StartupTest, HelpOnStandardOutputWithStatusOne) {
  Result r = RunProbe({"--help"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("Usage: orvane"));
  for (const char* shown : {"Listen options", "--listen-tls", "QX_LISTEN_TLS", "Runner options (Google Batch)"}) {
    EXPECT_THAT(r.out, HasSubstr(shown));
  }
  for (const char* hidden : {"--log-extended", "--debug-port", "Behavior options", "--no-auth"}) {
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr(hidden)));
  }
  EXPECT_EQ(r.err, "");
}

TEST_F(StartupTest, TakenListenPortIsAnotherInstance) {
  Listener taken(true);
  auto args = With({"--version", "--config", config_});
  args[std::find(args.begin(), args.end(), "--listen-port") - args.begin() + 1] = std::to_string(taken.port);
  Result r = RunProbe(args, {{"HOME", "/home/someone"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::vector<std::string> want = {
      "",
      "Probably another instance of Orvane Backend is running.",
      "If it's intentional, you can specify a set of settings for this instance:",
      "",
      "\t--listen-port 11234 \\",
      "\t--listen-http-port 11235 \\",
      "\t--monitoring-port 11236 \\",
      "\t--main-root /home/someone/anotherOrvane",
      "",
      "Detailed errors:",
      "",
  };
  ASSERT_GE(lines.size(), want.size() + 1) << r.err;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "line " << i;
  EXPECT_THAT(lines[want.size()], StartsWith("Listen address: "));
  // Only the taken address is reported; the text ends with a line feed of
  // its own before the one that ends the output.
  ASSERT_EQ(lines.size(), want.size() + 2) << r.err;
  EXPECT_EQ(lines.back(), "");
}

// The probe with its standard input and output as pipes, for tests that
// talk to it while it runs.
class Session {
 public:
  Session(const std::vector<std::string>& args, const std::string& errPath) {
    std::vector<std::string> argv = {ORVANE_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = kxproc::testing::Child::Start({.args = argv, .pipe_in = true, .pipe_out = true, .err = errPath});
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return;
    child_ = std::move(*started);
    to_ = child_->TakeStdin();
    from_.emplace(child_->TakeStdout());
  }
  ~Session() {
    to_.Close();
    if (child_) child_->Wait();
  }
  // The next line of the probe's output, without its line feed.
  std::string Line() { return from_ ? from_->Next().value_or("<eof>") : "<eof>"; }
  // Sends one command and waits until the probe has run it.
  void Send(const std::string& cmd) {
    Write(cmd);
    ASSERT_EQ(Line(), "done");
  }
  void Write(const std::string& cmd) {
    const std::string l = cmd + "\n";
    ASSERT_EQ(write(to_.Get(), l.data(), l.size()), ssize_t(l.size()));
  }
  void Signal(int sig) { (void)child_->Signal(sig); }
  // Closes the input and gives the exit status.
  int Finish() {
    to_.Close();
    const kxproc::ExitState st = child_->Wait();
    return st.exited ? st.exit_code : -1;
  }

 private:
  std::unique_ptr<kxproc::testing::Child> child_;
  kxproc::Fd to_;
  std::optional<kxproc::testing::LineReader> from_;
};

class LoggingTest : public StartupTest {
 protected:
  // The configuration file with the core and the given logging section.
  std::vector<std::string> Configured(const std::string& logging) {
    std::ofstream(config_) << "core: {grpc: {listen: \"127.0.0.1:6345\"}, db: {path: " << (root_ / "db").string() << "}}\nlogging: " << logging << "\n";
    return With({"--config", config_});
  }
  std::string err() { return (root_ / "stderr").string(); }
};

TEST_F(LoggingTest, DirDestinationCopiesMarkedRecordsToTheConsole) {
  const auto logDir = root_ / "logs";
  Session s(Configured("{level: info, destinations: [{type: dir, path: " + logDir.string() + "}]}"), err());
  ASSERT_EQ(s.Line(), "ready");
  s.Send("cli error marked-last");
  s.Send("first info marked-first");
  s.Write("log fatal the-end");
  EXPECT_EQ(s.Finish(), 1);

  const std::string file = ReadFile((logDir / "orvane.log").string());
  const std::string console = ReadFile(err());
  EXPECT_THAT(file, HasSubstr(R"("msg":"marked-last","k":"v","__logToCLI":"1")"));
  EXPECT_THAT(file, HasSubstr("marked-first"));
  EXPECT_THAT(file, HasSubstr("the-end"));
  EXPECT_THAT(console, HasSubstr("marked-last"));
  EXPECT_THAT(console, ::testing::Not(HasSubstr("__logToCLI")));
  EXPECT_THAT(console, ::testing::Not(HasSubstr("marked-first")));
  EXPECT_THAT(console, HasSubstr("the-end"));
}

TEST_F(LoggingTest, ConsoleCopyStartsAtTheConsoleLoggersLevel) {
  const auto logDir = root_ / "logs";
  auto args = Configured("{level: debug, destinations: [{type: dir, path: " + logDir.string() + "}]}");
  args.insert(args.end(), {"--log-level", "warn"});
  Session s(args, err());
  ASSERT_EQ(s.Line(), "ready");
  s.Send("cli info below-the-console");
  s.Send("cli warn at-the-console");
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_THAT(ReadFile((logDir / "orvane.log").string()), HasSubstr("below-the-console"));
  EXPECT_THAT(ReadFile(err()), ::testing::Not(HasSubstr("below-the-console")));
  EXPECT_THAT(ReadFile(err()), HasSubstr("at-the-console"));
}

TEST_F(LoggingTest, StandardOutputDestinationMakesNoSecondCopy) {
  Session s(Configured("{level: info, destinations: [{path: stdout}]}"), err());
  ASSERT_EQ(s.Line(), "ready");
  s.Write("cli error only-once");
  // The record arrives on the probe's output before its "done".
  EXPECT_THAT(s.Line(), HasSubstr(R"("level":"error","ts":)"));
  EXPECT_EQ(s.Line(), "done");
  EXPECT_EQ(s.Finish(), 0);
  EXPECT_THAT(ReadFile(err()), ::testing::Not(HasSubstr("only-once")));
}

TEST_F(LoggingTest, NoDestinationDisablesTheServiceLog) {
  Session s(Configured("{destinations: []}"), err());
  ASSERT_EQ(s.Line(), "ready");
  s.Write("log fatal unseen");
  EXPECT_EQ(s.Finish(), 1);
  const std::string console = ReadFile(err());
  EXPECT_THAT(console, HasSubstr("No logging destinations are specified. Logging is completely disabled!"));
  EXPECT_THAT(console, ::testing::Not(HasSubstr("unseen")));
}

// Debug records hold resource data: the log directories the server makes
// and the files it writes are its owner's alone, rotating or not.
TEST_F(LoggingTest, LogFilesAndTheDirectoriesMadeForThemAreTheOwnersAlone) {
  const auto dir = root_ / "rotating" / "log", single = root_ / "single" / "sub" / "one.log";
  Session s(Configured("{destinations: [{type: dir, path: " + dir.string() + "}, {path: " + single.string() +
                       ", rotation: false}]}"),
            err());
  ASSERT_EQ(s.Line(), "ready");
  s.Send("log warn written");
  EXPECT_EQ(s.Finish(), 0);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  };
  for (const auto& [path, want] : std::vector<std::pair<std::filesystem::path, int>>{
           {root_ / "rotating", 0700}, {dir, 0700}, {dir / "orvane.log", 0600},
           {root_ / "single", 0700}, {single.parent_path(), 0700}, {single, 0600}}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(mode(path), want);
  }
  EXPECT_THAT(ReadFile(single.string()), HasSubstr("written"));
}

TEST_F(LoggingTest, OneSignalReopensEveryFile) {
  const auto a = root_ / "a" / "one.log", b = root_ / "b" / "two.log";
  Session s(Configured("{destinations: [{path: " + a.string() + ", rotation: false}, {path: " + b.string() +
                       ", rotation: false}]}"),
            err());
  ASSERT_EQ(s.Line(), "ready");
  s.Send("log warn before");
  for (const auto& p : {a, b}) std::filesystem::rename(p, p.string() + ".1");
  s.Signal(SIGUSR1);
  for (int i = 0; i < 500 && !(std::filesystem::exists(a) && std::filesystem::exists(b)); ++i) {
    usleep(10000);
  }
  s.Send("log warn after");
  EXPECT_EQ(s.Finish(), 0);
  for (const auto& p : {a, b}) {
    SCOPED_TRACE(p.string());
    EXPECT_THAT(ReadFile(p.string() + ".1"), HasSubstr("before"));
    EXPECT_THAT(ReadFile(p.string() + ".1"), ::testing::Not(HasSubstr("after")));
    EXPECT_THAT(ReadFile(p.string()), HasSubstr("after"));
  }
}

TEST_F(LoggingTest, FailedReopenEndsTheProcessAfterReopeningTheRest) {
  const auto a = root_ / "a" / "one.log", b = root_ / "b" / "two.log";
  Session s(Configured("{destinations: [{path: " + a.string() + ", rotation: false}, {path: " + b.string() +
                       ", rotation: false}]}"),
            err());
  ASSERT_EQ(s.Line(), "ready");
  std::filesystem::remove_all(root_ / "a");
  std::filesystem::rename(b, b.string() + ".1");
  s.Signal(SIGUSR1);
  EXPECT_EQ(s.Line(), "<eof>");
  EXPECT_EQ(s.Finish(), 2);
  EXPECT_TRUE(std::filesystem::exists(b));
  EXPECT_THAT(ReadFile(err()), HasSubstr("logs reopen failed (tiggered by signal \"User defined signal 1\"): "
                                        "failed to reopen \"" + a.string() + "\""));
}

// ParseFlags reads the process's own environment: these cases set it.
class ParseFlagsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& v : set_) unsetenv(v.c_str());
  }
  void Set(const std::string& k, const std::string& v) {
    setenv(k.c_str(), v.c_str(), 1);
    set_.push_back(k);
  }
  flags::AppFlags Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orvane");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    auto f = flags::ParseFlags(kxlog::Nop(), int(argv.size()), argv.data());
    EXPECT_TRUE(f) << (f ? "" : f.error().Text());
    return f ? *f : flags::AppFlags{};
  }
  std::vector<std::string> set_;
};

TEST_F(ParseFlagsTest, EnvironmentSetToTheEmptyTextCounts) {
  Set("QX_LOG_LEVEL", "");
  Set("QX_NO_LOG_ROTATION", "");
  Set("QX_LISTEN_TLS_IPS", "10.0.0.1,10.0.0.2");
  flags::AppFlags f = Parse({});
  EXPECT_EQ(f.Logging.level, "");
  EXPECT_EQ(f.Logging.ZapLevel(), kxlog::Level::kInfo);
  EXPECT_TRUE(f.Logging.no_rotation);
  EXPECT_FALSE(f.Logging.no_compression);
  // One variable is one list item.
  EXPECT_EQ(f.Listen.self_signed_tls_ips, (std::vector<std::string>{"10.0.0.1,10.0.0.2"}));
  // The command line wins over the variable, which wins over the default.
  Set("QX_LOG_LEVEL", "error");
  EXPECT_EQ(Parse({}).Logging.level, "error");
  EXPECT_EQ(Parse({"--log-level", "debug"}).Logging.level, "debug");
  Set("QX_NO_LOG_ROTATION", "false");
  EXPECT_FALSE(Parse({}).Logging.no_rotation);
}

TEST_F(ParseFlagsTest, DefaultsListsMapsAndOptionalValues) {
  flags::AppFlags f = Parse({"--listen-tls", "c.pem,k.pem", "--self-signed-tls-ip", "127.0.0.1",
                             "--self-signed-tls-ip=::1", "--data-library-fs", "a=/x", "--data-library-fs=b=/y",
                             "--data-library-s3-no-data-integrity", "a=", "--auth-ldap-tls", "--keep-workdirs",
                             "1h30m", "--", "--log-level", "x"});
  // A separate value is not the optional value's: TLS stays empty and the
  // argument is ignored; the bare LDAP option gives its own value.
  EXPECT_EQ(f.Listen.tls_files, "");
  EXPECT_FALSE(f.Listen.HasTLS());
  EXPECT_EQ(f.Auth.LDAP.TLS, "enabled");
  EXPECT_TRUE(f.Auth.LDAP.HasTLS());
  EXPECT_EQ(f.Auth.LDAP.TLSCertFile(), "");
  EXPECT_TRUE(f.Auth.LDAP.LDAPCfg().tls.certificates.empty());
  EXPECT_FALSE(f.Auth.LDAP.LDAPCfg().defaultDN);
  EXPECT_EQ(f.Listen.self_signed_tls_ips, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(f.DataLibrary.FS.Paths, (std::map<std::string, std::string>{{"a", "/x"}, {"b", "/y"}}));
  EXPECT_EQ(f.DataLibrary.S3.NoDataIntegrity, (std::map<std::string, bool>{{"a", true}}));
  EXPECT_EQ(f.Behavior.keep_workdirs, std::chrono::minutes(90));
  // After the double dash nothing is read as an option.
  EXPECT_EQ(f.Logging.level, "info");
  EXPECT_EQ(f.Listen.address, "http://127.0.0.1");
  EXPECT_EQ(f.Listen.port, 6345);
  EXPECT_EQ(f.Listen.http_port, 6347);
  EXPECT_EQ(f.Monitoring.Dump.retention, "48h");
  EXPECT_EQ(f.Workflow.compilation_cache_size, 2000);

  flags::AppFlags t = Parse({"--listen-tls=c.pem,k.pem"});
  EXPECT_TRUE(t.Listen.HasNonSelfSignedTLS());
  EXPECT_EQ(t.Listen.TLSCertFile("/r"), "c.pem");
  EXPECT_EQ(t.Listen.TLSKeyFile("/r"), "k.pem");
  flags::AppFlags ldap = Parse({"--auth-ldap-server", "ldap://h/", "--auth-ldap-tls=c.pem,k.pem", "--auth-ldap-dn",
                                "cn=%u", "--auth-ldap-root-cas", "r1", "--auth-ldap-cas", "c1"});
  const auto lc = ldap.Auth.LDAP.LDAPCfg();
  EXPECT_EQ(lc.serverUrl, "ldap://h/");
  ASSERT_EQ(lc.tls.certificates.size(), 1u);
  EXPECT_EQ(lc.tls.certificates[0].format, "x509");
  EXPECT_EQ(lc.tls.certificates[0].certFile, "c.pem");
  EXPECT_EQ(lc.tls.certificates[0].keyFile, "k.pem");
  EXPECT_EQ(lc.tls.trustedCAs, std::vector<std::string>{"r1"});
  EXPECT_EQ(lc.tls.clientCAs, std::vector<std::string>{"c1"});
  EXPECT_EQ(lc.defaultDN, "cn=%u");
  const auto [tokenOn, tokenPath] = ldap.Auth.TokenCfg("/r");
  EXPECT_TRUE(tokenOn);
  EXPECT_EQ(tokenPath, "/r/token.htpasswd");
  flags::AppFlags s = Parse({"--self-signed-tls"});
  EXPECT_EQ(s.Listen.TLSCertFile("/r/"), "/r/tls/certificate.cer");
  EXPECT_EQ(s.Listen.TLSKeyFile("/r"), "/r/tls/certificate.key");
}

TEST(GenerateErrMessageTest, SentinelsWinOverTheRestOfAReport) {
  const kxerr::Error joined = kxerr::Join(kxerr::New("'log-level': bad"), flags::ErrPrimaryStorageS3Required);
  EXPECT_EQ(flags::GenerateErrMessage(kxerr::Wrap(joined, "validation")), flags::ErrPrimaryStorageS3Required.Text());
  EXPECT_EQ(flags::GenerateErrMessage(kxerr::New("a\nb\n")), "Invalid command line options\n    a\n    b\n");
  EXPECT_EQ(flags::GenerateErrMessage({}), "");
}

}  // namespace
}  // namespace orvane::server
