// Simulated range-sensor library: hux::RangeSensor.
#include <sensors/range_sensor.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "sim_state.h"

namespace sim = vesk::host::sim;
using vesk::host::sim::internal::AwaitRead;
using vesk::host::sim::internal::Record;

namespace {

std::mutex instance_mutex;
hux::RangeSensor* instance = nullptr;  // guarded by instance_mutex
// Atomic so that concurrent reads get their own increments; it wraps from 255 to 0.
std::atomic<uint8_t> frame{0};

// Cutting the milliseconds to 32 bits makes the value wrap after about 49.7 days of steady-clock
// time.
uint32_t NowMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Starts from a zeroed record, so zones from zone_count on stay 0. At 1200 mm a zone gets dword_2
// = 4000000 / 1201 = 3330 and word_1 = 12. zone_count must not exceed kMaxZones, the length of
// distance_mm; ParseScene enforces this, and a caller of SetScene has to.
hux::MultiRangingData SceneRange(const sim::Scene& scene) {
  hux::MultiRangingData d{};
  d.timestamp = NowMs();
  d.byte_1 = ++frame;  // frame counter
  d.zone_count = static_cast<uint8_t>(scene.zone_count);
  for (int i = 0; i < scene.zone_count; ++i) {
    ZoneRecord& z = d.zones[i];
    z.byte_1 = 0;                                      // range status: valid
    z.dword_1 = scene.distance_mm[i];                  // distance
    z.dword_2 = 4000000 / (1 + scene.distance_mm[i]);  // signal rate, falls with distance
    z.dword_3 = 120;                                   // ambient rate
    z.word_1 = static_cast<int16_t>(scene.distance_mm[i] / 100);  // sigma
    z.byte_2 = 1;                                                 // targets detected
  }
  d.valid = true;
  return d;
}

}  // namespace

namespace hux {

// Hands out one shared object until Destroy(); a failure set by the test wins even when the object
// exists.
RangeSensor* RangeSensor::Create() {
  Record("hux::RangeSensor::Create", {});
  if (sim::internal::CreateFails(sim::Sensor::kRange)) return nullptr;
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (instance == nullptr) instance = new RangeSensor();
  return instance;
}

void RangeSensor::Destroy() {
  Record("hux::RangeSensor::Destroy", {});
  std::lock_guard<std::mutex> lock(instance_mutex);
  delete instance;
  instance = nullptr;
}

int RangeSensor::Init() {
  Record("hux::RangeSensor::Init", {});
  // The result lives in the shared simulator state, so it outlasts Destroy() and a new Create()
  // until it is set again or Reset.
  return sim::internal::InitResult();
}

// Recorded only: Process() delivers data whether or not the sensor was enabled.
int RangeSensor::Enable(bool enable) {
  Record("hux::RangeSensor::Enable", {enable});
  return 0;
}

int RangeSensor::Uninit() {
  Record("hux::RangeSensor::Uninit", {});
  return 0;
}

int RangeSensor::Process(int mode, MultiRangingData* data) {
  Record("hux::RangeSensor::Process", {mode});
  AwaitRead(sim::Read::kRange);
  const sim::ReadFault fault = sim::internal::TakeFault(sim::Read::kRange);
  if (fault == sim::ReadFault::kError) return -EIO;
  if (fault == sim::ReadFault::kInvalid) {
    *data = SceneRange(sim::internal::SceneNow());
    data->valid = false;
    return 0;
  }
  if (!sim::internal::NextScripted(data) && !sim::internal::NextInjected(data) &&
      !sim::internal::NextReplayed(data)) {
    *data = SceneRange(sim::internal::SceneNow());
  }
  return 0;
}

int RangeSensor::ConfigureParameters(const ControlSettings& s) {
  Record("hux::RangeSensor::ConfigureParameters",
         {s.dword_1, s.dword_2, s.dword_3, s.dword_4, s.flag_1, s.flag_2, s.flag_3, s.dword_5,
          s.dword_6, s.dword_7, s.dword_8});
  return 0;
}

}  // namespace hux
