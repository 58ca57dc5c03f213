// The service's state as the dump tool shows it, read through the binder's
// dump transaction.
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/BpVESKService.h>
#include <cutils/property_file.h>
#include <gtest/gtest.h>
#include <sim_sensors/control.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "veskservice.h"

namespace android::vesk::binder {
namespace {

namespace sim = ::vesk::host::sim;
using aidl::android::vesk::BnEventCallback;
using aidl::android::vesk::BpVESKService;
using aidl::android::vesk::Event;
using ::vesk::host::ScopedPropertyFile;

class NullCallback : public BnEventCallback {
 public:
  ndk::ScopedAStatus OnEvent(const Event&) override { return ndk::ScopedAStatus::ok(); }
};

class DumpTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    sim::SetAllReadLatencies(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    client_.reset();
    service_.reset();
    sim::Reset();
  }
  void Start(std::initializer_list<ScopedPropertyFile::Property> properties) {
    ScopedPropertyFile props(properties);
    ServiceOptions options;
    options.startup_delay = std::chrono::milliseconds(0);
    service_ = MakeService(options);
    client_ = ndk::SharedRefBase::make<BpVESKService>(service_->asBinder());
  }
  int32_t Open(int32_t mode) {
    int32_t handle = 0;
    EXPECT_TRUE(client_->Open(mode, &handle).isOk());
    return handle;
  }
  std::string Dump() {
    const int fd = memfd_create("dump", MFD_CLOEXEC);
    EXPECT_EQ(client_->dump(fd, nullptr, 0), STATUS_OK);
    std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
    EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
    return text;
  }

  std::shared_ptr<aidl::android::vesk::IVESKService> service_;
  std::shared_ptr<BpVESKService> client_;
};

TEST_F(DumpTest, ShowsHandlesModesAndFlagsAndChangesNothing) {
  Start({{"persist.vendor.camera.vesk_supported", "true"}});
  const int32_t als = Open(1);
  const int32_t range = Open(3);
  const int32_t reader = Open(1);  // never enabled: reads with PollOnce only
  int32_t result = -1;
  ASSERT_TRUE(client_->SetCallback(als, ndk::SharedRefBase::make<NullCallback>(), &result).isOk());
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(client_->EnableLowPower(als, true, &result).isOk());
  ASSERT_TRUE(client_->Enable(als, 200, &result).isOk());
  ASSERT_EQ(result, 0);
  ASSERT_TRUE(sim::WaitForCalls("AmbientLightSensor::ReadSingleShot", 2));

  const std::string text = Dump();
  const std::string a = std::to_string(als);
  const std::string r = std::to_string(range);
  for (const std::string& line : {
           std::string("clients: 3 of 10 handles open\n"),
           "  handle " + a + ": mode als, period 200 ms, enabled, callback set\n",
           "  handle " + r + ": mode range, period 0 ms, disabled, no callback\n",
           std::string("low power: on\n"),
           std::string("display: off\n"),
           "als: enable count 1, handle_periods {" + a +
               ": 200}, active period 200 ms, "
               "sampling thread running, latest sample at ",
           std::string("flicker: enable count 0, handle_periods {}, active period 1000 ms, "
                       "sampling thread stopped, no valid sample\n"),
           std::string("range: enable count 0, handle_periods {}, active period 1000 ms, "
                       "sampling thread stopped, no valid sample\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // Nothing served: the stored sample is still new for a handle that only polls.
  Dump();
  Event event{};
  ASSERT_TRUE(client_->PollOnce(reader, &event, &result).isOk());
  EXPECT_EQ(result, 0);
  client_->Disable(als);
  for (int32_t handle : {als, range, reader}) client_->Close(handle);
  EXPECT_NE(Dump().find("clients: 0 of 10 handles open\n"), std::string::npos);
}

// A switch-off waits for the read in progress, with its work lock held; the
// dump does not wait for it beyond about a second.
TEST_F(DumpTest, DoesNotWaitForAWorkLoopStuckOnTheSensor) {
  Start({{"persist.vendor.camera.vesk_supported", "true"}});
  sim::HoldReads(sim::Read::kRange);
  const int32_t range = Open(3);
  int32_t result = -1;
  ASSERT_TRUE(client_->Enable(range, 100, &result).isOk());
  ASSERT_TRUE(sim::WaitForHeldRead(sim::Read::kRange));
  ASSERT_TRUE(client_->Disable(range).isOk());
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Enable", 2));  // Enable(false), then the join
  const std::string busy = Dump();
  EXPECT_NE(busy.find("range: busy, its work loop is switching the sensor\n"), std::string::npos)
      << busy;
  EXPECT_NE(busy.find("als: enable count 0"), std::string::npos) << busy;
  sim::ReleaseReads(sim::Read::kRange);
  ASSERT_TRUE(sim::WaitForCalls("hux::RangeSensor::Uninit", 1));
  EXPECT_NE(Dump().find("range: enable count 0, handle_periods {}"), std::string::npos);
  client_->Close(range);
}

TEST_F(DumpTest, NamesTheSensorsTheDeviceLacks) {
  Start({{"persist.vendor.camera.vesk_supported", "false"}});
  const std::string text = Dump();
  EXPECT_NE(text.find("als: no sensor\n"), std::string::npos) << text;
  EXPECT_NE(text.find("flicker: no sensor\n"), std::string::npos) << text;
  EXPECT_NE(text.find("range: enable count 0"), std::string::npos) << text;
}

}  // namespace
}  // namespace android::vesk::binder
