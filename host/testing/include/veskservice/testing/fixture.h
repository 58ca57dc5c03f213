// A GoogleTest base fixture: this process's registry and thread pool once,
// a private daemon per test, and the daemon's log printed when a test fails.
//
//   class MyClientTest : public veskservice::testing::DaemonTest {
//    protected:
//     MyClientTest() : DaemonTest(Options()) {}
//     static veskservice::testing::DaemonOptions Options() {
//       veskservice::testing::DaemonOptions options;
//       options.range_sensor = false;
//       return options;
//     }
//   };
//   TEST_F(MyClientTest, FollowsTheLight) {
//     MyClient client(service());  // or let it look "veskservice" up itself
//     std::string error;
//     ASSERT_TRUE(world().SetLux(3.0f, &error)) << error;
//     ...
//     ASSERT_TRUE(world().SetCreateFails(veskservice::testing::Sensor::kAls, true, &error));
//     daemon().Kill(SIGKILL);
//     ASSERT_NO_FATAL_FAILURE(RestartDaemon());  // now without an ALS
//   }
//
// SetUp starts the daemon (a fatal failure with the reason when it cannot),
// unless the fixture was given no options: the test then starts it with
// StartDaemon. TearDown stops it and fails the test when a daemon that the
// test left running does not end cleanly (a run the test ended itself with
// Kill or Stop is the test's to judge). Each test pays only the daemon's real
// start-up time (FastDaemon()). world() is the daemon's simulated world
// (<veskservice/testing/world.h>), made from the options' scene and kept
// across RestartDaemon().
#pragma once

#include <gtest/gtest.h>
#include <veskservice/testing/daemon.h>
#include <veskservice/testing/world.h>

#include <memory>
#include <optional>
#include <string>

namespace veskservice::testing {

class DaemonTest : public ::testing::Test {
 protected:
  explicit DaemonTest(std::optional<DaemonOptions> options = DaemonOptions());
  ~DaemonTest() override;

  void SetUp() override;
  void TearDown() override;

  // Stops the test's daemon, if any, and starts one with `options`:
  // ASSERT_NO_FATAL_FAILURE(StartDaemon(options)).
  void StartDaemon(const DaemonOptions& options);
  // Restarts the daemon in place after daemon().Kill(...):
  // ASSERT_NO_FATAL_FAILURE(RestartDaemon()).
  void RestartDaemon();

  // The test's daemon; only after it has been started.
  Daemon& daemon() const { return *daemon_; }
  const std::shared_ptr<aidl::android::vesk::IVESKService>& service() const {
    return daemon_->service();
  }
  // The daemon's world; only after it has been started.
  World& world() const { return daemon_->world(); }

 private:
  // Stops the daemon; the log of every daemon of the test is kept for a failure.
  void StopDaemon();

  const std::optional<DaemonOptions> options_;
  std::unique_ptr<Daemon> daemon_;
  std::string logs_;  // of the daemons stopped so far
};

}  // namespace veskservice::testing
