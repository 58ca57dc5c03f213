// The client operations beyond Open and Close, in process: Enable, Disable,
// EnableLowPower, SetCallback with delivery to the callback, the direct
// sensor commands, and which caller may use a handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "calling_identity.h"
#include "service_fixture.h"

namespace android::vesk::binder {
namespace {

using namespace ::android::vesk::binder::test;  // NOLINT: the fixture's names
using aidl::android::vesk::IEventCallback;
using testing::ElementsAre;
using testing::IsEmpty;

class OperationsTest : public ServiceTest {
 protected:
  // Waits for a logged line, not for state: a match needs enable count 0, so it means that no
  // enabled handle of the mode is left after this disable. The log is searched from the last Clear
  // on, so a line of an earlier switch-off of the same handle would also satisfy it.
  bool WaitForSwitchOff(int32_t mode, int32_t handle) {
    return logs_.WaitUntil([&](const std::vector<LogRecord>& records) {
      // The handle is printed in hexadecimal, and the closing comma is part of the prefix: handle
      // 1 gives "handle:1," and so cannot match the line of handle 26, "handle:1a,".
      const std::string prefix =
          Format("DisableWork mode %d, enable count 0, handle:%x,", mode, handle);
      // Only the start of the text is compared, so what the line says after the handle is left
      // unchecked.
      return std::any_of(records.begin(), records.end(),
                         [&](const LogRecord& r) { return r.text.rfind(prefix, 0) == 0; });
    });
  }
};

struct PeriodCase {
  int32_t asked;
  // The period the work loop's line must show: the asked one from 1 up, else 1000.
  int32_t effective;
};

class EnablePeriod : public OperationsTest, public testing::WithParamInterface<PeriodCase> {};

// The handle is the only one enabled here, so both period fields of the line must equal the
// effective period: asking for -100 gives 1000 twice, asking for 250 gives 250 twice.
TEST_P(EnablePeriod, BelowOneMeansTheDefault) {
  Start();
  const int32_t handle = Open(kAls);
  ASSERT_EQ(0, Enable(handle, GetParam().asked));
  const int32_t p = GetParam().effective;
  EXPECT_TRUE(WaitForLine(ANDROID_LOG_INFO, EnableLine(kAls, 1, handle, p, p)));
  EXPECT_TRUE(logs_.Contains(ANDROID_LOG_INFO, kTag, Format("Enable handle %d, mode 1", handle)));
}

// 0 and 1 are the two sides of the limit; -100 shows that negative periods take the default as
// zero does.
INSTANTIATE_TEST_SUITE_P(Cases, EnablePeriod,
                         testing::Values(PeriodCase{0, 1000}, PeriodCase{-100, 1000},
                                         PeriodCase{1, 1}, PeriodCase{250, 250}),
                         [](const testing::TestParamInfo<PeriodCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the sign is spelled out: -100 becomes "Minus100" and 250
                           // becomes "250".
                           const int32_t asked = info.param.asked;
                           return (asked < 0 ? "Minus" : "") + std::to_string(std::abs(asked));
                         });

TEST_F(OperationsTest, EnableTwiceIsRefusedSilentlyAndADisabledHandleEnablesAgain) {
  Start();
  const int32_t handle = Open(kRangeMode);
  ASSERT_EQ(0, Enable(handle, 200));
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, EnableLine(kRangeMode, 1, handle, 200, 200)));
  // From here on the log holds nothing of the first enable, which both the check for silence and
  // the final list of work lines depend on.
  logs_.Clear();
  EXPECT_EQ(-17, Enable(handle, 500));
  EXPECT_THAT(ServiceLogs(), IsEmpty());
  Disable(handle);
  // Handled before the next enable, which would otherwise cancel it waiting.
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, DisableLine(kRangeMode, 0, handle, 200)));
  // A different period from both earlier ones, so the last line shows which Enable it came from:
  // 200 was the first and 500 the refused one.
  ASSERT_EQ(0, Enable(handle, 300));
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, EnableLine(kRangeMode, 1, handle, 300, 300)));
  // The refused Enable queued nothing: the first period stayed in force.
  EXPECT_THAT(WorkLines(), ElementsAre(DisableLine(kRangeMode, 0, handle, 200),
                                       EnableLine(kRangeMode, 1, handle, 300, 300)));
}

