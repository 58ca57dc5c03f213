// Serves ISimControl over binder by checking each request and passing it on to the simulated
// sensors' control functions or to the display. Every method returns an ok binder status; a
// refusal travels in the out parameter, as a text that is empty on success or as a negative errno
// value. The sensor state lives behind the sim functions, and the service itself holds only the
// display and the reason for having none. RegisterSimControl creates the service, registers it and
// then starts the thread pool that answers calls.
#define LOG_TAG "sim_control"

#include "sim_control_service.h"

#include <aidl/vesk/sim/BnSimControl.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <log/log.h>
#include <sim_control/client.h>
#include <sim_sensors/control.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vesk::sim_control {
namespace {

namespace sim = vesk::host::sim;
using aidl::vesk::sim::BnSimControl;
using aidl::vesk::sim::ISimControl;
using Bytes = std::vector<int8_t>;
using Clock = std::chrono::steady_clock;

// A wait holds a pool thread of the daemon: bounded whatever a caller asks.
constexpr int32_t kMaxWaitMs = 60000;
// Injected readings are for the test that runs now.
constexpr int64_t kMaxInjectAfterMs = 3600 * 1000;

// A range test, so it relies on the READ_* constants being contiguous from READ_ALS to READ_RANGE.
bool IsRead(int32_t read) { return read >= ISimControl::READ_ALS && read <= ISimControl::READ_RANGE; }

// The number is carried over unchanged, so sim::Read must number its reads as ISimControl does.
// Callers check IsRead first.
sim::Read ReadOf(int32_t read) { return static_cast<sim::Read>(read); }

// One line of a log record: the scene's lines joined.
std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

ndk::ScopedAStatus Answer(Bytes* out, const std::string& value) {
  *out = sim_control::Bytes(value);
  return ndk::ScopedAStatus::ok();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline and yields no extra line after a final one: "a\nb\n" gives two lines
  // and "" gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One JSON object per line, with the time as steady-clock nanoseconds rather than wall-clock time.
std::string CallLine(const sim::Call& call) {
  nlohmann::json line = {
      {"seq", call.seq},
      {"name", call.name},
      {"args", call.args},
      {"time_ns",
       std::chrono::duration_cast<std::chrono::nanoseconds>(call.time.time_since_epoch()).count()}};
  return line.dump() + "\n";
}

ndk::ScopedAStatus Answer(int32_t* out, int32_t value) {
  *out = value;
  return ndk::ScopedAStatus::ok();
}

class SimControlService : public BnSimControl {
 public:
  SimControlService(std::unique_ptr<SimulatedDisplay> display, std::string no_display)
      : display_(std::move(display)), no_display_(std::move(no_display)) {}

  ndk::ScopedAStatus SetScene(const Bytes& bytes, Bytes* refused) override {
    const std::string lines = Text(bytes);
    // Parsing starts from a copy of the current scene, and that copy is installed only if the
    // whole text parses, so a refused request changes nothing.
    sim::Scene scene = sim::CurrentScene();
    std::string error;
    if (!sim::ParseScene(lines, &scene, &error)) return Refuse(refused, "SetScene", error);
    sim::SetScene(scene);
    ALOGI("SetScene %s", OneLine(lines).c_str());
    return Answer(refused, "");
  }

  ndk::ScopedAStatus GetScene(Bytes* text) override {
    return Answer(text, sim::SceneText(sim::CurrentScene()));
  }

  ndk::ScopedAStatus Inject(const Bytes& bytes, const std::vector<int64_t>& at_ms,
                            Bytes* error) override {
    const std::vector<std::string> lines = Lines(Text(bytes));
    // Each line pairs with the time at the same index. A blank line counts as a reading and will
    // fail to parse.
    if (lines.size() != at_ms.size()) {
      return Refuse(error, "Inject", std::to_string(lines.size()) + " readings but " +
                                         std::to_string(at_ms.size()) + " times");
    }
    std::vector<sim::Reading> readings(lines.size());
    // Every reading is checked before the first is injected, so one bad entry refuses the whole
    // batch.
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string wrong;
      if (at_ms[i] < 0 || at_ms[i] > kMaxInjectAfterMs) {
        wrong = "its time must be 0 to 3600000 ms from now, not " + std::to_string(at_ms[i]);
      } else if (!sim::ParseReading(lines[i], &readings[i], &wrong)) {
        wrong = "'" + lines[i] + "': " + wrong;
      }
      if (!wrong.empty()) return Refuse(error, "Inject", "reading " + std::to_string(i) + ", " + wrong);
    }
    // The clock is read once, so offsets of 0 and 100 ms are exactly 100 ms apart however long the
    // loop takes.
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < readings.size(); ++i) {
      sim::Inject(readings[i], now + std::chrono::milliseconds(at_ms[i]));
    }
    ALOGI("Inject %zu readings", readings.size());
    return Answer(error, "");
  }

