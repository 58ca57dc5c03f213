// A service built through the seam for in-process tests, with its calls
// marshalled through a proxy on its binder, a log capture and fresh simulated
// sensors with instant reads.
//
//   class MyTest : public ServiceTest {};
//   TEST_F(MyTest, Something) {
//     Start();                                 // spectral and range sensors
//     const int32_t handle = Open(kAls);
//     EXPECT_EQ(0, Enable(handle, 200));
//     EXPECT_TRUE(WaitForLine(ANDROID_LOG_INFO, "DisableWork ..."));
//   }
#pragma once

#include <aidl/android/vesk/BpVESKService.h>
#include <cutils/property_file.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <sim_sensors/control.h>
#include <veskservice/testing/recording_callback.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veskservice.h"

namespace android::vesk::binder::test {

namespace sim = ::vesk::host::sim;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using ::vesk::host::LogCapture;
using ::vesk::host::LogRecord;
using ::vesk::host::ScopedPropertyFile;

inline constexpr char kTag[] = "veskservice";
inline constexpr char kSpectral[] = "persist.vendor.camera.vesk_supported";
inline constexpr char kRange[] = "persist.vendor.camera.vesk_range_supported";
inline constexpr char kNoStateFile[] =
    "veskservice cannot open the display state file for reading.: No such file or directory";
inline constexpr int32_t kAls = 1;
inline constexpr int32_t kFlicker = 2;
inline constexpr int32_t kRangeMode = 3;

inline bool IsHandle(int32_t result) { return result > 0; }

// printf into a std::string, for expected log lines.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof(text), format, args...);
  return text;
}

// The work loops' lines for a command: loop 1 serves RANGE, loop 0 the rest.
inline std::string EnableLine(int32_t mode, int count, int32_t handle, int period, int active) {
  return Format(
      "EnableWork mode %d, enable count %d, handle:%x sampling/active period %d/%d, "
      "sensor type:%d",
      mode, count, handle, period, active, mode == kRangeMode ? 1 : 0);
}
inline std::string DisableLine(int32_t mode, int count, int32_t handle, int active) {
  return Format("DisableWork mode %d, enable count %d, handle:%x, active_period:%d, sensor type:%d",
                mode, count, handle, active, mode == kRangeMode ? 1 : 0);
}

// Records the events it receives; can hold OnEvent until released.
using RecordingCallback = ::veskservice::testing::RecordingCallback;

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    sim::SetAllReadLatencies(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    Stop();
    sim::Reset();
  }

  void Start(std::initializer_list<ScopedPropertyFile::Property> properties = {
                 {kSpectral, "true"}}) {
    ScopedPropertyFile props(properties);
    ServiceOptions options;
    options.startup_delay = std::chrono::milliseconds(0);
    // No state file: the display monitor, where it runs, ends at once with
    // its line, which is waited for here so that it cannot arrive later.
    options.display_state_file = "/nonexistent/vesk-display-state";
    service_ = MakeService(options);
    client_ = ndk::SharedRefBase::make<aidl::android::vesk::BpVESKService>(service_->asBinder());
    for (const auto& property : properties) {
      if (property == ScopedPropertyFile::Property{kSpectral, "true"}) {
        ASSERT_TRUE(WaitForLine(ANDROID_LOG_ERROR, kNoStateFile));
      }
    }
  }
  void Stop() {
    client_.reset();
    service_.reset();
  }

  int32_t Open(int32_t mode) {
    int32_t result = 0;
    EXPECT_TRUE(client_->Open(mode, &result).isOk());
    return result;
  }
  void Close(int32_t handle) { EXPECT_TRUE(client_->Close(handle).isOk()); }
  int32_t Enable(int32_t handle, int32_t period) {
    int32_t result = 0;
    EXPECT_TRUE(client_->Enable(handle, period, &result).isOk());
    return result;
  }
  void Disable(int32_t handle) { EXPECT_TRUE(client_->Disable(handle).isOk()); }
  int32_t SetCallback(int32_t handle,
                      const std::shared_ptr<aidl::android::vesk::IEventCallback>& callback) {
    int32_t result = 0;
    EXPECT_TRUE(client_->SetCallback(handle, callback, &result).isOk());
    return result;
  }
  int32_t EnableLowPower(int32_t handle, bool enable) {
    int32_t result = 0;
    EXPECT_TRUE(client_->EnableLowPower(handle, enable, &result).isOk());
    return result;
  }
  int32_t PollOnce(int32_t handle, Event* event) {
    int32_t result = 0;
    EXPECT_TRUE(client_->PollOnce(handle, event, &result).isOk());
    return result;
  }
  // Polls until a sample is served (the sampling thread stores without a
  // signal of its own); false after 10 s.
  bool PollUntilServed(int32_t handle, Event* event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (PollOnce(handle, event) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // On the service object itself: through a proxy, the out record is the
  // stub's own, so only here can a test see that a refusal leaves it alone.
  int32_t PollOnceLocal(int32_t handle, Event* event) {
    int32_t result = 0;
    EXPECT_TRUE(service_->PollOnce(handle, event, &result).isOk());
    return result;
  }
  // Opens handles of `mode` until the table is full; returns them.
  std::vector<int32_t> Fill(int32_t mode) {
    std::vector<int32_t> handles;
    for (int i = 0; i < 10; ++i) handles.push_back(Open(mode));
    return handles;
  }
  std::vector<LogRecord> ServiceLogs() const { return logs_.RecordsWithTag(kTag); }
  std::vector<std::string> ServiceTexts() const {
    std::vector<std::string> texts;
    for (const LogRecord& record : ServiceLogs()) texts.push_back(record.text);
    return texts;
  }
  // The work loops' own lines, in order.
  std::vector<std::string> WorkLines() const {
    std::vector<std::string> lines;
    for (const std::string& text : ServiceTexts()) {
      if (text.rfind("EnableWork", 0) == 0 || text.rfind("DisableWork", 0) == 0) {
        lines.push_back(text);
      }
    }
    return lines;
  }
  bool WaitForLine(int priority, const std::string& text) const {
    return logs_.WaitFor(priority, kTag, text);
  }

  LogCapture logs_;
  std::shared_ptr<IVESKService> service_;
  std::shared_ptr<IVESKService> client_;
};

}  // namespace android::vesk::binder::test