// A handle is disabled from Open until its first Enable, so no Enable is needed to get here.
// ElementsAre with one matcher also demands that there is no second record.
TEST_F(OperationsTest, DisableOfADisabledHandleOnlyLogsAtDebug) {
  Start();
  const int32_t handle = Open(kAls);
  logs_.Clear();
  Disable(handle);
  EXPECT_THAT(ServiceLogs(),
              ElementsAre(testing::AllOf(
                  testing::Field(&LogRecord::priority, ANDROID_LOG_DEBUG),
                  testing::Field(&LogRecord::text,
                                 Format("DisableInternal already in disable state %d", handle)))));
}

TEST_F(OperationsTest, CloseOfAnEnabledHandleSwitchesItsModeOff) {
  Start();
  const int32_t handle = Open(kFlicker);
  ASSERT_EQ(0, Enable(handle, 100));
  // Switched on first: a disable finding the enable still queued cancels it.
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, EnableLine(kFlicker, 1, handle, 100, 100)));
  // No Disable comes first: Close itself has to bring about the switch-off that the next line
  // waits for.
  Close(handle);
  ASSERT_TRUE(WaitForSwitchOff(kFlicker, handle));
  EXPECT_EQ(1u, sim::CountCalls("FlickerSensor::UnloadLibs"));
}

TEST_F(OperationsTest, EnableLowPowerIsRefusedForRangeWithoutALine) {
  Start();
  const int32_t range = Open(kRangeMode);
  logs_.Clear();
  EXPECT_EQ(-22, EnableLowPower(range, true));
  // The ALS handle is opened after the Clear, so the final check also covers this Open and the
  // accepted call.
  EXPECT_EQ(0, EnableLowPower(Open(kAls), false));
  EXPECT_THAT(ServiceLogs(), IsEmpty());
}

// A handle-taking operation as a client calls it; the result it gives.
struct HandleCall {
  const char* name;
  // The mode must be one the operation supports, so that only the handle can be the ground for
  // refusal: GetFlickerRawData needs a flicker handle and ConfigureParameters a range handle.
  int32_t mode;  // of the handle a foreign caller tries
  std::function<int32_t(IVESKService&, int32_t)> call;
  // What `call` must return when the handle is refused. Operations share values, so the logged
  // line is needed to tell a refused handle from, say, a refused mode.
  int32_t refusal;
  int priority;
  // Some lines have no "%d"; the tests pass the handle to Format all the same.
  const char* line;  // "%d" is the handle
};

// `*result` once the call has run.
int32_t Result(const ndk::ScopedAStatus& status, const int32_t* result) {
  EXPECT_TRUE(status.isOk());
  // Read through the pointer, after the call is over. Were `r` passed by value beside the call,
  // C++ would leave open which argument is evaluated first, and the initial 0 could be taken
  // before the service wrote its result.
  return *result;
}

const HandleCall kHandleCalls[] = {
    {"Enable", kAls,
     [](IVESKService& s, int32_t h) {
       int32_t r = 0;
       return Result(s.Enable(h, 100, &r), &r);
     },
     -38, ANDROID_LOG_ERROR, "Enable invalid handle %d"},
    {"Disable", kAls,
     [](IVESKService& s, int32_t h) {
       // Disable gives no result of its own, so the 0 below is a constant that matches `refusal`;
       // for this entry the warning is the real check.
       EXPECT_TRUE(s.Disable(h).isOk());
       return 0;
     },
     0, ANDROID_LOG_WARN, "DisableInternal invalid handle %d"},
    {"EnableLowPower", kAls,
     [](IVESKService& s, int32_t h) {
       int32_t r = 0;
       return Result(s.EnableLowPower(h, true, &r), &r);
     },
     -38, ANDROID_LOG_ERROR, "EnableLowPower invalid handle %d"},
    {"SetCallback", kAls,
     [](IVESKService& s, int32_t h) {
       int32_t r = 0;
       // A real callback, since a null one is refused with a binder status that is not OK, which
       // Result would report as a failure.
       return Result(s.SetCallback(h, ndk::SharedRefBase::make<RecordingCallback>(), &r), &r);
     },
     -22, ANDROID_LOG_WARN, "SetCallback invalid handle %d"},
    {"PollOnce", kAls,
     [](IVESKService& s, int32_t h) {
       int32_t r = 0;
       Event event{};
       return Result(s.PollOnce(h, &event, &r), &r);
     },
     -22, ANDROID_LOG_ERROR, "PollOnce, invalid handle"},
    {"GetFlickerRawData", kFlicker,
     [](IVESKService& s, int32_t h) {
       int32_t r = 0;
       std::vector<int8_t> data;
       return Result(s.GetFlickerRawData(h, 0, &data, &r), &r);
     },
     -22, ANDROID_LOG_ERROR, "GetFlickerRawData, invalid handle"},
    {"ConfigureParameters", kRangeMode,
     [](IVESKService& s, int32_t h) {
       int32_t r = 0;
       // Eleven values are the size the operation accepts, so the size cannot be what is refused.
       return Result(s.ConfigureParameters(h, std::vector<int32_t>(11, 0), &r), &r);
     },
     -38, ANDROID_LOG_ERROR, "ConfigureParameters invalid handle %d"},
};

