#include "stream_command.h"

#include <aidl/android/vesk/BnEventCallback.h>
#include <android-base/unique_fd.h>
#include <android/binder_ibinder.h>
#include <android/binder_process.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "fresh_readings.h"
#include "handle.h"
#include "output.h"
#include "reading_time.h"
#include "stop_signals.h"

namespace veskctl {
namespace {

using aidl::android::vesk::BnEventCallback;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using android::base::unique_fd;

// Events waiting to be printed, of all modes together; beyond it the oldest
// are dropped (and counted).
constexpr size_t kMaxQueuedEvents = 1024;

struct Delivered {
  Mode mode;
  Event event;
};

// Receives events on binder threads and hands them to the printing thread,
// which waits on `ready_fd()` (an eventfd).
class EventSink {
 public:
  EventSink() : ready_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  bool ok() const { return ready_.ok(); }
  void Push(Mode mode, const Event& event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (events_.size() == kMaxQueuedEvents) {
        events_.pop_front();
        ++dropped_;
      }
      events_.push_back(Delivered{mode, event});
    }
    Wake();
  }
  void OnServiceDied() {
    service_died_ = true;
    Wake();
  }

  std::deque<Delivered> Take() {
    uint64_t count = 0;
    while (read(ready_.get(), &count, sizeof(count)) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }
  size_t dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }
  bool service_died() const { return service_died_; }
  int ready_fd() const { return ready_.get(); }

