/*
 * Checks the start-up texts and actions against tables of inputs and exact results. Configurations
 * are written as YAML and go through the real decoder, while limit functions, cancellation actions
 * and a capturing logger are supplied by the tests, so no core is started and the process's own
 * file limit stays as it is. The terminal check does read the real environment, which its fixture
 * clears before the test and puts back afterwards.
 */
#include "cmd/orvane/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "platform/db/storage.h"
#include "util/kxlog/capture.h"

namespace orvane::server {
namespace {

using ::testing::HasSubstr;

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. A YAML error
// therefore marks the test as failed but lets it run on with whatever was decoded.
cfg::Config Decoded(const std::string& yaml) {
  cfg::Config c;
  kxerr::Error err = cfg::DecodeYAML(yaml, c);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

// Gives each filter of the report something to act on. The dir log is left out, primary is hidden
// by its mode and work by being the workdirManager. host has an empty root, shown as a single
// slash, raw is described by its endpoint and aws by its region. The memory is 16 times 2 to the
// 30th bytes, which the report prints as 16GiB.
const char* const kFull = R"(
logging:
  destinations:
    - {type: file, path: /var/log/orvane.log}
    - {type: dir, path: /r/log}
core: {grpc: {listen: "127.0.0.1:6345"}, db: {path: /r/db}}
controllers:
  runner:
    local: {resources: {cpu: 8, memory: 17179869184}}
    batch: {type: google-batch}
  data:
    main:
      storages:
        primary: {mode: Primary}
        work: {mode: Active}
        host: {mode: Passive}
        raw: {mode: Passive, downloadable: true}
        aws: {mode: Passive, downloadable: true}
      workdirManager: work
    storages:
      - {type: FS, id: work, rootPath: /r/work}
      - {type: FS, id: primary, rootPath: /r/primary}
      - {type: FS, id: host, rootPath: ""}
      - {type: S3, id: raw, endpoint: "http://10.0.0.7:9000", bucketName: b}
      - {type: S3, id: aws, region: eu-west-1, bucketName: c}
)";

// Compares whole reports, so a change to any blank line, tab or word in startupReportString has to
// be made here too.
TEST(StartupReportTest, ReportByteForByte) {
  struct Case {
    const char* name;
    std::string address, root, external;
    bool local;
    std::string token, yaml;
    bool unicode;
    std::string want;
  };
  // The first case fills every section, and its token a+b/c d must come out as a%2Bb%2Fc+d in both
  // places where the address stands. The second has no root, log, runner or libraries: the seven
  // line feeds after its address are the end of that line and the six blank elements that are
  // always added. It also shows that TLS changes the suggested scheme to https. The third takes
  // the branch for an address that is not local, which gives no advice about --listen-address.
  const std::vector<Case> cases = {
      {"local, with a runner, libraries and a token that needs escaping", "http://127.0.0.1:6345", "/r", "",
       true, "a+b/c d", kFull, true,
       "\n\u2705 Orvane Backend started successfully.\n\n"
       "\tAddress: http://127.0.0.1:6345?token=a%2Bb%2Fc+d\n\n"
       "\tRoot path: /r\n\n"
       "\tLog: /var/log/orvane.log\n\n"
       "\tRunner:\n\t\tCPU: 8 cores\n\t\tRAM: 16GiB\n\t\tBatch system: google-batch\n\n"
       "\tData libraries:\n\t\thost: fs:/\n\t\traw: s3, endpoint http://10.0.0.7:9000, bucket b\n"
       "\t\taws: s3, region eu-west-1, bucket c\n\n\n"
       "\U0001F30E Connect from a Desktop App on THIS machine using the address:\n\n"
       "\thttp://127.0.0.1:6345?token=a%2Bb%2Fc+d\n\n"
       "To allow connections from other computers on your network,\n"
       "find your servers network IP address and restart the backend\n"
       "with the following flag:\n\n"
       "  --listen-address 'http://<YOUR_SERVER_IP>'\n"},
      {"local over TLS with an external address, no emoji", "https://127.0.0.1:6345", "", "192.0.2.7", true, "",
       "core: {tlsEnabled: true, grpc: {listen: '127.0.0.1:6345'}, db: {path: /r/db}}\n", false,
       "\nOrvane Backend started successfully.\n\n\tAddress: https://127.0.0.1:6345\n\n\n\n\n\n\n"
       "Connect from a Desktop App on THIS machine using the address:\n\n\thttps://127.0.0.1:6345\n\n"
       "To allow connections from other computers on your network,\n"
       "find your servers network IP address and restart the backend\n"
       "with the following flag:\n\n"
       "  --listen-address 'https://192.0.2.7'\n"},
      {"a non-loopback address without runner or libraries", "http://10.0.0.5:6345", "/r", "", false, "tok",
       "core: {grpc: {listen: '10.0.0.5:6345'}, db: {path: /r/db}}\n", true,
       "\n\u2705 Orvane Backend started successfully.\n\n\tAddress: http://10.0.0.5:6345?token=tok\n\n"
       "\tRoot path: /r\n\n\n\n\n\n"
       "\U0001F30E Connect from a Desktop App using the address:\n\n\thttp://10.0.0.5:6345?token=tok\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(startupReportString(tc.address, tc.root, tc.external, tc.local, tc.token, Decoded(tc.yaml), tc.unicode),
              tc.want);
  }
}

// The environment belongs to the whole process, so the runner's own terminal settings must neither
// decide the result nor be lost for later tests.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"TERM", "DESKTOP_SESSION", "XDG_SESSION_TYPE"}) {
      // The value is copied into a string before unsetenv, since the pointer from getenv need not
      // stay valid after the variable is removed.
      if (const char* v = std::getenv(k)) saved_.emplace_back(k, v);
      unsetenv(k);
    }
  }
  void TearDown() override {
    // Everything is unset first and only the saved values are put back, so a variable that was
    // absent before the test is absent again after it.
    for (const char* k : {"TERM", "DESKTOP_SESSION", "XDG_SESSION_TYPE"}) unsetenv(k);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  // Holds only the variables that were set when the test began.
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A null pointer in a case means that the variable is unset.
TEST_F(EnvTest, EmojiUnlessATextConsole) {
  struct Case {
    const char* term;
    const char* desktop;
    const char* session;
    bool want;
  };
  // linux gives false only without a desktop or session value. XTERM-256color shows that the
  // terminal list is matched without regard to case, and linux-16color that the console is matched
  // by its full name.
  const std::vector<Case> cases = {
      {"linux", nullptr, nullptr, false}, {"linux", "gnome", nullptr, true}, {"linux", nullptr, "x11", true},
      {"XTERM-256color", nullptr, nullptr, true}, {nullptr, nullptr, nullptr, true}, {"dumb", nullptr, nullptr, true},
      {"linux-16color", nullptr, nullptr, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.term ? tc.term : "<unset>") + "/" + (tc.desktop ? tc.desktop : "") + "/" +
                 (tc.session ? tc.session : ""));
    // Each case sets or unsets all three variables, so nothing carries over from the case before.
    tc.term ? setenv("TERM", tc.term, 1) : unsetenv("TERM");
    tc.desktop ? setenv("DESKTOP_SESSION", tc.desktop, 1) : unsetenv("DESKTOP_SESSION");
    tc.session ? setenv("XDG_SESSION_TYPE", tc.session, 1) : unsetenv("XDG_SESSION_TYPE");
    EXPECT_EQ(isUnicodeSupported(), tc.want);
  }
}

