/*
 * Answers test calls with values worked out from the arguments alone, so a test can compute the
 * expected reply for itself. Control and callback objects call into each other for nesting, pings
 * and death notices, while the IVESKService implementation keeps no state between calls. What a
 * test waits on is changed through a Recorder, which wakes its waiters; the control's own
 * references and threads sit under a separate mutex_.
 */
#include "test_services.h"

#include <aidl/android/vesk/IEventCallback.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace vesk::binder::test {

using aidl::android::vesk::Event;
using aidl::vesk::test::ITestCallback;
using aidl::vesk::test::ITestService;
using ndk::ScopedAStatus;

// Seed 5 gives tag 0xfff5, timestamp 5000000035, scales 1.25 and -5, and values 0.5 to 4.5. The
// values run from 0 to 49 entries; a negative seed gives none, as its remainder is not positive.
Event MakeEvent(int32_t seed) {
  Event event{};
  event.tag = static_cast<char16_t>(0xfff0 + (seed & 0xf));
  event.timestamp = int64_t{seed} * 1000000007LL;
  event.scale_a = static_cast<float>(seed) / 4;
  event.scale_b = -static_cast<float>(seed);
  for (int32_t i = 0; i < seed % 50; ++i) event.values.push_back(static_cast<float>(i) + 0.5f);
  return event;
}

// 131 is odd, so 256 neighbouring indexes within a 64 KiB block give 256 different bytes. The
// shifted term moves the pattern on by one per block: index 0 gives 0 but index 65536 gives 1, so
// data misplaced by a whole block shows.
int8_t RawByte(size_t index) { return static_cast<int8_t>((index * 131 + (index >> 16)) & 0xff); }

// Each size goes in ahead of its bytes, so moving a byte across the boundary changes the sum:
// {1},{} gives 992 and {},{1} gives 32. The arithmetic is unsigned because it is meant to wrap.
int32_t ChecksumOf(const std::vector<int8_t>& first, const std::vector<int8_t>& second) {
  uint32_t sum = 0;
  for (const std::vector<int8_t>* data : {&first, &second}) {
    sum = sum * 31 + static_cast<uint32_t>(data->size());
    // Through uint8_t a byte of -1 adds 255 instead of a sign-extended value.
    for (int8_t byte : *data) sum = sum * 31 + static_cast<uint8_t>(byte);
  }
  return static_cast<int32_t>(sum);
}

TestCallback::~TestCallback() {
  if (destroyed_ != nullptr) {
    if (on_destroy_ != nullptr) {
      // Setting the flag inside Record wakes a WaitUntil on it. The flag and the recorder must
      // both outlive this object.
      on_destroy_->Record([&] { *destroyed_ = true; });
    } else {
      *destroyed_ = true;
    }
  }
}

// The two Nest methods alternate, each taking one off depth and adding one to the result, so an
// unbroken chain returns the depth it was given: 3 calls 2, 1, 0 and comes back as 0, 1, 2, 3.
ScopedAStatus TestCallback::Nest(int32_t depth, int32_t* result) {
  // The lock is let go before the call out, since a deeper level may enter this same object and
  // record again.
  recorder.Record([&] { nest_threads.push_back(std::this_thread::get_id()); });
  *result = 0;
  if (depth <= 0) return ScopedAStatus::ok();
  int32_t inner = 0;
  ScopedAStatus status = service->Nest(ref<ITestCallback>(), depth - 1, &inner);
  *result = inner + 1;
  return status;
}

// Two separate Record calls leave the lock free between them, so overlapping pings can raise
// max_in_flight above 1. The sequence number is added on the way out, so pings holds the order of
// finishing.
ScopedAStatus TestCallback::Ping(int32_t seq) {
  recorder.Record([&] {
    ++in_flight;
    if (in_flight > max_in_flight) max_in_flight = in_flight;
  });
  std::this_thread::yield();  // widen the window for an overlap
  recorder.Record([&] {
    pings.push_back(seq);
    --in_flight;
  });
  return ScopedAStatus::ok();
}

TestControl::TestControl() : recipient_(AIBinder_DeathRecipient_new(OnDied)) {}

