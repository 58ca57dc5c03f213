/*
 * Talks to the veskservice daemon over binder, either for one bounded batch of events or for a
 * light estimate that is kept up across daemon restarts. Both roads make the same calls in the
 * same order: Open, SetCallback, Enable, and at the end Disable, then Close. Events come in on
 * binder threads, which store them under a mutex and signal a condition variable that the waiting
 * callers sleep on. For the meter, a death notice wakes a thread of its own, which looks the
 * service up again and opens a new handle.
 */
#include "sensor_client.h"

#include <aidl/android/vesk/BnEventCallback.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>

#include <cstdio>

namespace vesk_example {
namespace {

using aidl::android::vesk::BnEventCallback;
using aidl::android::vesk::Event;
using aidl::android::vesk::IVESKService;
using Clock = std::chrono::steady_clock;
using veskservice::SensorModeName;

constexpr char kServiceName[] = "veskservice";
constexpr auto kLookupInterval = std::chrono::milliseconds(50);
constexpr size_t kValuesShown = 12;

int32_t ModeArg(SensorMode mode) { return static_cast<int32_t>(mode); }

// Events arrive on binder pool threads; StreamEvents waits for them here.
class StreamCallback : public BnEventCallback {
 public:
  StreamCallback(size_t wanted, std::function<void(const Event&)> on_event)
      : wanted_(wanted), on_event_(std::move(on_event)) {}

  // Events past the wanted ones (before Disable takes effect) are dropped.
  // The daemon delivers one event at a time, so they reach `on_event` in
  // order; it runs outside the lock.
  ndk::ScopedAStatus OnEvent(const Event& event) override {
    {
      // Counting here and appending below take the lock separately; only one delivery at a time
      // keeps events_ from growing past wanted_.
      std::lock_guard<std::mutex> lock(mutex_);
      if (events_.size() >= wanted_) return ndk::ScopedAStatus::ok();
    }
    if (on_event_) on_event_(event);
    // Stored only after on_event_ has returned, so WaitFor cannot see the last wanted event before
    // the caller has handled it.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
    return ndk::ScopedAStatus::ok();
  }

  // The events so far, once the wanted ones have come or `limit` has passed.
  std::vector<Event> WaitFor(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // On a timeout the events are simply fewer than wanted; the caller has to compare the size.
    changed_.wait_for(lock, limit, [&] { return events_.size() >= wanted_; });
    return events_;
  }

 private:
  const size_t wanted_;
  const std::function<void(const Event&)> on_event_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// The live service of that name, or null.
std::shared_ptr<IVESKService> LookUp() {
  ndk::SpAIBinder binder(AServiceManager_checkService(kServiceName));
  if (binder.get() == nullptr || !AIBinder_isAlive(binder.get())) return nullptr;
  return IVESKService::fromBinder(binder);
}

}  // namespace

std::string Refusal(const char* operation, int32_t result) {
  return std::string(operation) + " refused: " + std::to_string(result) + " (" +
         veskservice::result::Name(result) + ")";
}

// The first refusal ends the sequence and is named in refused_by; running out of time is no
// refusal and shows only as too few events. `count` must not be negative, since it is cast to
// size_t; with 0 the wait ends at once.
StreamResult StreamEvents(IVESKService& service, SensorMode mode, int count, int32_t period_ms,
                          std::chrono::seconds limit, std::function<void(const Event&)> on_event) {
  StreamResult out;
  int32_t handle = 0;
  // The out value does double duty: above 0 it is the handle, otherwise it is the result code that
  // Refusal prints.
  if (!service.Open(ModeArg(mode), &handle).isOk() || handle <= 0) {
    out.refused_by = Refusal("Open", handle);
    return out;
  }
  auto callback =
      ndk::SharedRefBase::make<StreamCallback>(static_cast<size_t>(count), std::move(on_event));
  int32_t result = 0;
  if (!service.SetCallback(handle, callback, &result).isOk() || result != 0) {
    out.refused_by = Refusal("SetCallback", result);
  } else if (!service.Enable(handle, period_ms, &result).isOk() || result != 0) {
    out.refused_by = Refusal("Enable", result);
  } else {
    out.events = callback->WaitFor(limit);
    // Disable before Close: Close alone would leave the sensor counted as in use.
    service.Disable(handle);
  }
  service.Close(handle);
  return out;
}

int64_t AgeMs(SensorMode mode, const Event& event) {
  const auto now = Clock::now().time_since_epoch();
  if (mode == SensorMode::kRange) {
    const auto now_ms =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // Range timestamps are compared in 32-bit milliseconds, so the unsigned difference survives
    // the wrap: at now_ms 4, a timestamp of 4294967290 is 10 ms old. The signed cast turns a
    // timestamp 3 ms ahead into -3 rather than about 4.29 billion.
    return static_cast<int32_t>(now_ms - static_cast<uint32_t>(event.timestamp));
  }
  return (std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - event.timestamp) /
         1000000;
}

std::string Describe(SensorMode mode, const Event& event) {
  char head[160];
  std::snprintf(head, sizeof(head),
                "%s event: tag %u, timestamp %lld %s (age %lld ms), %zu values:",
                SensorModeName(mode), static_cast<unsigned>(event.tag),
                static_cast<long long>(event.timestamp), mode == SensorMode::kRange ? "ms" : "ns",
                static_cast<long long>(AgeMs(mode, event)), event.values.size());
  std::string text = head;
  for (size_t i = 0; i < event.values.size() && i < kValuesShown; ++i) {
    char value[32];
    std::snprintf(value, sizeof(value), " %g", event.values[i]);
    text += value;
  }
  // Twelve values print in full without the dots; a thirteenth is left out and adds them.
  return text + (event.values.size() > kValuesShown ? " ..." : "");
}

// Held by shared_ptr, apart from the meter, because events and death notices run on binder threads
// and may come after the meter is gone. One condition variable serves every kind of change, so
// signals use notify_all and each waiter tests its own predicate.
struct LightMeter::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // All guarded by mutex.
  std::optional<float> estimate;
  // Counts events without a usable estimate too; WaitForEstimate compares it to notice news.
  size_t readings = 0;
  State state = State::kFollowing;
  bool died = false;  // a death not yet handled
  bool stopping = false;
  int reopens = 0;
  std::string trouble;

