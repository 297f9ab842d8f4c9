// A throwaway slapd for the LDAP tests: a fresh directory prepared by
// scripts/slapd/setup.sh (users, a test CA, server and client certificates),
// started on two free loopback ports (plain with StartTLS, and "ldaps"), as
// nobody when the tests run as root, and stopped when the fixture goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/auth/test_support.h"
#include "util/kxnet/kxnet_testing.h"
#include "util/kxproc/child_testing.h"

namespace orvane::auth::testing {

class Slapd {
 public:
  static constexpr std::string_view kBase = "dc=orvane,dc=test";
  static constexpr std::string_view kPeople = "ou=people,dc=orvane,dc=test";

  Slapd() = default;
  ~Slapd() { Stop(); }
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // Empty on success, else what went wrong.
  std::string Start() {
    std::string setup = std::string(ORVANE_SOURCE_DIR) + "/scripts/slapd/setup.sh";
    if (std::system(("bash " + setup + " " + dir_.path() + " >" + dir_.File("setup.log") + " 2>&1").c_str()) != 0) {
      return "setup failed: " + ReadFile(dir_.File("setup.log"));
    }
    ldap_port_ = FreePort();
    ldaps_port_ = FreePort();
    std::string urls = "ldap://127.0.0.1:" + std::to_string(ldap_port_) + "/ ldaps://127.0.0.1:" +
                       std::to_string(ldaps_port_) + "/";
    std::vector<std::string> args = {"/usr/sbin/slapd", "-d", "0", "-f", dir_.File("slapd.conf"), "-h", urls};
    if (::geteuid() == 0) args.insert(args.end(), {"-u", "nobody", "-g", "nogroup"});
    std::string log = dir_.File("slapd.log");
    auto started = kxproc::testing::Child::Start({.args = args, .out = log});
    if (!started) return "spawn failed: " + std::string(started.error().Text());
    slapd_ = std::move(*started);
    // Ready once both ports take connections; a slapd that exits first has
    // failed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Accepts(ldap_port_) || !Accepts(ldaps_port_)) {
      if (!slapd_->Running()) {
        slapd_.reset();
        return "slapd exited: " + ReadFile(log);
      }
      if (std::chrono::steady_clock::now() > deadline) return "slapd did not start: " + ReadFile(log);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  void Stop() { slapd_.reset(); }

  std::string LDAPURL() const { return "ldap://127.0.0.1:" + std::to_string(ldap_port_); }
  std::string LDAPSURL() const { return "ldaps://127.0.0.1:" + std::to_string(ldaps_port_); }
  std::string File(const std::string& name) const { return dir_.File(name); }

  static int FreePort() { return kxnet::testing::FreePort(); }

 private:
  static bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  TempDir dir_;
  std::unique_ptr<kxproc::testing::Child> slapd_;
  int ldap_port_ = 0, ldaps_port_ = 0;
};

}  // namespace orvane::auth::testing