class HandleCalls : public OperationsTest, public testing::WithParamInterface<HandleCall> {};

TEST_P(HandleCalls, RefuseAnUnknownHandleWithTheirLine) {
  const HandleCall& c = GetParam();
  Start();
  Open(c.mode);
  logs_.Clear();
  // 777 has to be a number that Open did not just hand out.
  EXPECT_EQ(c.refusal, c.call(*client_, 777));
  EXPECT_THAT(ServiceLogs(),
              ElementsAre(testing::AllOf(testing::Field(&LogRecord::priority, c.priority),
                                         testing::Field(&LogRecord::text, Format(c.line, 777)))));
}

TEST_P(HandleCalls, TreatAnotherUidsHandleAsUnknown) {
  const HandleCall& c = GetParam();
  Start();
  const int32_t handle = Open(c.mode);
  logs_.Clear();
  {
    ::vesk::binder::ScopedCallingIdentity stranger(getpid(), getuid() + 1000);
    // The pid is still this process's own; only the uid differs, so the refusal must come from the
    // uid.
    EXPECT_EQ(c.refusal, c.call(*client_, handle));
    Close(handle);  // silently ignored, as for an unknown handle
  }
  EXPECT_THAT(ServiceLogs(), ElementsAre(testing::AllOf(
                                 testing::Field(&LogRecord::priority, c.priority),
                                 testing::Field(&LogRecord::text, Format(c.line, handle)))));
  // The opener's uid still has it.
  EXPECT_EQ(0, Enable(handle, 100));
}

INSTANTIATE_TEST_SUITE_P(Cases, HandleCalls, testing::ValuesIn(kHandleCalls),
                         [](const testing::TestParamInfo<HandleCall>& info) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and hold only letters, digits and underscores.
                           return info.param.name;
                         });

// A pid that named a process a moment ago.
pid_t ExitedPid() {
  const pid_t pid = fork();
  // _exit ends the child without running the exit handlers or flushing the stdio buffers copied
  // from the test process, and it may be called after a fork from a process with several threads.
  if (pid == 0) _exit(0);
  // Reaping the child matters: until then it stays a zombie and its pid still names a process.
  waitpid(pid, nullptr, 0);
  return pid;
}

// An opener that is gone before its Open is served gets no pidfd watch: the
// full table reclaims its handles, as wherever pidfds are unavailable.
TEST_F(OperationsTest, AFullTableReclaimsTheHandlesOfExitedOpeners) {
  Start();
  // Opened by the living test process, so it must outlast the reclaim.
  const int32_t own = Open(kAls);
  const pid_t gone = ExitedPid();
  std::vector<int32_t> orphans;
  {
    ::vesk::binder::ScopedCallingIdentity dead(gone, getuid());
    logs_.Clear();
    // With `own` these make ten handles, which fill the table.
    for (int i = 0; i < 9; ++i) orphans.push_back(Open(kAls));
    EXPECT_THAT(ServiceTexts(), IsEmpty());  // a successful Open writes no line
    ASSERT_EQ(0, Enable(orphans[0], 100));
  }
  // Switched on first: a disable finding the enable still queued cancels it.
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, EnableLine(kAls, 1, orphans[0], 100, 100)));
  logs_.Clear();
  // The eleventh Open finds the table full and must first reclaim the nine orphans; it then takes
  // one of the freed slots.
  EXPECT_TRUE(IsHandle(Open(kRangeMode)));
  for (int32_t handle : orphans) {
    EXPECT_TRUE(logs_.Contains(ANDROID_LOG_INFO, kTag,
                               Format("Open reclaim handle %d mode 1: opener %d has exited", handle,
                                      static_cast<int>(gone))));
  }
  // The enabled one was switched off as a client death would be.
  EXPECT_TRUE(WaitForSwitchOff(kAls, orphans[0]));
  Event event{};
  EXPECT_EQ(-22, PollOnce(orphans[1], &event));
  // Whether a sample is ready does not matter here: -22 is the result for an unknown handle, and
  // anything else shows that `own` is still known.
  EXPECT_NE(-22, PollOnce(own, &event));
  // Eight slots came free; then the limit holds again.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(IsHandle(Open(kAls)));
  // `own`, the range handle and the eight new ones make ten again, and their opener is alive, so
  // nothing can be reclaimed.
  EXPECT_EQ(-1, Open(kAls));
}

