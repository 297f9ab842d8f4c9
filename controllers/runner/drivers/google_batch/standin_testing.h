// Tests of the batch runner against the stand-in tool: the tool first on
// PATH, a state directory of the test's own, its knobs, and the batch
// service's own doings from outside the runner (a job cancelled, a job
// forgotten). The jobs left running are killed when the fixture goes.
//
// Thread safety: one test thread; the environment is process-wide.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvane::runner::drivers::google_batch::testing {

class StandIn {
 public:
  // Points the tool and its state at dir (made when missing).
  explicit StandIn(std::string dir) : state_(std::move(dir)) {
    std::filesystem::create_directories(state_);
    ::setenv("ORVANE_GCLOUD_STATE", state_.c_str(), 1);
    const char* path = ::getenv("PATH");
    const std::string standin = ORVANE_GCLOUD_STANDIN_DIR;
    // Without its directory the real tool on PATH would answer in its place.
    if (standin.empty()) ADD_FAILURE() << "the stand-in tool's directory is not known to this test";
    if (!path || std::string(path).rfind(standin + ":", 0) != 0) {
      ::setenv("PATH", (standin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
  }
  ~StandIn() {
    for (const auto& name : JobNames()) Run({"batch", "jobs", "delete", name});
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  const std::string& StateDir() const { return state_; }

  void Knobs(const nlohmann::json& k) const {
    std::ofstream(state_ + "/knobs.json") << (k.is_object() ? k : nlohmann::json::object()).dump();
  }

  // The tool's exit status for args (after "--quiet").
  int Run(const std::vector<std::string>& args) const {
    std::string cmd = std::string(ORVANE_GCLOUD_STANDIN_DIR) + "/gcloud --quiet";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >/dev/null 2>&1";
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // The argument lists the tool was called with, "--quiet" first, in order;
  // recorded only while the knob "record_argv" is on.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(state_ + "/argv.log");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_array()) out.push_back(j.get<std::vector<std::string>>());
    }
    return out;
  }

  // The full names of the jobs the service knows.
  std::vector<std::string> JobNames() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state_ + "/jobs", ec)) {
      std::ifstream in(e.path() / "status.json");
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (!j.is_discarded() && j.contains("name")) out.push_back(j["name"].get<std::string>());
    }
    return out;
  }

  // The state the service reports for the job, "" when it knows none.
  std::string State(const std::string& fullName) const {
    for (const auto& e : std::filesystem::directory_iterator(state_ + "/jobs")) {
      std::ifstream in(e.path() / "status.json");
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (!j.is_discarded() && j.value("name", "") == fullName) return j["status"].value("state", "");
    }
    return "";
  }

  // The definition the job was submitted with.
  nlohmann::json Definition(const std::string& fullName) const {
    for (const auto& e : std::filesystem::directory_iterator(state_ + "/jobs")) {
      std::ifstream in(e.path() / "status.json");
      auto j = nlohmann::json::parse(in, nullptr, false);
      if (!j.is_discarded() && j.value("name", "") == fullName) {
        std::ifstream d(e.path() / "definition.json");
        return nlohmann::json::parse(d, nullptr, false);
      }
    }
    return nullptr;
  }

 private:
  std::string state_;
};

}  // namespace orvane::runner::drivers::google_batch::testing