TestControl::~TestControl() {
  std::vector<std::thread> pingers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it. Each must be joined, as destroying a
    // joinable std::thread ends the process.
    pingers.swap(pingers_);
  }
  for (std::thread& pinger : pingers) pinger.join();
  AIBinder_DeathRecipient_delete(recipient_);
}

// The cookie has to be a Cookie, whose self leads back to the control; its address is what gets
// recorded, to be compared with &held_cookie.
void TestControl::OnDied(void* cookie) {
  TestControl* self = static_cast<Cookie*>(cookie)->self;
  self->recorder.Record([&] { self->deaths.push_back(cookie); });
}

ScopedAStatus TestControl::CallingPid(int32_t* result) {
  *result = AIBinder_getCallingPid();
  return ScopedAStatus::ok();
}

ScopedAStatus TestControl::CallingUid(int32_t* result) {
  *result = static_cast<int32_t>(AIBinder_getCallingUid());
  return ScopedAStatus::ok();
}

ScopedAStatus TestControl::Nest(const std::shared_ptr<ITestCallback>& callback, int32_t depth,
                                int32_t* result) {
  *result = 0;
  if (depth <= 0) return ScopedAStatus::ok();
  int32_t inner = 0;
  ScopedAStatus status = callback->Nest(depth - 1, &inner);
  *result = inner + 1;
  return status;
}

ScopedAStatus TestControl::Reflect(const std::shared_ptr<ITestCallback>& callback,
                                   std::shared_ptr<ITestCallback>* result) {
  *result = callback;
  return ScopedAStatus::ok();
}

ScopedAStatus TestControl::MakeCallback(std::shared_ptr<ITestCallback>* result) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Made on first use and kept, so later calls return the same object.
  if (!own_callback_) own_callback_ = ndk::SharedRefBase::make<TestCallback>();
  *result = own_callback_;
  return ScopedAStatus::ok();
}

ScopedAStatus TestControl::Hold(const std::shared_ptr<ITestCallback>& callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = callback;
  AIBinder_linkToDeath(callback->asBinder().get(), recipient_, &held_cookie);
  return ScopedAStatus::ok();
}

ScopedAStatus TestControl::Drop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Lets go of the reference only; there is no unlink call here.
  held_.reset();
  return ScopedAStatus::ok();
}