TEST_F(OperationsTest, SetCallbackRefusesNullAndEnabledHandles) {
  Start();
  const int32_t handle = Open(kAls);
  int32_t result = 7;
  // Called on the client directly because the refusal shows in the binder status and not in
  // `result`.
  ndk::ScopedAStatus status = client_->SetCallback(handle, nullptr, &result);
  EXPECT_EQ(STATUS_UNEXPECTED_NULL, status.getStatus());
  ASSERT_EQ(0, Enable(handle, 100));
  ASSERT_TRUE(WaitForLine(ANDROID_LOG_INFO, EnableLine(kAls, 1, handle, 100, 100)));
  logs_.Clear();
  auto callback = ndk::SharedRefBase::make<RecordingCallback>();
  EXPECT_EQ(-1, SetCallback(handle, callback));
  EXPECT_THAT(
      ServiceLogs(),
      ElementsAre(testing::AllOf(
          testing::Field(&LogRecord::priority, ANDROID_LOG_ERROR),
          testing::Field(&LogRecord::text,
                         "SetCallback failed. callback can only be set at DISABLE state"))));
  Disable(handle);
  // No wait for the work loop's line is needed: the handle must count as disabled as soon as
  // Disable returns.
  EXPECT_EQ(0, SetCallback(handle, callback));
}

TEST_F(OperationsTest, ACallbackIsServedTheNewestSampleOncePerItsPeriod) {
  Start();
  const int32_t sampler = Open(kAls);
  ASSERT_EQ(0, Enable(sampler, 100));  // samples every 100 ms
  auto callback = ndk::SharedRefBase::make<RecordingCallback>();
  const int32_t listener = Open(kAls);
  ASSERT_EQ(0, SetCallback(listener, callback));
  ASSERT_EQ(0, Enable(listener, 500));
  ASSERT_TRUE(callback->WaitForEvents(3));
  const auto arrived = std::chrono::steady_clock::now();
  Disable(listener);
  const std::vector<Event> events = callback->Events();
  // Exactly three, because Disable comes well within the 500 ms before a fourth delivery, and none
  // may follow once it has returned.
  ASSERT_EQ(3u, events.size());
  // About five samples pass between deliveries; each event is the newest.
  for (size_t i = 1; i < events.size(); ++i) {
    // Timestamps are in nanoseconds. 400 ms instead of 500 allows for one sampling period, since
    // the newest sample may be up to about 100 ms old.
    EXPECT_GE(events[i].timestamp - events[i - 1].timestamp, 400 * 1000 * 1000) << i;
    // The cast keeps the difference right when the tag wraps at 256: from 253 to 2 is -251, which
    // as a uint8_t is 5. Asking for 3 of the expected 5 leaves room for a slow machine.
    EXPECT_GE(static_cast<uint8_t>(events[i].tag - events[i - 1].tag), 3) << i;
    EXPECT_EQ(5u, events[i].values.size());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - arrived, std::chrono::seconds(10));
  // The callback stays through Disable; Enable delivers to it again.
  ASSERT_EQ(0, Enable(listener, 100));
  // The count runs from the callback's creation: the three earlier events and one new.
  EXPECT_TRUE(callback->WaitForEvents(4));
}