TEST(QueueLimitsTest, OneCompactLineWithSortedKeys) {
  const cfg::Config c = Decoded("controllers: {runner: {local: {resources: {cpu: 8, memory: 16GiB}}}}\n");
  const std::string text = QueueLimitsJSON(kxlog::Nop(), c);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Holds because dump adds no blanks and no key or value contains one either.
  EXPECT_EQ(text.find(' '), std::string::npos);
  const auto doc = nlohmann::json::parse(text);
  // Fatal, because the lookups below rely on the queues being there.
  ASSERT_EQ(doc["CPU"].size(), 4u);
  for (const char* q : {"ui-tasks", "light", "medium", "heavy"}) EXPECT_EQ(doc["CPU"][q]["Cores"], 8) << q;
  EXPECT_EQ(doc["CPU"]["heavy"]["MaxConcurrencyPerCore"], 4);
  EXPECT_EQ(doc["CPU"]["heavy"]["MaxConcurrencyNoPlanning"], 1);
  EXPECT_EQ(doc["RAM"].size(), 4u);
  EXPECT_TRUE(doc["RAM"]["heavy"]["SoftLimit"].is_string());
  // Pins the sorted order: CPU comes before RAM, heavy before light although the table in
  // report.cpp lists it last, and NoPlanning before PerCore.
  EXPECT_THAT(text, HasSubstr("{\"CPU\":{\"heavy\":{\"Cores\":8,\"MaxConcurrencyNoPlanning\":1,"
                              "\"MaxConcurrencyPerCore\":4},\"light\":"));
}