  ndk::ScopedAStatus SetReadFault(int32_t read, int32_t fault, int32_t count,
                                  int32_t* result) override {
    // The fault is cast to sim::ReadFault below, so its range is checked here. kEveryRead is the
    // lowest count accepted.
    if (!IsRead(read) || fault < ISimControl::FAULT_NONE || fault > ISimControl::FAULT_INVALID ||
        count < sim::kEveryRead) {
      ALOGW("SetReadFault refused: read %d, fault %d, count %d", read, fault, count);
      return Answer(result, -EINVAL);
    }
    sim::SetReadFault(ReadOf(read), static_cast<sim::ReadFault>(fault), count);
    ALOGI("SetReadFault %s fault %d count %d", ReadName(read), fault, count);
    return Answer(result, 0);
  }

  ndk::ScopedAStatus HoldReads(int32_t read, int32_t* result) override {
    if (!IsRead(read)) return RefuseRead("HoldReads", read, result);
    sim::HoldReads(ReadOf(read));
    ALOGI("HoldReads %s", ReadName(read));
    return Answer(result, 0);
  }

  ndk::ScopedAStatus ReleaseReads(int32_t read, int32_t* result) override {
    if (!IsRead(read)) return RefuseRead("ReleaseReads", read, result);
    sim::ReleaseReads(ReadOf(read));
    ALOGI("ReleaseReads %s", ReadName(read));
    return Answer(result, 0);
  }

  ndk::ScopedAStatus WaitForHeldRead(int32_t read, int32_t timeout_ms, int32_t* result) override {
    if (!IsRead(read) || timeout_ms < 0) return RefuseRead("WaitForHeldRead", read, result);
    // A longer timeout is shortened and not refused: 90000 ms waits at most 60000 ms and then
    // answers -ETIMEDOUT.
    const auto timeout = std::chrono::milliseconds(std::min(timeout_ms, kMaxWaitMs));
    return Answer(result, sim::WaitForHeldRead(ReadOf(read), timeout) ? 0 : -ETIMEDOUT);
  }

  ndk::ScopedAStatus Calls(Bytes* calls) override {
    std::string text;
    for (const sim::Call& call : sim::Calls()) text += CallLine(call);
    return Answer(calls, text);
  }

  ndk::ScopedAStatus CountCalls(const Bytes& name, int64_t* count) override {
    *count = static_cast<int64_t>(sim::CountCalls(Text(name)));
    return ndk::ScopedAStatus::ok();
  }

  ndk::ScopedAStatus WaitForCalls(const Bytes& name, int64_t count, int32_t timeout_ms,
                                  int32_t* result) override {
    // A negative count has to be refused before the cast to size_t, which would turn it into a
    // huge number that no wait could reach.
    if (count < 0 || timeout_ms < 0) {
      ALOGW("WaitForCalls refused: count %lld, timeout %d ms", static_cast<long long>(count),
            timeout_ms);
      return Answer(result, -EINVAL);
    }
    const auto timeout = std::chrono::milliseconds(std::min(timeout_ms, kMaxWaitMs));
    const bool called = sim::WaitForCalls(Text(name), static_cast<size_t>(count), timeout);
    return Answer(result, called ? 0 : -ETIMEDOUT);
  }

  ndk::ScopedAStatus SetDisplay(bool on, Bytes* error) override {
    // The display is optional, so its absence is answered with the reason given at registration.
    if (display_ == nullptr) return Refuse(error, "SetDisplay", "no simulated display: " + no_display_);
    std::string failure;
    if (!display_->Switch(on, &failure)) return Refuse(error, "SetDisplay", failure);
    ALOGI("SetDisplay %s", on ? "On" : "Off");
    return Answer(error, "");
  }

  ndk::ScopedAStatus GetDisplay(Bytes* state) override {
    // Without a display the state reads "none: " and the reason, so a caller can tell this from
    // "On" and "Off".
    return Answer(state, display_ != nullptr ? display_->State() : "none: " + no_display_);
  }

 private:
  static ndk::ScopedAStatus Refuse(Bytes* error, const char* operation,
                                   const std::string& why) {
    ALOGW("%s refused: %s", operation, why.c_str());
    return Answer(error, why);
  }

  static ndk::ScopedAStatus RefuseRead(const char* operation, int32_t read, int32_t* result) {
    ALOGW("%s refused: read %d", operation, read);
    return Answer(result, -EINVAL);
  }

  const std::unique_ptr<SimulatedDisplay> display_;
  const std::string no_display_;
};

}  // namespace

// Takes ownership of the display. If registration fails, the thread pool is not started.
bool RegisterSimControl(std::unique_ptr<SimulatedDisplay> display, const std::string& no_display) {
  auto service = ndk::SharedRefBase::make<SimControlService>(std::move(display), no_display);
  const binder_exception_t status = AServiceManager_addService(service->asBinder().get(), kServiceName);
  if (status != EX_NONE) {
    ALOGE("Cannot register %s: %d", kServiceName, status);
    return false;
  }
  ABinderProcess_startThreadPool();
  return true;
}

}  // namespace vesk::sim_control