  // The death notice's cookie: the meter may be gone when it runs.
  static void OnDied(void* cookie) {
    const std::shared_ptr<Shared> shared = static_cast<std::weak_ptr<Shared>*>(cookie)->lock();
    if (shared == nullptr) return;
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->died = true;
    shared->changed.notify_all();
  }
  static void OnUnlinked(void* cookie) { delete static_cast<std::weak_ptr<Shared>*>(cookie); }
};

class LightMeter::Callback : public BnEventCallback {
 public:
  explicit Callback(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ndk::ScopedAStatus OnEvent(const Event& event) override {
    const float estimate = veskservice::DimLightEstimate(event);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // A negative result means no estimate from this event: the previous one stays, while the
    // reading still counts.
    if (estimate >= 0) shared_->estimate = estimate;
    ++shared_->readings;
    shared_->changed.notify_all();
    return ndk::ScopedAStatus::ok();
  }

 private:
  const std::shared_ptr<Shared> shared_;
};

// callback_ is built from shared_, so the class must declare shared_ first.
LightMeter::LightMeter(const Options& options)
    : options_(options),
      shared_(std::make_shared<Shared>()),
      callback_(ndk::SharedRefBase::make<Callback>(shared_)),
      death_recipient_(AIBinder_DeathRecipient_new(&Shared::OnDied)) {
  AIBinder_DeathRecipient_setOnUnlinked(death_recipient_.get(), &Shared::OnUnlinked);
}

std::unique_ptr<LightMeter> LightMeter::Open(const Options& options, std::string* refused) {
  std::unique_ptr<LightMeter> meter(new LightMeter(options));
  if (!meter->Connect(Clock::now() + options.lookup_limit, refused)) {
    if (refused->empty()) {
      *refused = std::string("\"") + kServiceName + "\" did not answer within " +
                 std::to_string(options.lookup_limit.count()) + " ms";
    }
    return nullptr;
  }
  // Started only after the first Connect, so service_, handle_ and death_cookie_ need no lock: one
  // thread at a time uses them. The thread holds a bare pointer, which the destructor's join keeps
  // valid.
  meter->reconnecting_ = std::thread([m = meter.get()] { m->Reconnect(); });
  return meter;
}

// The join must come before Disconnect, since until then the thread may be replacing the
// connection. Setting `stopping` also cuts short the pause between look-ups.
LightMeter::~LightMeter() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
  }
  if (reconnecting_.joinable()) reconnecting_.join();
  Disconnect();
}