 private:
  void Wake() {
    const uint64_t one = 1;
    while (write(ready_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
  }

  const unique_fd ready_;
  std::atomic<bool> service_died_{false};
  std::mutex mutex_;
  std::deque<Delivered> events_;  // guarded by mutex_
  size_t dropped_ = 0;            // guarded by mutex_
};

// One per handle: the interface's events carry no mode, the callback does.
class ModeCallback : public BnEventCallback {
 public:
  ModeCallback(Mode mode, std::shared_ptr<EventSink> sink) : mode_(mode), sink_(std::move(sink)) {}
  ndk::ScopedAStatus OnEvent(const Event& event) override {
    sink_->Push(mode_, event);
    return ndk::ScopedAStatus::ok();
  }

 private:
  const Mode mode_;
  const std::shared_ptr<EventSink> sink_;
};

void OnServiceDied(void* cookie) { static_cast<EventSink*>(cookie)->OnServiceDied(); }

// One mode of the stream.
struct ModeStream {
  ModeStream(std::shared_ptr<IVESKService> service, Mode mode) : handle(std::move(service), mode) {}
  Handle handle;
  std::optional<FreshReadings> fresh;  // from just before the Enable
  int64_t printed = 0;
  bool done = false;
};

using ModeStreams = std::vector<std::unique_ptr<ModeStream>>;

enum class StreamEnd { kCount, kSignal, kServiceDied, kOutputClosed, kOutputFailed };

// Prints the admitted events of one delivery; the stream's end when it ends.
std::optional<StreamEnd> PrintDelivered(const Arguments& args, ModeStreams& streams,
                                        const Delivered& delivered) {
  for (const std::unique_ptr<ModeStream>& stream : streams) {
    if (stream->handle.mode() != delivered.mode || stream->done) continue;
    for (const Event& event : stream->fresh->Admit(delivered.event)) {
      const Output output = Write(
          FormatEvent(delivered.mode, event, OutputOptions{args.json, args.grid, SteadyNowNs()}));
      if (output == Output::kClosed) return StreamEnd::kOutputClosed;
      if (output == Output::kFailed) return StreamEnd::kOutputFailed;
      if (++stream->printed != args.count) continue;
      stream->done = true;
      stream->handle.Disable();  // its sensor is not kept on for the others
      break;
    }
  }
  for (const std::unique_ptr<ModeStream>& stream : streams) {
    if (!stream->done) return std::nullopt;
  }
  return StreamEnd::kCount;
}

StreamEnd PrintEvents(const Arguments& args, EventSink& sink, ModeStreams& streams, int stop_fd) {
  for (;;) {
    // stdout too: a pipe whose reader went away reports POLLERR at once, so
    // that a long period does not keep the sensors on until the next write.
    pollfd fds[3] = {{sink.ready_fd(), POLLIN, 0}, {stop_fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (poll(fds, 3, -1) < 0 && errno != EINTR) return StreamEnd::kSignal;
    if ((fds[1].revents & POLLIN) != 0) return StreamEnd::kSignal;
    if ((fds[2].revents & POLLERR) != 0) return StreamEnd::kOutputClosed;
    for (const Delivered& delivered : sink.Take()) {
      if (std::optional<StreamEnd> end = PrintDelivered(args, streams, delivered)) return *end;
    }
    if (sink.service_died()) return StreamEnd::kServiceDied;
  }
}

const char* SensorProperty(Mode mode) {
  return mode == Mode::kRange ? "persist.vendor.camera.vesk_range_supported"
                              : "persist.vendor.camera.vesk_supported";
}

// A stream of each mode that has a handle; empty, with the reason said, when
// a mode cannot stream (for 'all': when none can).
ModeStreams OpenModes(const Arguments& args, const std::shared_ptr<IVESKService>& service) {
  ModeStreams streams;
  for (Mode mode : args.modes) {
    auto stream = std::make_unique<ModeStream>(service, mode);
    int32_t refusal = 0;
    if (stream->handle.Open(&refusal, /*quiet_refusal=*/args.all_modes)) {
      streams.push_back(std::move(stream));
      continue;
    }
    if (!args.all_modes || refusal != veskservice::result::kNoDevice) {
      if (args.all_modes && refusal != 0) stream->handle.Refused("Open", refusal);
      return {};
    }
    std::fprintf(stderr, "veskctl: no %s sensor on this device (%s); streaming the others\n",
                 ModeName(mode), SensorProperty(mode));
  }
  if (streams.empty()) Fail("no mode has a sensor on this device; nothing to stream");
  return streams;
}

// Callbacks, low power and Enable of every handle; false (said) on a refusal.
bool StartModes(const Arguments& args, const std::shared_ptr<EventSink>& sink,
                ModeStreams& streams) {
  bool low_power_set = !args.low_power;
  for (const std::unique_ptr<ModeStream>& stream : streams) {
    const Mode mode = stream->handle.mode();
    if (!stream->handle.SetCallback(ndk::SharedRefBase::make<ModeCallback>(mode, sink))) {
      return false;
    }
    // The flag is the daemon's, not the handle's: one handle sets it.
    if (!low_power_set && mode != Mode::kRange) {
      if (!stream->handle.EnableLowPower()) return false;
      low_power_set = true;
    }
  }
  if (!low_power_set) std::fputs("veskctl: --low-power: no light sensor to set it for\n", stderr);
  for (const std::unique_ptr<ModeStream>& stream : streams) {
    stream->fresh.emplace(stream->handle.mode(), SteadyNowNs());
    if (!stream->handle.Enable(args.period_ms)) return false;
    std::fprintf(stderr, "veskctl: streaming %s on handle %s, period %d ms\n",
                 ModeName(stream->handle.mode()), HandleText(stream->handle.id()).c_str(),
                 args.period_ms);
  }
  return true;
}

int StreamEndStatus(StreamEnd end, int signal) {
  switch (end) {
    case StreamEnd::kSignal:
      return kExitSignalBase + signal;
    case StreamEnd::kServiceDied:
      return Fail("the daemon went away while streaming");
    case StreamEnd::kOutputFailed:
      return kExitFailed;
    case StreamEnd::kCount:
    case StreamEnd::kOutputClosed:
      break;
  }
  return kExitOk;
}

}  // namespace

int Stream(const Arguments& args) {
  // Before any binder thread starts, so that every thread leaves them to us.
  StopSignals stop;
  if (!stop.ok()) return Fail(std::string("cannot watch for Ctrl-C: ") + std::strerror(errno));
  std::shared_ptr<IVESKService> service = Connect(args.wait_seconds, stop.fd());
  if (service == nullptr) {
    const int signal = stop.Take();
    return signal != 0 ? kExitSignalBase + signal : kExitFailed;
  }
  auto sink = std::make_shared<EventSink>();
  if (!sink->ok()) return Fail(std::string("cannot make an eventfd: ") + std::strerror(errno));
  ABinderProcess_startThreadPool();
  ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(OnServiceDied));
  AIBinder_linkToDeath(service->asBinder().get(), recipient.get(), sink.get());
  StreamEnd end = StreamEnd::kCount;
  int signal = 0;
  {
    ModeStreams streams = OpenModes(args, service);
    if (streams.empty() || !StartModes(args, sink, streams)) return kExitFailed;
    end = PrintEvents(args, *sink, streams, stop.fd());
    if (end == StreamEnd::kSignal) {
      signal = stop.Take();
      if (signal == 0) signal = SIGINT;
      stop.Release();  // a second Ctrl-C ends a clean-up stuck on the daemon
    }
    for (const std::unique_ptr<ModeStream>& stream : streams) stream->handle.Disable();
  }  // the handles close here
  AIBinder_unlinkToDeath(service->asBinder().get(), recipient.get(), sink.get());
  if (sink->dropped() > 0) {
    Fail(std::to_string(sink->dropped()) + " events were dropped: output was too slow");
  }
  return StreamEndStatus(end, signal);
}

}  // namespace veskctl