// Runs the limit logic on invented limits, covering a full raise, a partial one, none at all and a
// refusal.
TEST(OpenFileLimitTest, RaisesALowSoftLimitOnly) {
  const std::string updated = "Current open file limit (RLIMIT_NOFILE) updated", low = "Open file limit is too low.";
  struct Case {
    const char* name;
    rlim_t soft, hard;
    // Makes the set function return -1, as setrlimit does on failure.
    bool refuse;
    std::optional<rlim_t> set;  // the soft limit asked for, when any
    // The messages expected, in the order they are logged.
    std::vector<std::string> records;
    std::string current;  // of the record that the limit is too low
  };
  // 500000 itself is enough, so neither it nor 500001 leads to a set call. With 1024 under a hard
  // limit of 20000 the raise succeeds but stays short, giving both records. At 20000 of 20000
  // there is nothing to gain, so only the error appears. In the refused case 4096 is asked for,
  // but the error must name 1024, the limit still in force.
  const std::vector<Case> cases = {
      {"raised to the minimum", 1024, 1048576, false, 500000, {updated}, ""},
      {"raised under an unlimited hard limit", 1024, RLIM_INFINITY, false, 500000, {updated}, ""},
      {"above the minimum", 500001, 1048576, false, std::nullopt, {}, ""},
      {"at the minimum", 500000, 500000, false, std::nullopt, {}, ""},
      {"unlimited", RLIM_INFINITY, RLIM_INFINITY, false, std::nullopt, {}, ""},
      {"raised to the hard limit, still short", 1024, 20000, false, 20000, {updated, low}, "20000"},
      {"at the hard limit already, short", 20000, 20000, false, std::nullopt, {low}, "20000"},
      {"refused", 1024, 4096, true, 4096, {low}, "1024"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Shared between the logger's core, which adds the records, and the test, which reads them
    // afterwards.
    auto capture = std::make_shared<kxlog::Capture>();
    // Stays empty unless the set function is called, which tells no request apart from a request
    // with some value.
    std::optional<rlimit> asked;
    ensureOpenFileLimitWith(
        kxlog::Logger(kxlog::NewCaptureCore(capture)),
        [&](rlimit* l) {
          *l = {tc.soft, tc.hard};
          return 0;
        },
        [&](const rlimit* l) {
          asked = *l;
          return tc.refuse ? -1 : 0;
        });
    ASSERT_EQ(asked.has_value(), tc.set.has_value());
    if (asked) {
      EXPECT_EQ(asked->rlim_cur, *tc.set);
      // The hard limit must be passed on unchanged.
      EXPECT_EQ(asked->rlim_max, tc.hard);
    }
    const auto records = capture->Records();
    // Fatal, because the loop indexes tc.records by the position of the captured record.
    ASSERT_EQ(records.size(), tc.records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].message, tc.records[i]);
      if (records[i].message == updated) {
        EXPECT_EQ(records[i].Text("previous"), std::to_string(tc.soft));
        EXPECT_EQ(records[i].Text("new"), std::to_string(*tc.set));
      } else {
        // Any message other than the update is taken to be the error about a low limit; the
        // comparison above has already checked its text.
        EXPECT_EQ(records[i].level, kxlog::Level::kError);
        EXPECT_EQ(records[i].Text("current"), tc.current);
        EXPECT_EQ(records[i].Text("minimum"), "500000");
        // The five are current, minimum, the suggestion and the two hints on how to fix it.
        EXPECT_EQ(records[i].fields.size(), 5u);
      }
    }
  }
}