// False with `refused` set means that the daemon said no, which is not retried; false with it
// empty means that the deadline passed or the meter is stopping. At least one attempt is made,
// even with the deadline already past.
bool LightMeter::Connect(Clock::time_point deadline, std::string* refused) {
  refused->clear();
  for (;;) {
    service_ = LookUp();
    if (service_ != nullptr) {
      int32_t handle = 0;
      int32_t result = 0;
      // A transaction that fails is a daemon that died again: look it up anew.
      if (service_->Open(ModeArg(SensorMode::kAls), &handle).isOk()) {
        if (handle <= 0) {
          *refused = Refusal("Open", handle);
          return false;
        }
        handle_ = handle;
        // If the daemon dies during these calls, `refused` stays empty; linking to the dead binder
        // then fails and the loop starts over.
        if (service_->SetCallback(handle_, callback_, &result).isOk() && result != 0) {
          *refused = Refusal("SetCallback", result);
        } else if (service_->Enable(handle_, options_.period_ms, &result).isOk() && result != 0) {
          *refused = Refusal("Enable", result);
        }
        if (!refused->empty()) {
          Disconnect();
          return false;
        }
        auto* cookie = new std::weak_ptr<Shared>(shared_);
        if (AIBinder_linkToDeath(service_->asBinder().get(), death_recipient_.get(), cookie) ==
            STATUS_OK) {
          death_cookie_ = cookie;
          return true;
        }
        delete cookie;  // dead already
      }
    }
    service_.reset();
    handle_ = 0;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // Waits on the condition variable instead of sleeping, so that stopping ends it at once; other
    // signals do not. With 20 ms left the pause is 20 ms, not 50, and one last attempt follows it.
    if (Clock::now() >= deadline ||
        shared_->changed.wait_until(lock, std::min(deadline, Clock::now() + kLookupInterval),
                                    [this] { return shared_->stopping; })) {
      return false;
    }
  }
}

void LightMeter::Reconnect() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(shared_->mutex);
      shared_->changed.wait(lock, [this] { return shared_->died || shared_->stopping; });
      if (shared_->stopping) return;
      // Cleared before connecting, so that the death of the new daemon, even during Connect, sets
      // it again and gets another round.
      shared_->died = false;
      shared_->state = State::kReconnecting;
      shared_->changed.notify_all();
    }
    // The old link has fired and frees its cookie itself.
    death_cookie_ = nullptr;
    // No Disable or Close here: the handle was the dead daemon's and means nothing to its
    // successor.
    service_.reset();
    handle_ = 0;
    std::string refused;
    // Called without the lock, which OnEvent and OnDied need while the binder calls run.
    const bool connected = Connect(Clock::now() + options_.reconnect_limit, &refused);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (connected) {
      shared_->state = State::kFollowing;
      ++shared_->reopens;
    } else if (!shared_->stopping) {
      shared_->state = State::kGaveUp;
      shared_->trouble = !refused.empty() ? refused
                                          : "the service did not come back within " +
                                                std::to_string(options_.reconnect_limit.count()) +
                                                " ms";
    }
    shared_->changed.notify_all();
    // Giving up is final: the thread ends, and the last estimate stays readable.
    if (!connected) return;
  }
}

// Does nothing without a connection, as after a failed Connect. Connect also uses it to give back
// a handle whose set-up was refused, before any death link exists.
void LightMeter::Disconnect() {
  if (service_ == nullptr) return;
  if (death_cookie_ != nullptr) {
    // Its cookie is freed by OnUnlinked, now or once a running notice ends.
    AIBinder_unlinkToDeath(service_->asBinder().get(), death_recipient_.get(), death_cookie_);
    death_cookie_ = nullptr;
  }
  if (handle_ > 0) {
    // Disable before Close: Close alone would leave the sensor counted as in use.
    service_->Disable(handle_);
    service_->Close(handle_);
  }
  service_.reset();
  handle_ = 0;
}

std::optional<float> LightMeter::estimate() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->estimate;
}

// False also while no estimate has come yet, so false alone does not prove bright light.
bool LightMeter::IsDim() const {
  const std::optional<float> now = estimate();
  return now && *now < veskservice::kDimLightThreshold;
}

size_t LightMeter::readings() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->readings;
}

// The estimate already held is offered first, however old, even with a limit of 0. Estimates that
// arrive in quick succession may be skipped, as only the latest is tested.
std::optional<float> LightMeter::WaitForEstimate(const std::function<bool(float)>& accept,
                                                 std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lock(shared_->mutex);
  for (;;) {
    const std::optional<float> latest = shared_->estimate;
    // Noted before unlocking, so a reading that arrives while `accept` runs ends the wait below at
    // once instead of being missed.
    const size_t seen = shared_->readings;
    // `accept` is the caller's: it runs outside the lock that OnEvent takes.
    lock.unlock();
    if (latest && accept(*latest)) return latest;
    lock.lock();
    if (!shared_->changed.wait_until(lock, deadline, [&] { return shared_->readings != seen; })) {
      return std::nullopt;
    }
  }
}

LightMeter::State LightMeter::state() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->state;
}

// Tests the state only when it wakes, so a brief kReconnecting may pass unseen.
bool LightMeter::WaitForState(State state, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  return shared_->changed.wait_for(lock, limit, [&] { return shared_->state == state; });
}

// The first connection, made by Open, is not counted.
int LightMeter::reopens() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->reopens;
}

// Empty unless the state is kGaveUp; both are set under one lock.
std::string LightMeter::trouble() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->trouble;
}

}  // namespace vesk_example
