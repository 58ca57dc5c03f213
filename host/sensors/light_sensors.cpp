// Simulated spectral-sensor library: AmbientLightSensor and FlickerSensor.
#include <sensors/light_sensors.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>

#include "sim_state.h"

namespace sim = vesk::host::sim;

namespace {

// Gain and integration time reported with every ALS reading; the daemon's
// dim-light estimate channel[1] / (factor_1 * factor_2) * 67.27 then comes
// back as the scene's lux.
constexpr float kAlsGain = 16.0f;
constexpr float kAlsIntegration = 100.0f;
constexpr float kLuxFactor = 67.27f;
constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kRawSampleRateHz = 8000;
constexpr uint32_t kRawSamples = kRawSampleRateHz;  // one second of raw samples

// Guards the two pointers, not the objects behind them: a pointer that has been handed out is good
// only until the matching Destroy().
std::mutex instance_mutex;
AmbientLightSensor* als_instance = nullptr;  // guarded by instance_mutex
FlickerSensor* flicker_instance = nullptr;   // guarded by instance_mutex

// Incremented before use, so the first scene reading has tag 1, and 255 is followed by 0. Readings
// made invalid by a fault use up a tag too.
std::atomic<uint8_t> als_tag{0};
std::atomic<uint8_t> flicker_tag{0};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ALSResult SceneAls(const sim::Scene& scene) {
  ALSResult r{};
  r.tag = ++als_tag;
  // Inverts the dim-light estimate. At 250 lux this gives 250 * 16 * 100 / 67.27, about 5946
  // counts, and 5946 / 1600 * 67.27 is 250 again. Changing a factor here without changing the
  // reported one breaks that round trip.
  const float counts = scene.lux * kAlsGain * kAlsIntegration / kLuxFactor;
  // clear, green (the photopic channel), red, blue, infrared
  r.channel[0] = counts * 1.6f;
  r.channel[1] = counts;
  r.channel[2] = counts * 0.7f;
  r.channel[3] = counts * 0.5f;
  r.channel[4] = counts * 0.3f;
  r.reserved = 0;
  r.factor_1 = kAlsGain;
  r.factor_2 = kAlsIntegration;
  r.valid = true;
  r.timestamp = NowNs();
  return r;
}

void FillSceneFlicker(const sim::Scene& scene, FlickerCapturePeriod period, FlickerResult* r) {
  // Rounded to whole hertz, so 59.94 is reported as 60 and anything below 0.5 counts as no
  // flicker, with zero amplitude.
  const uint32_t hz = static_cast<uint32_t>(std::lround(scene.flicker_hz));
  // A long capture collects more light, so its amplitudes are larger.
  const uint32_t amplitude = hz == 0 ? 0 : (period == FlickerCapturePeriod::kLong ? 1600 : 800);
  r->tag = ++flicker_tag;
  // The fundamental and its second harmonic, the latter at a quarter of the amplitude: a 100 Hz
  // scene with a long capture gives 100 and 200 Hz at 1600 and 400.
  r->first[0] = hz;
  r->first[1] = 2 * hz;
  r->first[2] = 0;
  r->first[3] = 0;
  r->second[0] = amplitude;
  r->second[1] = amplitude / 4;
  r->second[2] = 0;
  r->second[3] = 0;
  r->valid = true;
  r->timestamp = NowNs();
  // `factor` is left as the caller set it.
}

}  // namespace

namespace vesk::host::sim::internal {

// Null before the first successful Create() and again after Destroy().
const AmbientLightSensor* CurrentAls() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  return als_instance;
}

const FlickerSensor* CurrentFlicker() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  return flicker_instance;
}

}  // namespace vesk::host::sim::internal

using vesk::host::sim::internal::AwaitRead;
using vesk::host::sim::internal::Record;

// The call is recorded before the failure check, so failed attempts are counted as well. While
// failure is set the result is null even if an instance exists; otherwise repeated calls share one
// object.
AmbientLightSensor* AmbientLightSensor::Create() {
  Record("AmbientLightSensor::Create", {});
  if (sim::internal::CreateFails(sim::Sensor::kAls)) return nullptr;
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (als_instance == nullptr) als_instance = new AmbientLightSensor();
  return als_instance;
}

// There is no reference count: one call deletes the object however often Create() returned it.
// With no instance, the delete does nothing.
void AmbientLightSensor::Destroy() {
  Record("AmbientLightSensor::Destroy", {});
  std::lock_guard<std::mutex> lock(instance_mutex);
  delete als_instance;
  als_instance = nullptr;
}

