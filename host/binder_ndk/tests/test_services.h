// Services for the transport tests, served by the helper process and by the
// test process itself.
//
//   auto control = ndk::SharedRefBase::make<TestControl>();
//   AServiceManager_addService(control->asBinder().get(), "name_ctl");
//
// Each records what it saw under its own mutex; Recorder::WaitUntil blocks
// until a condition on the records holds (no polling, no sleeps).
#pragma once

#include <aidl/android/vesk/BnVESKService.h>
#include <aidl/vesk/test/BnTestCallback.h>
#include <aidl/vesk/test/BnTestService.h>
#include <android/binder_ibinder.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::binder::test {

// Events seen by a test object, with a wait for a condition on them.
class Recorder {
 public:
  void Record(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, done);
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

aidl::android::vesk::Event MakeEvent(int32_t seed);
// The byte at `index` of a GetFlickerRawData reply.
int8_t RawByte(size_t index);
// A checksum of both arrays, their order and sizes (Checksum's result).
int32_t ChecksumOf(const std::vector<int8_t>& first, const std::vector<int8_t>& second);

class TestCallback : public aidl::vesk::test::BnTestCallback {
 public:
  explicit TestCallback(bool* destroyed = nullptr, Recorder* on_destroy = nullptr)
      : destroyed_(destroyed), on_destroy_(on_destroy) {}
  ~TestCallback() override;

  ndk::ScopedAStatus Nest(int32_t depth, int32_t* result) override;
  ndk::ScopedAStatus Ping(int32_t seq) override;

  // Nest calls back into this service; set before use.
  std::shared_ptr<aidl::vesk::test::ITestService> service;
  Recorder recorder;
  // Guarded by recorder.mutex().
  std::vector<std::thread::id> nest_threads;
  std::vector<int32_t> pings;
  int in_flight = 0;
  int max_in_flight = 0;

 private:
  bool* destroyed_;
  Recorder* on_destroy_;
};

class TestControl : public aidl::vesk::test::BnTestService {
 public:
  TestControl();
  ~TestControl() override;

  ndk::ScopedAStatus CallingPid(int32_t* result) override;
  ndk::ScopedAStatus CallingUid(int32_t* result) override;
  ndk::ScopedAStatus Nest(const std::shared_ptr<aidl::vesk::test::ITestCallback>& callback,
                          int32_t depth, int32_t* result) override;
  ndk::ScopedAStatus Reflect(const std::shared_ptr<aidl::vesk::test::ITestCallback>& callback,
                             std::shared_ptr<aidl::vesk::test::ITestCallback>* result) override;
  ndk::ScopedAStatus MakeCallback(
      std::shared_ptr<aidl::vesk::test::ITestCallback>* result) override;
  ndk::ScopedAStatus Hold(
      const std::shared_ptr<aidl::vesk::test::ITestCallback>& callback) override;
  ndk::ScopedAStatus Drop() override;
  ndk::ScopedAStatus PingBack(const std::shared_ptr<aidl::vesk::test::ITestCallback>& callback,
                              int32_t count) override;
  ndk::ScopedAStatus Sink(const std::vector<int8_t>& data) override;
  ndk::ScopedAStatus Checksum(const std::vector<int8_t>& first, const std::vector<int8_t>& second,
                              int32_t* result) override;
  ndk::ScopedAStatus PingSoon(const std::shared_ptr<aidl::vesk::test::ITestCallback>& callback,
                              int32_t seq, int32_t delay_ms) override;
  ndk::ScopedAStatus Bulk(int32_t size, std::vector<int8_t>* result) override;

  Recorder recorder;
  std::vector<void*> deaths;  // cookies delivered; guarded by recorder.mutex()
  struct Cookie {
    TestControl* self;
  };
  Cookie held_cookie{this};  // the cookie of Hold's link

 private:
  static void OnDied(void* cookie);

  std::mutex mutex_;
  std::shared_ptr<aidl::vesk::test::ITestCallback> held_;  // guarded by mutex_
  std::shared_ptr<TestCallback> own_callback_;             // guarded by mutex_
  std::vector<std::thread> pingers_;                       // guarded by mutex_
  AIBinder_DeathRecipient* recipient_;
};

class TestVeskService : public aidl::android::vesk::BnVESKService {
 public:
  ndk::ScopedAStatus Open(int32_t mode, int32_t* result) override;
  ndk::ScopedAStatus Close(int32_t handle) override;
  ndk::ScopedAStatus Enable(int32_t handle, int32_t period, int32_t* result) override;
  ndk::ScopedAStatus Disable(int32_t handle) override;
  ndk::ScopedAStatus SetCallback(
      int32_t handle, const std::shared_ptr<aidl::android::vesk::IEventCallback>& callback,
      int32_t* result) override;
  ndk::ScopedAStatus EnableLowPower(int32_t handle, bool enable, int32_t* result) override;
  ndk::ScopedAStatus PollOnce(int32_t handle, aidl::android::vesk::Event* event,
                              int32_t* result) override;
  ndk::ScopedAStatus GetFlickerRawData(int32_t handle, int32_t size, std::vector<int8_t>* data,
                                       int32_t* result) override;
  ndk::ScopedAStatus ConfigureParameters(int32_t handle, const std::vector<int32_t>& params,
                                         int32_t* result) override;
  ndk::ScopedAStatus SetTorchLightState(int32_t state) override;
  // Writes "args:" and the args, each after a space; with the one arg "flood",
  // 3 MiB of 'x' instead.
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
};

}  // namespace vesk::binder::test