TEST(ServiceActionTest, CancellationRetriesAConflictAndReportsAFinalFailure) {
  auto capture = std::make_shared<kxlog::Capture>();
  const kxlog::Logger logger(kxlog::NewCaptureCore(capture));
  int calls = 0;
  // The storage layer's conflict, as a commit that lost to another client
  // returns it: retried without spending an attempt.
  kxerr::Error err = runServiceActionAfterStart(kxctx::Context::Background(), logger, "cancel-running-blocks",
                                                [&](const kxctx::Context&, const kxlog::Logger&) {
                                                  // Only the first call fails. Wrapping the conflict
                                                  // checks that it is recognised inside another error
                                                  // and not just when returned bare.
                                                  return ++calls == 1 ? kxerr::Wrap(db::ErrConflict, "commit")
                                                                      : kxerr::Error{};
                                                });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(capture->WithMessage("All running blocks were successfully cancelled").size(), 1u);
  // The one record comes from the first attempt; the final failure is not logged because the
  // second attempt succeeded.
  ASSERT_EQ(capture->WithMessage("Failed to cancel running blocks").size(), 1u);

  // Empties the capture, so that the counts below do not include records of the part before.
  capture->TakeAll();
  calls = 0;
  err = runServiceActionAfterStart(kxctx::Context::Background(), logger, "cancel-running-blocks",
                                   [&](const kxctx::Context&, const kxlog::Logger&) {
                                     ++calls;
                                     // An error that is no conflict: it must end the loop after
                                     // one call and reach the caller with its text unchanged.
                                     return kxerr::New("no such project");
                                   });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "no such project");
  EXPECT_EQ(calls, 1);
  // The attempt's record and the final one.
  EXPECT_EQ(capture->WithMessage("Failed to cancel running blocks").size(), 2u);

  capture->TakeAll();
  // The null action shows that exit-after-start never calls cancel: calling an empty std::function
  // would throw.
  EXPECT_FALSE(runServiceActionAfterStart(kxctx::Context::Background(), logger, "exit-after-start", nullptr));
  EXPECT_EQ(capture->WithMessage("All services started successfully. Exiting because of 'exit-after-start' service "
                                 "action...")
                .size(),
            1u);
}

TEST(ServiceActionTest, ActionsAreCheckedWithTheConfiguration) {
  // Shared by the first three checks, because cancel-running-blocks is accepted only when a core
  // is configured.
  const std::string core = "core: {grpc: {listen: '127.0.0.1:6345'}, db: {path: /r/db}}\n";
  // An empty error converts to false, so EXPECT_FALSE here means that the action is accepted.
  EXPECT_FALSE(flags::CheckServiceAction(Decoded(core + "serviceAction: cancel-running-blocks\n")));
  EXPECT_FALSE(flags::CheckServiceAction(Decoded(core + "serviceAction: exit-after-start\n")));
  EXPECT_EQ(flags::CheckServiceAction(Decoded(core + "serviceAction: reboot\n")).Text(),
            "unknown serviceAction \"reboot\": must be empty, \"exit-after-start\" or \"cancel-running-blocks\"");
  // The action's name is valid here, but the configuration has only a packageLoader and no core
  // whose blocks could be cancelled, so it is refused.
  EXPECT_THAT(std::string(flags::CheckServiceAction(
                              Decoded("controllers: {packageLoader: {}}\nserviceAction: cancel-running-blocks\n"))
                              .Text()),
              HasSubstr("needs the core"));
}

}  // namespace
}  // namespace orvane::server