// Recording comes before the wait, so a test can see the call while a hold still blocks it. The
// fault is taken only after the wait, so one set during a hold still applies to the held read.
int AmbientLightSensor::ReadSingleShot(ALSResult* result, bool enable, unsigned char integration) {
  Record("AmbientLightSensor::ReadSingleShot", {enable, integration});
  AwaitRead(sim::Read::kAls);
  // A fault is decided ahead of the reading's source, so a faulted read leaves scripted, injected
  // and replayed readings for later reads.
  const sim::ReadFault fault = sim::internal::TakeFault(sim::Read::kAls);
  if (fault == sim::ReadFault::kError) return -EIO;
  if (fault == sim::ReadFault::kInvalid) {
    *result = SceneAls(sim::internal::SceneNow());
    result->valid = false;
    return 0;
  }
  // The order sets the precedence: script, injection, trace, then scene. Short-circuiting means a
  // later source is not asked once an earlier one has filled the record.
  if (!sim::internal::NextScripted(result) && !sim::internal::NextInjected(result) &&
      !sim::internal::NextReplayed(result)) {
    *result = SceneAls(sim::internal::SceneNow());
  }
  return 0;
}

int AmbientLightSensor::Disable() {
  Record("AmbientLightSensor::Disable", {});
  return 0;
}

int AmbientLightSensor::SetTorchLightState(unsigned char state) {
  Record("AmbientLightSensor::SetTorchLightState", {state});
  return 0;
}

FlickerSensor* FlickerSensor::Create() {
  Record("FlickerSensor::Create", {});
  if (sim::internal::CreateFails(sim::Sensor::kFlicker)) return nullptr;
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (flicker_instance == nullptr) flicker_instance = new FlickerSensor();
  return flicker_instance;
}

void FlickerSensor::Destroy() {
  Record("FlickerSensor::Destroy", {});
  std::lock_guard<std::mutex> lock(instance_mutex);
  delete flicker_instance;
  flicker_instance = nullptr;
}

int FlickerSensor::LoadLibs() {
  // Noted before the call is recorded, so a test that waits for this call to appear already finds
  // the flag it had on entry.
  sim::internal::NoteFlickerActive(true, active);
  Record("FlickerSensor::LoadLibs", {});
  return 0;
}

int FlickerSensor::UnloadLibs() {
  sim::internal::NoteFlickerActive(false, active);
  Record("FlickerSensor::UnloadLibs", {});
  return 0;
}

int FlickerSensor::FlickerCoreWrapper(FlickerCapturePeriod period, FlickerResult* result,
                                      unsigned char gain, unsigned char mode) {
  // The gain and mode are recorded but do not affect the reading; the period matters only for
  // scene values.
  Record("FlickerSensor::FlickerCoreWrapper", {static_cast<int64_t>(period), gain, mode});
  AwaitRead(sim::Read::kFlicker);
  const sim::ReadFault fault = sim::internal::TakeFault(sim::Read::kFlicker);
  if (fault == sim::ReadFault::kError) return -EIO;
  if (fault == sim::ReadFault::kInvalid) {
    // Filled in place, so even an invalid record keeps the caller's `factor`.
    FillSceneFlicker(sim::internal::SceneNow(), period, result);
    result->valid = false;
    return 0;
  }
  if (!sim::internal::NextScripted(result) && !sim::internal::NextInjected(result) &&
      !sim::internal::NextReplayed(result)) {
    FillSceneFlicker(sim::internal::SceneNow(), period, result);
  }
  return 0;
}

int FlickerSensor::ReadFLKData(unsigned int read_param, int* buffer, unsigned long capacity,
                               FlickerDataDescr& descr) {
  Record("FlickerSensor::ReadFLKData", {read_param, static_cast<int64_t>(capacity)});
  AwaitRead(sim::Read::kFlickerRaw);
  const sim::ReadFault fault = sim::internal::TakeFault(sim::Read::kFlickerRaw);
  if (fault == sim::ReadFault::kError) return -EIO;
  // Reports success with zero samples and leaves the buffer untouched, so callers must go by
  // sample_count.
  if (fault == sim::ReadFault::kInvalid) {
    descr.sample_count = 0;
    descr.sample_rate_hz = kRawSampleRateHz;
    descr.timestamp = NowNs();
    return 0;
  }
  const sim::Scene scene = sim::internal::SceneNow();
  // Never writes past the caller's capacity: 4096 yields 4096 samples, 10000 yields 8000, and 0
  // yields none.
  const unsigned long count = capacity < kRawSamples ? capacity : kRawSamples;
  // Phase advance per sample. At 100 Hz and 8000 samples a second, one cycle spans 80 samples; at
  // 0 Hz the sine stays 0 and the signal is flat.
  const double step = 2.0 * kPi * scene.flicker_hz / kRawSampleRateHz;
  const double level = scene.lux * 40.0;
  for (unsigned long i = 0; i < count; ++i) {
    // The ripple is 20 percent of the level, so 250 lux swings between about 8000 and 12000 around
    // 10000. Each read starts again at phase zero.
    buffer[i] = static_cast<int>(level + 0.2 * level * std::sin(step * static_cast<double>(i)));
  }
  descr.sample_count = static_cast<uint32_t>(count);
  descr.sample_rate_hz = kRawSampleRateHz;
  descr.timestamp = NowNs();
  return 0;
}
