/*
 * Carries out the parsed command against the daemon's binder service and turns the outcome into an
 * exit status. RunCommand picks the function, which gets the service from Connect and, where the
 * call needs a handle, opens one through Handle, whose destructor undoes what was set up. Failures
 * come in two layers: Reached reports a binder call that failed, and the result code that came
 * back is explained separately. Streaming uses two sides: binder threads fill EventQueue, and the
 * main thread waits on its descriptor and a signal descriptor, passes events through FreshReadings
 * and prints them.
 */
#include "commands.h"

#include <aidl/android/vesk/BnEventCallback.h>
#include <aidl/android/vesk/IVESKService.h>
#include <android-base/file.h>
#include <android-base/unique_fd.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vesk_binder/registry_check.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dump_command.h"
#include "fresh_readings.h"
#include "output.h"
#include "reading_time.h"

namespace veskctl {

using aidl::android::vesk::BnEventCallback;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using android::base::unique_fd;
using Clock = std::chrono::steady_clock;

constexpr char kServiceName[] = "veskservice";
// The pause between two lookups; a wait of 10 s thus makes at most about 100 of them.
constexpr auto kLookupInterval = std::chrono::milliseconds(100);
// Events waiting to be printed; beyond it the oldest are dropped (and counted).
constexpr size_t kMaxQueuedEvents = 1024;

// Returning the status lets a caller write "return Fail(...)". It does not end the process, so it
// also serves for a bare message.
int Fail(const std::string& message) {
  std::fprintf(stderr, "veskctl: %s\n", message.c_str());
  return kExitFailed;
}

// False, with the reason on stderr, when the call did not reach the daemon.
bool Reached(const char* operation, const ndk::ScopedAStatus& status) {
  // Covers the binder call alone. The method's own verdict arrives in its result parameter, which
  // the caller still has to check.
  if (status.isOk()) return true;
  Fail(std::string(operation) + " failed in the binder call: " + status.getDescription() +
       "; is the daemon still running?");
  return false;
}

// The flush makes a closed or full output show up at this call, and lets a reader on a pipe see
// the text at once.
bool Print(const std::string& text) {
  return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

// The service once registered; null, with the reason on stderr, when the wait
// ends first or the registry directory cannot serve lookups (said at once:
// waiting cannot mend it).
std::shared_ptr<IVESKService> Connect(int wait_seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(wait_seconds);
  // `first` grants one lookup whatever the deadline: with a wait of 0 s the loop looks once, does
  // not sleep, and falls through to the message below.
  for (bool first = true; first || Clock::now() < deadline; first = false) {
    const std::string problem = vesk::binder::RegistryLookupProblem();
    if (!problem.empty()) {
      Fail(problem);
      return nullptr;
    }
    ndk::SpAIBinder binder(AServiceManager_checkService(kServiceName));
    if (binder.get() != nullptr) return IVESKService::fromBinder(binder);
    if (first && wait_seconds > 0) {
      std::fprintf(stderr,
                   "veskctl: waiting up to %d s for the service \"%s\" (the daemon registers it "
                   "about 4 s after it starts)\n",
                   wait_seconds, kServiceName);
    }
    if (wait_seconds > 0) std::this_thread::sleep_for(kLookupInterval);
  }
  Fail(std::string("the service \"") + kServiceName +
       "\" is not registered; start the daemon (scripts/run.sh), check that VESK_BINDER_DIR "
       "is the daemon's, or wait longer with --wait SECONDS");
  return nullptr;
}

namespace {

// An open handle; disabled (and its low-power flag cleared) and closed when
// it goes.
class Handle {
 public:
  explicit Handle(std::shared_ptr<IVESKService> service) : service_(std::move(service)) {}
  ~Handle() {
    // Open never succeeded, so there is nothing to undo.
    if (id_ <= 0) return;
    if (enabled_) service_->Disable(id_);
    int32_t ignored = 0;
    if (low_power_) service_->EnableLowPower(id_, false, &ignored);
    // Last, because the calls above still need the id. Their results are ignored: a destructor has
    // no one to report them to.
    service_->Close(id_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool Open(Mode mode) {
    int32_t result = 0;
    if (!Reached("Open", service_->Open(static_cast<int32_t>(mode), &result))) return false;
    // Above zero the result is the new handle's id; zero and below are refusals, so id_ is never
    // set to one of those.
    if (result <= 0) return Refused("Open", result);
    id_ = result;
    return true;
  }
  bool SetCallback(const std::shared_ptr<BnEventCallback>& callback) {
    int32_t result = 0;
    if (!Reached("SetCallback", service_->SetCallback(id_, callback, &result))) return false;
    return result == 0 || Refused("SetCallback", result);
  }
  bool EnableLowPower() {
    int32_t result = 0;
    if (!Reached("EnableLowPower", service_->EnableLowPower(id_, true, &result))) return false;
    // Remembered only on success, so the destructor clears the flag only where it was set.
    low_power_ = result == 0;
    return low_power_ || Refused("EnableLowPower", result);
  }
  bool Enable(int32_t period_ms) {
    int32_t result = 0;
    if (!Reached("Enable", service_->Enable(id_, period_ms, &result))) return false;
    enabled_ = result == 0;
    return enabled_ || Refused("Enable", result);
  }
  // Disables now, so that no event follows.
  void Disable() {
    if (enabled_) service_->Disable(id_);
    // Keeps the destructor from disabling a second time.
    enabled_ = false;
  }

  int32_t id() const { return id_; }
  IVESKService& service() { return *service_; }

 private:
  // The constant false lets callers write "condition || Refused(...)" and print the reason only
  // when the condition fails.
  static bool Refused(const char* operation, int32_t result) {
    Fail(ExplainResult(operation, result));
    return false;
  }

  std::shared_ptr<IVESKService> service_;
  int32_t id_ = 0;
  bool enabled_ = false;
  bool low_power_ = false;
};

// Receives events on binder threads and hands them to the printing thread,
// which waits on `ready_fd()` (an eventfd).
class EventQueue : public BnEventCallback {
 public:
  // Non-blocking, so that Take returns at once when no wake-up is pending.
  EventQueue() : ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ndk::ScopedAStatus OnEvent(const Event& event) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The 1025th waiting event pushes out the first, which bounds memory while output stalls and
      // keeps the newest readings.
      if (events_.size() == kMaxQueuedEvents) {
        events_.pop_front();
        ++dropped_;
      }
      events_.push_back(event);
    }
    // After the push, so that the woken thread finds the event, and outside the lock, so that it
    // need not wait for this thread to let go.
    Wake();
    return ndk::ScopedAStatus::ok();
  }
  void OnServiceDied() {
    // Set before the wake-up; the other way round, the printing thread could wake, see false and
    // go back to waiting.
    service_died_ = true;
    Wake();
  }

  // Resets the descriptor first and empties the queue second. An event landing in between is taken
  // now and leaves a spare wake-up, which costs one empty pass. In the reverse order its wake-up
  // could be erased while it stayed queued.
  std::deque<Event> Take() {
    uint64_t count = 0;
    while (read(ready_.get(), &count, sizeof(count)) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Swaps the whole queue out, so the lock is not held while events are formatted and printed.
    return std::exchange(events_, {});
  }
  size_t dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  bool service_died() const { return service_died_; }
  int ready_fd() const { return ready_.get(); }

 private:
  // The eventfd adds up writes: three wake-ups before a read leave 3, and one read sets it back to
  // 0. One pass therefore has to handle everything queued.
  void Wake() {
    const uint64_t one = 1;
    while (write(ready_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }

  const unique_fd ready_;
  std::atomic<bool> service_died_{false};
  std::mutex mutex_;
  std::deque<Event> events_;  // guarded by mutex_
  size_t dropped_ = 0;        // guarded by mutex_
};

// The cookie is the raw pointer given to AIBinder_linkToDeath and holds no reference, so the queue
// has to outlive the link.
void OnServiceDied(void* cookie) { static_cast<EventQueue*>(cookie)->OnServiceDied(); }

// SIGINT and SIGTERM as a descriptor; blocked for every thread started later.
unique_fd BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A signalfd needs its signals blocked; otherwise their default action would end the process
  // before the handle is closed.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return unique_fd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

// Only kServiceDied makes Stream fail; the other three exit with 0.
enum class StreamEnd { kCount, kSignal, kServiceDied, kOutputClosed };

// Reads the clock on every call, so each printed event gets the time of its own printing.
OutputOptions OutputNow(const Arguments& args) {
  return OutputOptions{args.json, args.grid, SteadyNowNs()};
}

StreamEnd PrintEvents(const Arguments& args, EventQueue& queue, FreshReadings& fresh, int stop_fd) {
  int64_t printed = 0;
  for (;;) {
    pollfd fds[2] = {{queue.ready_fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return StreamEnd::kSignal;
    // Checked ahead of the queue, so a stop signal ends the stream without printing what is still
    // waiting.
    if ((fds[1].revents & POLLIN) != 0) return StreamEnd::kSignal;
    for (const Event& delivered : queue.Take()) {
      for (const Event& event : fresh.Admit(delivered)) {
        if (!Print(FormatEvent(args.mode, event, OutputNow(args)))) {
          return StreamEnd::kOutputClosed;
        }
        // Counts printed readings, not delivered ones: with a count of 1, a first reading that is
        // held back does not end the stream. The default of -1 is never reached, as the number
        // only grows from 1.
        if (++printed == args.count) return StreamEnd::kCount;
      }
    }
    // Checked after the queue is printed, so events that came in before the daemon's death still
    // appear.
    if (queue.service_died()) return StreamEnd::kServiceDied;
  }
}

int Stream(const Arguments& args) {
  // Must precede ABinderProcess_startThreadPool: the pool's threads inherit the signal mask.
  unique_fd stop = BlockStopSignals();
  if (!stop.ok()) return Fail(std::string("cannot watch for Ctrl-C: ") + std::strerror(errno));
  std::shared_ptr<IVESKService> service = Connect(args.wait_seconds);
  if (service == nullptr) return kExitFailed;
  ABinderProcess_startThreadPool();
  auto queue = ndk::SharedRefBase::make<EventQueue>();
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(OnServiceDied));
  AIBinder_linkToDeath(service->asBinder().get(), recipient.get(), queue.get());
  StreamEnd end;
  size_t dropped = 0;
  {
    Handle handle(service);
    // The callback is in place before Enable, so the first event already has somewhere to go.
    if (!handle.Open(args.mode) || !handle.SetCallback(queue)) return kExitFailed;
    if (args.low_power && !handle.EnableLowPower()) return kExitFailed;
    // The time is taken before Enable; taken after, a reading stamped during the call would pass
    // for an old one.
    FreshReadings fresh(args.mode, SteadyNowNs());
    if (!handle.Enable(args.period_ms)) return kExitFailed;
    end = PrintEvents(args, *queue, fresh, stop.get());
    handle.Disable();
    // Read once disabled, so that late drops are counted too.
    dropped = queue->dropped();
  }
  AIBinder_unlinkToDeath(service->asBinder().get(), recipient.get(), queue.get());
  // Only a message: the returned status is not used, and drops alone leave the exit status at 0.
  if (dropped > 0) Fail(std::to_string(dropped) + " events were dropped: output was too slow");
  if (end == StreamEnd::kServiceDied) return Fail("the daemon went away while streaming");
  return kExitOk;
}

int Poll(const Arguments& args) {
  std::shared_ptr<IVESKService> service = Connect(args.wait_seconds);
  if (service == nullptr) return kExitFailed;
  Handle handle(service);
  if (!handle.Open(args.mode)) return kExitFailed;
  FreshReadings fresh(args.mode, SteadyNowNs());
  if (args.enable && !handle.Enable(args.period_ms)) return kExitFailed;
  // Starts after Enable, so the wait for the service does not use up the poll timeout.
  const auto deadline = Clock::now() + std::chrono::milliseconds(args.timeout_ms);
  // The first sample of a mode just switched on takes a read to arrive.
  const auto retry = std::chrono::milliseconds(std::min<int32_t>(args.period_ms, 100));
  for (;;) {
    Event event{};
    int32_t result = 0;
    if (!Reached("PollOnce", handle.service().PollOnce(handle.id(), &event, &result))) {
      return kExitFailed;
    }
    if (result == 0) {
      // Without an Enable of its own the latest sample is what was asked for.
      const std::vector<Event> shown = args.enable ? fresh.Admit(event) : std::vector<Event>{event};
      if (!shown.empty()) {
        // When a held reading is released there are two; the last is the newer one.
        return Print(FormatEvent(args.mode, shown.back(), OutputNow(args))) ? kExitOk : kExitFailed;
      }
      result = -ENODATA;  // so far only a sample from before the Enable
    }
    // Only missing data is worth another try, and only if this command enabled the sensor. Gives
    // up early when the next try would be late: with a 3000 ms timeout and 100 ms retries, a miss
    // at 2950 ms fails at once.
    if (result != -ENODATA || !args.enable || Clock::now() + retry > deadline) {
      return Fail(ExplainResult("PollOnce", result));
    }
    std::this_thread::sleep_for(retry);
  }
}

const char* TorchName(int32_t state) {
  if (state == 0) return " (off)";
  return state == 1 ? " (on)" : "";
}

// The call takes no handle id, so none is opened, and nothing here puts the torch state back at
// the end.
int Torch(const Arguments& args) {
  std::shared_ptr<IVESKService> service = Connect(args.wait_seconds);
  if (service == nullptr) return kExitFailed;
  if (!Reached("SetTorchLightState", service->SetTorchLightState(args.torch_state))) {
    return kExitFailed;
  }
  // The sensor applies the state's low 8 bits; the parser admits no more.
  const int32_t applied = args.torch_state & kTorchStateMax;
  const std::string text =
      args.json
          ? JsonLine({{"command", "torch"}, {"state", args.torch_state}, {"applied", applied}})
          : "torch state " + std::to_string(applied) + TorchName(applied) +
                " applied to the light sensor\n";
  return Print(text) ? kExitOk : kExitFailed;
}

// False with the reason in `error`.
bool WriteOut(const std::string& path, const std::vector<int8_t>& data, std::string* error) {
  if (path == kStandardOutput && isatty(STDOUT_FILENO)) {
    *error = "standard output is a terminal; redirect it to a file (> FILE) or give --out FILE";
    return false;
  }
  // Standard output is duplicated because unique_fd closes what it holds; stdout itself has to
  // stay open.
  unique_fd file(path == kStandardOutput
                     ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)
                     : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.ok() && android::base::WriteFully(file.get(), data.data(), data.size())) return true;
  *error = "cannot write " + (path == kStandardOutput ? "standard output" : path) + ": " +
           std::strerror(errno);
  return false;
}

int FlickerRaw(const Arguments& args) {
  std::shared_ptr<IVESKService> service = Connect(args.wait_seconds);
  if (service == nullptr) return kExitFailed;
  Handle handle(service);
  if (!handle.Open(Mode::kFlicker)) return kExitFailed;
  std::vector<int8_t> data;
  int32_t result = 0;
  const auto start = Clock::now();
  if (!Reached("GetFlickerRawData",
               service->GetFlickerRawData(handle.id(), args.read_param, &data, &result))) {
    return kExitFailed;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Checked before WriteOut, whose open truncates: a refused read leaves an existing file as it
  // was.
  if (result != 0) return Fail(ExplainResult("GetFlickerRawData", result));
  std::string error;
  if (!WriteOut(args.out_path, data, &error)) return Fail(error);
  const bool to_stdout = args.out_path == kStandardOutput;
  const std::string text = args.json
                               ? JsonLine({{"command", "flicker-raw"},
                                           {"bytes", data.size()},
                                           {"file", args.out_path},
                                           {"read_ms", took.count()}})
                               : "wrote " + std::to_string(data.size()) + " bytes to " +
                                     (to_stdout ? "standard output" : args.out_path) +
                                     "; the read took " + std::to_string(took.count()) + " ms\n";
  // The buffer owns standard output then; the summary goes beside it.
  if (to_stdout) return std::fputs(text.c_str(), stderr) >= 0 ? kExitOk : kExitFailed;
  return Print(text) ? kExitOk : kExitFailed;
}

// "dword_1=1 ... flag_1=on flag_2=off ..."
std::string NamedRangeValues(const std::vector<int32_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    text += std::string(i == 0 ? "" : " ") + RangeFieldName(i) + "=";
    // A switch given as 2 prints "off", since only 1 counts as on.
    text += RangeFieldIsSwitch(i) ? (values[i] == 1 ? "on" : "off") : std::to_string(values[i]);
  }
  return text;
}

int RangeConfig(const Arguments& args) {
  std::shared_ptr<IVESKService> service = Connect(args.wait_seconds);
  if (service == nullptr) return kExitFailed;
  Handle handle(service);
  if (!handle.Open(Mode::kRange)) return kExitFailed;
  int32_t result = 0;
  if (!Reached("ConfigureParameters",
               service->ConfigureParameters(handle.id(), args.range_values, &result))) {
    return kExitFailed;
  }
  if (result != 0) return Fail(ExplainResult("ConfigureParameters", result));
  nlohmann::json settings = nlohmann::json::object();
  for (size_t i = 0; i < args.range_values.size(); ++i) {
    // Both branches are wrapped because the conditional needs one common type for a bool and a
    // number.
    settings[RangeFieldName(i)] = RangeFieldIsSwitch(i) ? nlohmann::json(args.range_values[i] == 1)
                                                        : nlohmann::json(args.range_values[i]);
  }
  const std::string text =
      args.json ? JsonLine({{"command", "range-config"},
                            {"values", args.range_values},
                            {"settings", settings}})
                : "range sensor configured: " + NamedRangeValues(args.range_values) + "\n";
  return Print(text) ? kExitOk : kExitFailed;
}

}  // namespace

int RunCommand(const Arguments& args) {
  switch (args.command) {
    case Command::kStream:
      return Stream(args);
    case Command::kPoll:
      return Poll(args);
    case Command::kTorch:
      return Torch(args);
    case Command::kFlickerRaw:
      return FlickerRaw(args);
    case Command::kRangeConfig:
      return RangeConfig(args);
    case Command::kDump:
      return Dump(args);
    case Command::kNone:
      break;
  }
  // Reached for kNone; exits with 1, not the usage status.
  return Fail("no command given; see 'veskctl --help'");
}

}  // namespace veskctl