// The newest stored sample is served however old, its timestamp telling its
// age: once the mode is switched on again, at once by PollOnce and to a new
// delivery thread, while the new read is still in progress.
TEST_F(OperationsTest, ASampleStoredBeforeTheSwitchOffIsServedAtOnceAfterEnable) {
  Start();
  ALSResult scripted{};
  scripted.valid = true;
  scripted.timestamp = 111;
  scripted.factor_1 = scripted.factor_2 = 1;
  sim::ScriptAls(scripted);
  const int32_t first = Open(kAls);
  // Ten minutes, so the sampling thread reads once and no second sample can replace the scripted
  // one during the test.
  ASSERT_EQ(0, Enable(first, 600000));
  Event event{};
  ASSERT_TRUE(PollUntilServed(first, &event));
  Disable(first);
  ASSERT_TRUE(WaitForSwitchOff(kAls, first));

  // Held before the next Enable, so that the new thread's read cannot finish and store a sample
  // over number 111.
  sim::HoldReads(sim::Read::kAls);
  const int32_t poller = Open(kAls);
  ASSERT_EQ(0, Enable(poller, 600000));
  Event polled{};
  EXPECT_EQ(0, PollOnce(poller, &polled));
  EXPECT_EQ(111, polled.timestamp);
  auto callback = ndk::SharedRefBase::make<RecordingCallback>();
  const int32_t listener = Open(kAls);
  ASSERT_EQ(0, SetCallback(listener, callback));
  ASSERT_EQ(0, Enable(listener, 100000));
  ASSERT_TRUE(callback->WaitForEvents(1));
  EXPECT_EQ(111, callback->Events()[0].timestamp);
  ASSERT_TRUE(sim::WaitForHeldRead(sim::Read::kAls));  // no new sample meanwhile
  // The reads must be let go before the handles are disabled, because switching the mode off joins
  // the sampling thread.
  sim::ReleaseReads(sim::Read::kAls);
  // `first` has been disabled since before the hold; for it the Disable only logs, and the Close
  // frees it.
  for (int32_t handle : {first, poller, listener}) {
    Disable(handle);
    Close(handle);
  }
}

TEST_F(OperationsTest, DisableWaitsForABlockedOnEventAndNoEventFollows) {
  Start();
  auto callback = ndk::SharedRefBase::make<RecordingCallback>();
  callback->Hold();
  const int32_t handle = Open(kAls);
  ASSERT_EQ(0, SetCallback(handle, callback));
  // At a period of 1 ms a further event would follow almost at once if Disable failed to stop the
  // delivery.
  ASSERT_EQ(0, Enable(handle, 1));
  ASSERT_TRUE(callback->WaitForEvents(1));  // now blocked inside OnEvent
  // On a thread of its own, since Disable is expected to block until the callback is released by
  // this one.
  std::future<void> disabled = std::async(std::launch::async, [&] { Disable(handle); });
  // A timeout is the wanted outcome: Disable has not returned while OnEvent is still running.
  EXPECT_EQ(std::future_status::timeout, disabled.wait_for(std::chrono::milliseconds(200)));
  callback->Release();
  disabled.get();
  EXPECT_EQ(1u, callback->Events().size());
  EXPECT_TRUE(WaitForSwitchOff(kAls, handle));
  EXPECT_EQ(1u, callback->Events().size());
}

TEST_F(OperationsTest, GetFlickerRawDataHandsOverTheWholeZeroedBuffer) {
  Start();
  const int32_t flicker = Open(kFlicker);
  std::vector<int8_t> data;
  // 7 is neither of the results expected below, so a result that was never written shows up.
  int32_t result = 7;
  // The -1 reaches the library as an unsigned 32-bit number, hence the 4294967295 in the call
  // checked below.
  ASSERT_TRUE(client_->GetFlickerRawData(flicker, -1, &data, &result).isOk());
  EXPECT_EQ(0, result);
  // 24000000 samples of 4 bytes each. An ASSERT, because the checks below read from the buffer at
  // fixed offsets.
  ASSERT_EQ(96000000u, data.size());
  EXPECT_THAT(sim::CallTexts(),
              testing::Contains("FlickerSensor::ReadFLKData(4294967295, 24000000)"));
  // The simulated library writes one second of samples (8000); the rest stays zero.
  int32_t first = 0;
  // Copied out because the buffer holds bytes while a sample is a 32-bit integer.
  std::memcpy(&first, data.data(), sizeof(first));
  EXPECT_NE(0, first);
  // The 8000 written samples take up 32000 bytes, so the zeros must start at that offset.
  EXPECT_TRUE(std::all_of(data.begin() + 8000 * 4, data.end(), [](int8_t b) { return b == 0; }));

  for (int32_t other : {Open(kAls), Open(kRangeMode)}) {
    logs_.Clear();
    ASSERT_TRUE(client_->GetFlickerRawData(other, 0, &data, &result).isOk());
    EXPECT_EQ(-22, result);
    EXPECT_TRUE(logs_.Contains(ANDROID_LOG_ERROR, kTag, "GetFlickerRawData, invalid mode"));
  }
}

