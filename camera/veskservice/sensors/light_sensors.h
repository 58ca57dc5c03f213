// The spectral-sensor library, as the daemon calls it: the ambient light
// sensor, the flicker sensor and their result records.
//
//   AmbientLightSensor* als = AmbientLightSensor::Create();   // null: no ALS
//   ALSResult result{};
//   if (als != nullptr) als->ReadSingleShot(&result, true, 30);
//   ...
//   AmbientLightSensor::Destroy();                             // always safe
//
// Create() hands out the library's one object of each class (or null when the
// device has no such sensor); Destroy() releases it and may be called whether
// or not Create() succeeded. Calls on one object may come from several threads
// at once (a sampling read while a binder thread sets the torch state); the
// library serialises what it must. Int results are the library's status; the
// daemon does not look at them. The records are copied whole between the
// library and the daemon, so their layout is fixed (checked below).
#pragma once

#include <cstddef>
#include <cstdint>

// One ambient-light reading. Default construction leaves `channel` and
// `reserved` indeterminate; value-initialise (`ALSResult r{}`) for zeros.
struct ALSResult {
  uint8_t tag = 0;
  float channel[5];
  uint32_t reserved;  // library-internal; the daemon never reads it
  float factor_1 = 0.0f;
  float factor_2 = 0.0f;
  bool valid = false;
  int64_t timestamp = 0;
};

// One flicker reading.
struct FlickerResult {
  uint8_t tag = 0;
  uint32_t first[4] = {0, 0, 0, 0};
  uint32_t second[4] = {0, 0, 0, 0};
  float factor = 1.0f;
  bool valid = false;
  int64_t timestamp = 0;
};

// Length of one flicker capture; the long capture suits dim light.
enum class FlickerCapturePeriod : int32_t {
  kShort = 0,
  kLong = 1,
};

// State and records common to the library's sensors.
class SpectralSensorDevice {
 public:
  // Describes a raw flicker read (ReadFLKData).
  struct FlickerDataDescr {
    uint32_t sample_count;    // samples written to the buffer
    uint32_t sample_rate_hz;  // rate at which they were taken
    int64_t timestamp;        // start of the capture
  };

  // Set by the daemon: 1 while the sensor is in use, 0 otherwise. The
  // library only reads it.
  uint8_t active = 0;

 protected:
  SpectralSensorDevice() = default;
  ~SpectralSensorDevice() = default;
};

class AmbientLightSensor : public SpectralSensorDevice {
 public:
  static AmbientLightSensor* Create();
  static void Destroy();

  // One measurement into `result`; `enable` powers the sensor up first when
  // needed; `integration` is a library constant (the daemon passes 30).
  int ReadSingleShot(ALSResult* result, bool enable, unsigned char integration);
  // Powers the sensor down until the next ReadSingleShot.
  int Disable();
  // Tells the sensor whether the camera torch is lit (it skews readings).
  int SetTorchLightState(unsigned char state);

  AmbientLightSensor(const AmbientLightSensor&) = delete;
  AmbientLightSensor& operator=(const AmbientLightSensor&) = delete;

 private:
  AmbientLightSensor() = default;
  ~AmbientLightSensor() = default;
};

class FlickerSensor : public SpectralSensorDevice {
 public:
  static FlickerSensor* Create();
  static void Destroy();

  // Load and unload the flicker detection cores.
  int LoadLibs();
  int UnloadLibs();
  // One flicker measurement into `result`; the last two arguments are
  // library constants (the daemon passes 32 and 1).
  int FlickerCoreWrapper(FlickerCapturePeriod period, FlickerResult* result, unsigned char gain,
                         unsigned char mode);
  // Copies up to `capacity` raw 32-bit samples into `buffer` and describes
  // them in `descr`.
  int ReadFLKData(unsigned int read_param, int* buffer, unsigned long capacity,
                  FlickerDataDescr& descr);

  FlickerSensor(const FlickerSensor&) = delete;
  FlickerSensor& operator=(const FlickerSensor&) = delete;

 private:
  FlickerSensor() = default;
  ~FlickerSensor() = default;
};

// Member order, widths and natural alignment are part of the library's ABI.
static_assert(sizeof(ALSResult) == 48 && alignof(ALSResult) == 8);
static_assert(offsetof(ALSResult, tag) == 0);
static_assert(offsetof(ALSResult, channel) == 4);
static_assert(offsetof(ALSResult, reserved) == 24);
static_assert(offsetof(ALSResult, factor_1) == 28);
static_assert(offsetof(ALSResult, factor_2) == 32);
static_assert(offsetof(ALSResult, valid) == 36);
static_assert(offsetof(ALSResult, timestamp) == 40);

static_assert(sizeof(FlickerResult) == 56 && alignof(FlickerResult) == 8);
static_assert(offsetof(FlickerResult, tag) == 0);
static_assert(offsetof(FlickerResult, first) == 4);
static_assert(offsetof(FlickerResult, second) == 20);
static_assert(offsetof(FlickerResult, factor) == 36);
static_assert(offsetof(FlickerResult, valid) == 40);
static_assert(offsetof(FlickerResult, timestamp) == 48);

static_assert(sizeof(FlickerCapturePeriod) == 4);
static_assert(sizeof(SpectralSensorDevice::FlickerDataDescr) == 16);