ScopedAStatus TestControl::PingBack(const std::shared_ptr<ITestCallback>& callback, int32_t count) {
  // The index moves on only after a ping succeeds, so a retry repeats the same number and the
  // receiver's order has no gaps.
  for (int32_t i = 0; i < count;) {
    ScopedAStatus status = callback->Ping(i);
    if (status.getStatus() == STATUS_FAILED_TRANSACTION) {
      // The receiver is behind: as a sender of events would, wait and retry.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!status.isOk()) return status;
    ++i;
  }
  return ScopedAStatus::ok();
}

ScopedAStatus TestControl::PingSoon(const std::shared_ptr<ITestCallback>& callback, int32_t seq,
                                    int32_t delay_ms) {
  // Bounded, whatever a caller asks: the pingers are joined when the service goes.
  constexpr size_t kMaxPingers = 64;
  std::chrono::milliseconds delay(std::clamp(delay_ms, 0, 1000));
  std::lock_guard<std::mutex> lock(mutex_);
  // Finished pingers stay in the list until the destructor, so the limit counts those ever
  // started. Past it the call still reports ok, but no ping follows.
  if (pingers_.size() >= kMaxPingers) return ScopedAStatus::ok();
  // The callback is captured by value, which keeps it alive until the delayed ping is done.
  pingers_.emplace_back([callback, seq, delay] {
    std::this_thread::sleep_for(delay);
    callback->Ping(seq);
  });
  return ScopedAStatus::ok();
}

ScopedAStatus TestControl::Bulk(int32_t size, std::vector<int8_t>* result) {
  // Checked before the resize, where a negative size would turn into a huge size_t.
  if (size < 0 || size > 96000000) return ScopedAStatus::fromServiceSpecificError(-EINVAL);
  result->resize(static_cast<size_t>(size));
  for (size_t i = 0; i < result->size(); ++i) (*result)[i] = RawByte(i);
  return ScopedAStatus::ok();
}

ScopedAStatus TestControl::Sink(const std::vector<int8_t>& /*data*/) { return ScopedAStatus::ok(); }

ScopedAStatus TestControl::Checksum(const std::vector<int8_t>& first,
                                    const std::vector<int8_t>& second, int32_t* result) {
  *result = ChecksumOf(first, second);
  return ScopedAStatus::ok();
}

namespace {

// Results wrap rather than overflow: callers (the wire fuzzer among them) may
// send any value.
int32_t Wrapped(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

// The product is taken in 64 bits and then cut: mode 3 gives 30, and 300000000 gives -1294967296.
ScopedAStatus TestVeskService::Open(int32_t mode, int32_t* result) {
  *result = Wrapped(int64_t{mode} * 10);
  return ScopedAStatus::ok();
}
ScopedAStatus TestVeskService::Close(int32_t) { return ScopedAStatus::ok(); }
ScopedAStatus TestVeskService::Enable(int32_t handle, int32_t period, int32_t* result) {
  *result = Wrapped(int64_t{handle} - period);
  return ScopedAStatus::ok();
}
ScopedAStatus TestVeskService::Disable(int32_t) { return ScopedAStatus::ok(); }

// The event is sent before this returns, and the callback's status becomes this call's own. The
// callback is not stored.
ScopedAStatus TestVeskService::SetCallback(
    int32_t handle, const std::shared_ptr<aidl::android::vesk::IEventCallback>& callback,
    int32_t* result) {
  if (callback == nullptr) return ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
  *result = handle;
  return callback->OnEvent(MakeEvent(handle));
}

ScopedAStatus TestVeskService::EnableLowPower(int32_t handle, bool enable, int32_t* result) {
  *result = enable ? handle : Wrapped(-int64_t{handle});
  return ScopedAStatus::ok();
}

// Never waits. A negative handle picks the failure: -7 comes back as service-specific error -7,
// with the event untouched.
ScopedAStatus TestVeskService::PollOnce(int32_t handle, Event* event, int32_t* result) {
  if (handle < 0) return ScopedAStatus::fromServiceSpecificError(handle);
  *event = MakeEvent(handle);
  *result = 0;
  return ScopedAStatus::ok();
}

// The result is the size the array had on entry, so it must be read before the resize.
ScopedAStatus TestVeskService::GetFlickerRawData(int32_t /*handle*/, int32_t size,
                                                 std::vector<int8_t>* data, int32_t* result) {
  *result = static_cast<int32_t>(data->size());
  // The daemon's largest raw data; a service refuses more, as it would.
  if (size < 0 || size > 96000000) return ScopedAStatus::fromServiceSpecificError(-EINVAL);
  data->resize(static_cast<size_t>(size));
  for (size_t i = 0; i < data->size(); ++i) (*data)[i] = RawByte(i);
  return ScopedAStatus::ok();
}

ScopedAStatus TestVeskService::ConfigureParameters(int32_t handle,
                                                   const std::vector<int32_t>& params,
                                                   int32_t* result) {
  // Summed in 64 bits and wrapped once at the end; handle 1 with {2, 3} gives 6.
  int64_t sum = handle;
  for (int32_t p : params) sum += p;
  *result = Wrapped(sum);
  return ScopedAStatus::ok();
}

ScopedAStatus TestVeskService::SetTorchLightState(int32_t) { return ScopedAStatus::ok(); }

// "flood" counts only as the sole argument; "flood x" is echoed as "args: flood x". A flood cut
// off by a failed write still returns STATUS_OK, since the reader's cap is an expected end.
binder_status_t TestVeskService::dump(int fd, const char** args, uint32_t numArgs) {
  if (numArgs == 1 && std::string(args[0]) == "flood") {
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 48; ++i) {
      if (write(fd, chunk.data(), chunk.size()) < 0) break;  // the cap was reached
    }
    return STATUS_OK;
  }
  std::string text = "args:";
  for (uint32_t i = 0; i < numArgs; ++i) text += std::string(" ") + args[i];
  text += "\n";
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? STATUS_OK
                                                                                  : -errno;
}

}  // namespace vesk::binder::test