struct ConfigureCase {
  const char* name;
  int32_t mode;
  std::vector<int32_t> params;
  int32_t result;
  std::string line;  // empty: nothing logged
  std::string call;  // empty: the library is not called
};

class Configure : public OperationsTest, public testing::WithParamInterface<ConfigureCase> {};

// Each case pins the result, the log and the library call together, so a refused call that still
// reached the sensor would fail.
TEST_P(Configure, ChecksModeThenSizeThenPassesTheSettings) {
  const ConfigureCase& c = GetParam();
  Start();
  const int32_t handle = Open(c.mode);
  logs_.Clear();
  int32_t result = 7;
  ASSERT_TRUE(client_->ConfigureParameters(handle, c.params, &result).isOk());
  EXPECT_EQ(c.result, result);
  if (c.line.empty()) {
    EXPECT_THAT(ServiceLogs(), IsEmpty());
  } else {
    EXPECT_THAT(ServiceTexts(), ElementsAre(c.line));
  }
  std::vector<std::string> configured;
  // Other sensor calls are recorded too, so only those of this name are kept, in the order they
  // were made.
  for (const sim::Call& call : sim::Calls()) {
    if (call.name == "hux::RangeSensor::ConfigureParameters") configured.push_back(call.Text());
  }
  if (c.call.empty()) {
    EXPECT_THAT(configured, IsEmpty());
  } else {
    EXPECT_THAT(configured, ElementsAre(c.call));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Configure,
    testing::Values(
        ConfigureCase{"FlickerHandle", kFlicker, std::vector<int32_t>(11, 0), -22,
                      "ConfigureParameters, mode 2 is not supported", ""},
        // The mode is tested before the size.
        ConfigureCase{"FlickerHandleWrongSize",
                      kFlicker,
                      {1, 2, 3},
                      -22,
                      "ConfigureParameters, mode 2 is not supported",
                      ""},
        ConfigureCase{"TenValues", kRangeMode, std::vector<int32_t>(10, 0), -22,
                      "ConfigureParameters data size 10 is not equal to 11", ""},
        ConfigureCase{"TwelveValues", kRangeMode, std::vector<int32_t>(12, 0), -22,
                      "ConfigureParameters data size 12 is not equal to 11", ""},
        // Only 1 is true: 2 and -1 are false.
        ConfigureCase{"Booleans",
                      kRangeMode,
                      {1, 2, 3, 4, 2, 1, -1, 8, 9, 10, -11},
                      0,
                      "",
                      "hux::RangeSensor::ConfigureParameters(1, 2, 3, 4, 0, 1, 0, 8, 9, 10, -11)"}),
    [](const testing::TestParamInfo<ConfigureCase>& info) { return info.param.name; });

TEST_F(OperationsTest, SetTorchLightStatePassesTheLowByteAndLogsTheWholeValue) {
  Start();
  logs_.Clear();
  // 257 is 0x101: its low byte is 1, which the library gets, while the log line must keep 257.
  ASSERT_TRUE(client_->SetTorchLightState(257).isOk());
  EXPECT_THAT(sim::CallTexts(), testing::Contains("AmbientLightSensor::SetTorchLightState(1)"));
  EXPECT_THAT(ServiceTexts(), ElementsAre("torch state changed to 257"));
}

TEST_F(OperationsTest, SetTorchLightStateWithoutAnAlsDoesNothing) {
  // Set before Start, so that the service comes up without the sensor.
  sim::SetCreateFails(sim::Sensor::kAls, true);
  Start();
  logs_.Clear();
  // The call still succeeds for the client; the missing sensor shows neither in the status nor in
  // the log.
  ASSERT_TRUE(client_->SetTorchLightState(1).isOk());
  EXPECT_EQ(0u, sim::CountCalls("AmbientLightSensor::SetTorchLightState"));
  EXPECT_THAT(ServiceLogs(), IsEmpty());
}

}  // namespace
}  // namespace android::vesk::binder
