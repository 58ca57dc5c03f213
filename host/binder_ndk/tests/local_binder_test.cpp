// The generated stubs over local binders: every operation's marshalling runs
// through parcels (BpVESKService on the service's own binder), and the
// lifetime rules of SharedRefBase / BnCInterface::asBinder.
#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/BnVESKService.h>
#include <aidl/android/vesk/BpEventCallback.h>
#include <aidl/android/vesk/BpVESKService.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

using aidl::android::vesk::BnEventCallback;
using aidl::android::vesk::BnVESKService;
using aidl::android::vesk::BpEventCallback;
using aidl::android::vesk::BpVESKService;
using aidl::android::vesk::Event;
using aidl::android::vesk::IEventCallback;
using aidl::android::vesk::IVESKService;
using ndk::ScopedAStatus;
using ::testing::ElementsAre;

// Both ends of a test call this with the same count, so the floats can be compared exactly. The
// tag needs all 16 bits and the timestamp needs 64 bits and its sign, so a narrowed field would
// show up; a count of 3 gives values 0, 1.5 and 3.
Event MakeEvent(size_t values) {
  Event event{};
  event.tag = u'\xfffe';
  event.timestamp = -1234567890123;
  event.scale_a = 0.5f;
  event.scale_b = -3.25f;
  for (size_t i = 0; i < values; ++i) event.values.push_back(static_cast<float>(i) * 1.5f);
  return event;
}

// Keeps a copy of each event, since the reference is only good during the call, so a test can look
// at what arrived afterwards.
class RecordingCallback : public BnEventCallback {
 public:
  ScopedAStatus OnEvent(const Event& event) override {
    events.push_back(event);
    return ScopedAStatus::ok();
  }
  std::vector<Event> events;
};

