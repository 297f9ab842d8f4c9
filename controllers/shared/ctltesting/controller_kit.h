// The controller test kit: a fixture that runs a controller on a core, with
// a logger whose records are captured, prints those records when the test
// fails and stops the controller when it ends; and the real core in this
// process (InProcessCore) that most controller tests run on. The tests of
// every controller family derive their fixtures from here.
//
// Thread safety: a fixture, used from the test's own thread; the captured
// logger may be written from any thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "controllers/shared/ctlsdk/controller.h"
#include "controllers/shared/ctltesting/print_log.h"
#include "qxapi/qxapi/tx_test_support.h"
#include "util/kxctx/kxctx.h"
#include "util/kxlog/capture.h"
#include "util/kxnet/kxnet.h"

namespace orvane::ctltesting {

// A controller on the core that qx_ reaches: the derived fixture connects
// qx_ in its constructor (InProcessCore, or a core run as a process).
class ControllerFixture : public ::testing::Test {
 protected:
  // Stops the controller, then prints the captured log when the test (or
  // the stop) failed. A fixture with more to end calls this first.
  void TearDown() override {
    StopController();
    if (HasFailure()) PrintLog(*capture_.second);
  }

  // Runs impl as the program does: registered with the core through client
  // (qx_ when null), its state restored, its notification loop and its
  // servers started. ctl_ holds the framework's controller afterwards, also
  // when its start failed.
  // REQUIRES: no controller runs; ASSERT_NO_FATAL_FAILURE around the call.
  void RunController(std::shared_ptr<ctlsdk::IBasicController> impl,
                     ctlsdk::ControllerOptions opts = {},
                     std::shared_ptr<qxapi::Qx> client = nullptr) {
    ctl_ =
        ctlsdk::NewController(client ? std::move(client) : qx_, std::move(impl), std::move(opts));
    kxerr::Error err = ctl_->Run(kxctx::Context::Background());
    ASSERT_FALSE(err) << err.Text();
  }

  // Starts impl's own work alone, its notifications going nowhere: the test
  // calls its handlers itself.
  // REQUIRES: no controller runs; ASSERT_NO_FATAL_FAILURE around the call.
  void StartDetached(std::shared_ptr<ctlsdk::IBasicController> impl) {
    detached_ = std::move(impl);
    ASSERT_FALSE(detached_->Start());
  }

  // Stops what RunController or StartDetached started and waits until it has
  // stopped; a controller run by the framework must stop without an error
  // unless expect_clean_stop_ is cleared. Nothing when nothing runs.
  void StopController() {
    if (ctl_) {
      ctl_->Stop(kxerr::New("test over"));
      kxerr::Error err = ctl_->Wait(kxctx::Context::Background());
      if (expect_clean_stop_) {
        EXPECT_FALSE(err) << err.Text();
      }
    } else if (detached_) {
      detached_->Stop(kxerr::New("test over"));
      (void)detached_->Wait(kxctx::Context::Background());
    }
    ctl_.reset();
    detached_.reset();
  }

  std::shared_ptr<qxapi::Qx> qx_;
  std::pair<kxlog::Logger, std::shared_ptr<kxlog::Capture>> capture_ = kxlog::NewCaptureLogger();
  std::shared_ptr<ctlsdk::Controller> ctl_;  // set by RunController
  // Cleared by a test that takes the core away from its controller, whose
  // stop then reports the loss.
  bool expect_clean_stop_ = true;

 private:
  std::shared_ptr<ctlsdk::IBasicController> detached_;  // set by StartDetached
};

// A real core, its API server and the front server on the in-process
// network "qxapi.front", which front_ keeps so that a test can dial a
// connection of its own. A base that comes before the fixture's other bases:
// the core is made first and goes last.
class InProcessCore {
 protected:
  std::shared_ptr<kxnet::Network> front_;
  qxapi::testing::RealServer srv_{
      {"InProcess", [this] { return front_ = kxnet::NamedInProc("qxapi.front"); }}};
};

// A controller on the real core in this process; qx_ is a client of it.
class ControllerTest : protected InProcessCore, public ControllerFixture {
 protected:
  ControllerTest() { qx_ = srv_.Client(); }
  // What holds the core's client goes before the core.
  ~ControllerTest() override {
    StopController();
    qx_.reset();
  }
};

}  // namespace orvane::ctltesting
