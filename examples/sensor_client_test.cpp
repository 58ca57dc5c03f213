// The example client tested as a client developer tests theirs: against a
// private daemon from the installed kit (veskservice::testing), in their own
// build, without the daemon's source tree.
#include "sensor_client.h"

#include <gtest/gtest.h>
#include <veskservice/testing/daemon.h>

#include <memory>
#include <string>

namespace {

namespace vt = veskservice::testing;
using aidl::android::vesk::Event;

constexpr auto kLimit = std::chrono::seconds(20);

class SensorClient : public ::testing::Test {
 protected:
  // This process's registry, then its thread pool, before any daemon starts.
  static void SetUpTestSuite() { vt::StartThreadPool(); }

  // A daemon for this test; ASSERT_NO_FATAL_FAILURE(Start(...)).
  void Start(const vt::DaemonOptions& options) {
    std::string error;
    daemon_ = vt::Daemon::Start(options, &error);
    ASSERT_NE(daemon_, nullptr) << error;
  }

  // Ends the daemon, which must end cleanly; its log for the test to read.
  std::vector<vt::LogLine> Stop() {
    const vt::DaemonExit exit = daemon_->Stop();
    EXPECT_TRUE(exit.clean) << exit.description;
    return exit.log;
  }

  std::unique_ptr<vt::Daemon> daemon_;
};

TEST_F(SensorClient, StreamsRangeEventsAndLeavesTheSensorOff) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const vesk_example::StreamResult result =
      vesk_example::StreamEvents(*daemon_->service(), vesk_example::kRange, 3, 200, kLimit, {});
  ASSERT_EQ(result.refused_by, "");
  ASSERT_EQ(result.events.size(), 3u);
  for (const Event& event : result.events) {
    EXPECT_EQ(event.values.size(), 10u + 11u * 4u) << "four zones";
    EXPECT_GE(vesk_example::AgeMs(vesk_example::kRange, event), 0);
  }
  // The sensor is switched off once the client is gone.
  EXPECT_TRUE(daemon_->WaitForLine("veskservice", "DisableWork mode 3"));
  const std::vector<vt::LogLine> log = Stop();
  EXPECT_TRUE(vt::HasLine(log, "veskservice", "EnableWork mode 3"));
}

// A bundled trace replays on the daemon's live clock: its readings are as
// fresh as live ones, in the recorded order.
TEST_F(SensorClient, ReplayedLightIsFreshAndInOrder) {
  vt::DaemonOptions options;
  options.scene = vt::BundledScene("dim_light_fall.jsonl");
  ASSERT_NO_FATAL_FAILURE(Start(options));
  const vesk_example::StreamResult result =
      vesk_example::StreamEvents(*daemon_->service(), vesk_example::kAls, 4, 200, kLimit, {});
  ASSERT_EQ(result.refused_by, "");
  ASSERT_EQ(result.events.size(), 4u);
  for (size_t i = 0; i < result.events.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t age = vesk_example::AgeMs(vesk_example::kAls, result.events[i]);
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 10000);
    if (i > 0) {
      EXPECT_GT(result.events[i].timestamp, result.events[i - 1].timestamp);
    }
  }
  Stop();
}

TEST_F(SensorClient, IsRefusedASensorTheDeviceLacks) {
  vt::DaemonOptions options;
  options.range_sensor = false;
  ASSERT_NO_FATAL_FAILURE(Start(options));
  const vesk_example::StreamResult result =
      vesk_example::StreamEvents(*daemon_->service(), vesk_example::kRange, 3, 200, kLimit, {});
  EXPECT_EQ(result.refused_by, "Open refused: -19");
  EXPECT_TRUE(result.events.empty());
  const std::vector<vt::LogLine> log = Stop();
  EXPECT_TRUE(vt::HasLine(log, "veskservice", "hux::RangeSensor::Create() returned NULL."));
}

}  // namespace