// Answers each operation from its arguments, so that a result proves the
// arguments arrived.
class TestService : public BnVESKService {
 public:
  // The flag is borrowed and written by the destructor, so it must outlive the service; the
  // lifetime tests declare it first for that reason.
  explicit TestService(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~TestService() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  ScopedAStatus Open(int32_t mode, int32_t* result) override {
    *result = mode * 10;
    return ScopedAStatus::ok();
  }
  ScopedAStatus Close(int32_t handle) override {
    // Close stores the handle as it is and Disable stores it negated, so the one shared list shows
    // which of them ran and in what order: Close(5) then Disable(6) leaves 5, -6.
    calls.push_back(handle);
    return ScopedAStatus::ok();
  }
  // Subtraction exposes swapped arguments: (100, 40) gives 60, the other order -60.
  ScopedAStatus Enable(int32_t handle, int32_t period, int32_t* result) override {
    *result = handle - period;
    return ScopedAStatus::ok();
  }
  ScopedAStatus Disable(int32_t handle) override {
    calls.push_back(-handle);
    return ScopedAStatus::ok();
  }
  ScopedAStatus SetCallback(int32_t handle, const std::shared_ptr<IEventCallback>& callback,
                            int32_t* result) override {
    // Returns before callback_ or the result is touched. It is a transport status, not an
    // exception, and the caller sees it in another form than PollOnce's error.
    if (callback == nullptr) return ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
    callback_ = callback;
    *result = handle;
    return ScopedAStatus::ok();
  }
  ScopedAStatus EnableLowPower(int32_t handle, bool enable, int32_t* result) override {
    *result = enable ? handle : -handle;
    return ScopedAStatus::ok();
  }
  ScopedAStatus PollOnce(int32_t handle, Event* event, int32_t* result) override {
    // A negative handle doubles as the error code to send back; stopping here also keeps it from
    // becoming a huge size_t count in MakeEvent.
    if (handle < 0) return ScopedAStatus::fromServiceSpecificError(handle);
    *event = MakeEvent(static_cast<size_t>(handle));
    *result = 0;
    return ScopedAStatus::ok();
  }
  ScopedAStatus GetFlickerRawData(int32_t handle, int32_t read_param, std::vector<int8_t>* data,
                                  int32_t* result) override {
    // Must be read before the assign below, which replaces the size the vector had on entry.
    announced_size = data->size();
    data->assign(static_cast<size_t>(read_param), 0);
    // The pattern wraps at eight bits: index 19 gives 133, stored as -123. Tests recompute it with
    // the same cast.
    for (size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<int8_t>(i * 7);
    *result = handle;
    return ScopedAStatus::ok();
  }
  ScopedAStatus ConfigureParameters(int32_t handle, const std::vector<int32_t>& params,
                                    int32_t* result) override {
    // Copied so that the test can compare the array itself; the result then proves handle and
    // element count together.
    last_params = params;
    *result = handle + static_cast<int32_t>(params.size());
    return ScopedAStatus::ok();
  }
  ScopedAStatus SetTorchLightState(int32_t state) override {
    calls.push_back(state);
    return ScopedAStatus::ok();
  }

  std::vector<int32_t> calls;
  std::vector<int32_t> last_params;
  size_t announced_size = 0;
  std::shared_ptr<IEventCallback> callback_;

 private:
  bool* destroyed_;
};

// A proxy on the service's own binder: calls go through the stubs' parcels.
struct Marshalled {
  // The service has to be declared before the proxy, whose initializer takes its binder. Tests
  // keep both: they call through the proxy and inspect the recorded arguments on the service.
  std::shared_ptr<TestService> service = ndk::SharedRefBase::make<TestService>();
  std::shared_ptr<IVESKService> proxy =
      ndk::SharedRefBase::make<BpVESKService>(service->asBinder());
};

TEST(Marshalling, IntResultsAndArguments) {
  Marshalled m;
  int32_t result = 0;
  ScopedAStatus st = m.proxy->Open(3, &result);
  ASSERT_TRUE(st.isOk()) << st.getDescription();
  EXPECT_EQ(result, 30);
  ASSERT_TRUE(m.proxy->Enable(100, 40, &result).isOk());
  EXPECT_EQ(result, 60);
  ASSERT_TRUE(m.proxy->EnableLowPower(7, true, &result).isOk());
  EXPECT_EQ(result, 7);
  ASSERT_TRUE(m.proxy->EnableLowPower(7, false, &result).isOk());
  EXPECT_EQ(result, -7);
  EXPECT_TRUE(m.proxy->Close(5).isOk());
  EXPECT_TRUE(m.proxy->Disable(6).isOk());
  EXPECT_TRUE(m.proxy->SetTorchLightState(-2).isOk());
  // One check covers three operations that have no result, including their order.
  EXPECT_THAT(m.service->calls, ElementsAre(5, -6, -2));
}

TEST(Marshalling, OutEvent) {
  Marshalled m;
  // The count travels as the handle, so PollOnce builds the same event as MakeEvent here: no
  // values, one, and 4096 floats (16 KiB).
  for (size_t values : {size_t{0}, size_t{1}, size_t{4096}}) {
    Event event{};
    // Starts at a value the service does not return, so the 0 checked below must have been written
    // by the call.
    int32_t result = -1;
    ASSERT_TRUE(m.proxy->PollOnce(static_cast<int32_t>(values), &event, &result).isOk());
    Event expected = MakeEvent(values);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(event.tag, expected.tag);
    EXPECT_EQ(event.timestamp, expected.timestamp);
    EXPECT_EQ(event.scale_a, expected.scale_a);
    EXPECT_EQ(event.scale_b, expected.scale_b);
    EXPECT_EQ(event.values, expected.values);
  }
}

TEST(Marshalling, OutBytesSizedByCaller) {
  Marshalled m;
  for (int32_t size : {0, 3, 1 << 20}) {
    // The caller's 16 differs from each returned size, so the vector has to shrink to 0 and 3 and
    // grow to 1 MiB. The service must still see 16 on entry.
    std::vector<int8_t> data(16);
    int32_t result = 0;
    ASSERT_TRUE(m.proxy->GetFlickerRawData(9, size, &data, &result).isOk());
    EXPECT_EQ(m.service->announced_size, 16u);
    EXPECT_EQ(result, 9);
    ASSERT_EQ(data.size(), static_cast<size_t>(size));
    // Samples the large buffer instead of checking a million bytes. Neighbouring samples differ:
    // index 4093 holds -21, index 0 holds 0. For size 3 only index 0 is looked at.
    for (size_t i = 0; i < data.size(); i += 4093) EXPECT_EQ(data[i], static_cast<int8_t>(i * 7));
  }
}

TEST(Marshalling, InIntArray) {
  Marshalled m;
  // The last element is the smallest int32, written as a subtraction because 0x80000000 would be
  // an unsigned literal and not allowed in these braces.
  std::vector<int32_t> params{1, -2, 0x7fffffff, -0x7fffffff - 1};
  int32_t result = 0;
  ASSERT_TRUE(m.proxy->ConfigureParameters(1, params, &result).isOk());
  EXPECT_EQ(m.service->last_params, params);
  EXPECT_EQ(result, 5);
  // The service still holds the four values of the first call (1 + 4 gave the 5 above), so an
  // empty list only passes if the empty array really arrived and replaced them.
  ASSERT_TRUE(m.proxy->ConfigureParameters(1, {}, &result).isOk());
  EXPECT_TRUE(m.service->last_params.empty());
}

TEST(Marshalling, ErrorStatusesReachTheCaller) {
  Marshalled m;
  Event event{};
  int32_t result = 0;
  // The handle is the error: -61 goes in as an argument and must come back as the service-specific
  // code.
  ScopedAStatus specific = m.proxy->PollOnce(-61, &event, &result);
  EXPECT_EQ(specific.getExceptionCode(), EX_SERVICE_SPECIFIC);
  EXPECT_EQ(specific.getServiceSpecificError(), -61);
  // A transport status from the service becomes the transaction's result.
  ScopedAStatus null_callback = m.proxy->SetCallback(1, nullptr, &result);
  EXPECT_EQ(null_callback.getExceptionCode(), EX_TRANSACTION_FAILED);
  EXPECT_EQ(null_callback.getStatus(), STATUS_UNEXPECTED_NULL);
}

TEST(Marshalling, CallbackArrivesAsTheLocalObjectAndIsCalledThroughParcels) {
  Marshalled m;
  auto callback = ndk::SharedRefBase::make<RecordingCallback>();
  int32_t result = 0;
  ASSERT_TRUE(m.proxy->SetCallback(4, callback, &result).isOk());
  EXPECT_EQ(result, 4);
  // Pointer equality: a binder that returns to its own process must turn back into the original
  // object, not into a proxy for it.
  EXPECT_EQ(m.service->callback_, callback);

  // The service now holds the object itself, so calling it there would skip marshalling; an
  // explicit proxy sends OnEvent through a parcel.
  auto callback_proxy = ndk::SharedRefBase::make<BpEventCallback>(callback->asBinder());
  ASSERT_TRUE(callback_proxy->OnEvent(MakeEvent(3)).isOk());
  ASSERT_EQ(callback->events.size(), 1u);
  EXPECT_EQ(callback->events[0].values, MakeEvent(3).values);
  EXPECT_EQ(callback->events[0].timestamp, MakeEvent(3).timestamp);
}

TEST(Transact, RefusesWrongInterfaceAndUnknownCodes) {
  auto service = ndk::SharedRefBase::make<TestService>();
  auto callback = ndk::SharedRefBase::make<RecordingCallback>();
  ndk::SpAIBinder service_binder = service->asBinder();
  // A parcel prepared for the callback's interface, sent to the service.
  ndk::SpAIBinder callback_binder = callback->asBinder();
  // The binder already has the service's class, and a class with another interface must not
  // replace it.
  EXPECT_FALSE(
      AIBinder_associateClass(service_binder.get(), AIBinder_getClass(callback_binder.get())));
  ndk::ScopedAParcel in;
  ndk::ScopedAParcel out;
  ASSERT_EQ(AIBinder_prepareTransaction(callback_binder.get(), in.getR()), STATUS_OK);
  EXPECT_EQ(
      AIBinder_transact(service_binder.get(), FIRST_CALL_TRANSACTION, in.getR(), out.getR(), 0),
      STATUS_BAD_VALUE);
  // The transaction owns the input parcel whatever its outcome. The holder being null also lets
  // the next prepare fill it again without losing a parcel.
  EXPECT_EQ(in.get(), nullptr);  // taken even on failure

  ASSERT_EQ(AIBinder_prepareTransaction(service_binder.get(), in.getR()), STATUS_OK);
  // The interface is right this time and only the code is wrong: 100 lies far beyond the ten
  // operations TestService implements.
  EXPECT_EQ(AIBinder_transact(service_binder.get(), FIRST_CALL_TRANSACTION + 100, in.getR(),
                              out.getR(), 0),
            STATUS_UNKNOWN_TRANSACTION);
  // Both refusals must leave the binder able to answer.
  EXPECT_EQ(AIBinder_ping(service_binder.get()), STATUS_OK);
}

TEST(FromBinder, LocalBinderGivesTheServiceItselfAndOtherClassesNothing) {
  auto service = ndk::SharedRefBase::make<TestService>();
  // Compares shared pointers, so a proxy wrapped around the local service would fail here.
  EXPECT_EQ(IVESKService::fromBinder(service->asBinder()), service);
  auto callback = ndk::SharedRefBase::make<RecordingCallback>();
  EXPECT_EQ(IVESKService::fromBinder(callback->asBinder()), nullptr);
  EXPECT_EQ(IVESKService::fromBinder(ndk::SpAIBinder()), nullptr);
}

TEST(Lifetime, BinderKeepsServiceAliveAndDroppingBothFreesIt) {
  bool destroyed = false;
  auto service = ndk::SharedRefBase::make<TestService>(&destroyed);
  ndk::SpAIBinder binder = service->asBinder();
  EXPECT_EQ(service->asBinder(), binder);  // made once while it lives
  // Drops the test's own reference; from here the binder alone keeps the service alive.
  service.reset();
  EXPECT_FALSE(destroyed);
  // The downcast is valid because the binder is local, so the interface returned is the
  // TestService made above. Dropping this extra reference must not destroy it.
  auto again = std::static_pointer_cast<TestService>(IVESKService::fromBinder(binder));
  ASSERT_NE(again, nullptr);
  again.reset();
  EXPECT_FALSE(destroyed);
  // The last reference goes here, and the destructor must have run by the time the assignment
  // returns.
  binder = ndk::SpAIBinder();
  EXPECT_TRUE(destroyed);
}

TEST(Lifetime, AsBinderMakesANewBinderOnceTheOldOneIsGone) {
  bool destroyed = false;
  auto service = ndk::SharedRefBase::make<TestService>(&destroyed);
  // The temporary strong reference ends with this statement, leaving the weak one with nothing to
  // promote, while the service lives on through its shared pointer.
  AIBinder_Weak* weak = AIBinder_Weak_new(service->asBinder().get());  // binder gone here
  EXPECT_EQ(AIBinder_Weak_promote(weak), nullptr);
  AIBinder_Weak_delete(weak);
  EXPECT_FALSE(destroyed);
  ndk::SpAIBinder binder = service->asBinder();
  ASSERT_NE(binder.get(), nullptr);
  // One reference, held by the local variable: the service must not own its binder strongly, or
  // the two would keep each other alive.
  EXPECT_EQ(AIBinder_debugGetRefCount(binder.get()), 1);
  // The new binder must lead back to the same service object, not to a copy.
  EXPECT_EQ(ndk::ICInterface::asInterface(binder.get()), service);
}

}  // namespace
