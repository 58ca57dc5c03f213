// Test-facing control of the simulated sensor libraries (host build only).
//
//   namespace sim = vesk::host::sim;
//   sim::Reset();                                  // fresh libraries, default scene
//   sim::SetAllReadLatencies(std::chrono::milliseconds(0));
//   sim::SetCreateFails(sim::Sensor::kRange, true);  // hux::RangeSensor::Create() -> null
//   ALSResult scripted{};
//   scripted.valid = true;
//   sim::ScriptAls(scripted);                      // the next ReadSingleShot returns it
//   sim::HoldReads(sim::Read::kFlickerRaw);        // ReadFLKData blocks ...
//   sim::WaitForHeldRead(sim::Read::kFlickerRaw);  // ... here is one blocked ...
//   sim::ReleaseReads(sim::Read::kFlickerRaw);     // ... and now it returns
//   EXPECT_EQ(1u, sim::CountCalls("hux::RangeSensor::Init"));
//
// Without scripts, reads produce plausible values of a scene: by default a
// lit indoor room (250 lux, mains flicker at 100 Hz, four zones about 1.2 m
// away) with read times of a few tens of milliseconds. $VESK_SIM_SCENE may
// name a scene file of `key=value` lines (blank lines and lines starting with
// '#' are ignored):
//   lux=40.5                   ambient light level
//   flicker_hz=120             dominant flicker frequency, 0 for none
//   zone_count=4               range zones reported, 0..4
//   distance_mm=900,950,1000,1800   distance per zone; alone, it sets zone_count
//   als_read_ms=30  flicker_read_ms=45  flicker_raw_read_ms=60  range_read_ms=33
//   create_fails=flicker,range   Create() of these returns null ("none": all are made)
//   range_init_result=-5         what hux::RangeSensor::Init() returns (0: ready)
//   trace=/abs/path/x.jsonl      a trace to replay (below), with the values above
//                                for the modes it has no readings of
//   display=off                  a simulated display panel, starting off or on,
//                                for a host daemon's start-up to serve ("none")
// A scene file that cannot be read or does not parse (an unknown key, a bad
// value, a zone_count that disagrees with distance_mm) ends the process at
// start with exit status 2 and one ERROR line (tag "sim_sensors") giving the
// line, the key and what is valid; Reset() later falls back to the default
// scene instead. The first use of the libraries logs one INFO line naming
// the scene and its values.
//
// A $VESK_SIM_SCENE path ending in ".jsonl" names a trace instead: JSON
// lines of events as `veskctl stream --json` writes them (blank lines and
// lines starting with '#' are skipped). Each mode's reads then return that
// mode's readings in order (tag, factors, values as recorded), each no
// sooner than its recorded spacing after the one before, and start again
// from the first when the trace ends. A replayed reading is stamped as a live
// one is, when it is taken, on the steady clock (ns for als and flicker, ms
// truncated to 32 bits for range): the mode's first reading at its first
// read, later ones at their recorded spacing (later, when a read comes late),
// onwards on every loop. So a replayed reading's age means what a live one's
// does, and the modes of a replay share one clock. Modes without readings in
// the trace keep the default scene. A trace that does not parse ends the
// process at start in the same way, with its line number and what was wrong.
//
// Every call into the libraries is recorded in order, with its non-pointer
// arguments (bools as 0/1). The record keeps the last kCallRecordLimit calls,
// so that a host daemon's memory stays flat however long it samples;
// CountCalls and WaitForCalls count every call since Reset. All functions are
// thread-safe; the library calls may run on any thread while a test drives
// these functions.
//
// Beside the whole records of Script*, a reading may be injected: the first
// read of its mode that begins at or after its time takes it (reads before
// then see the scene), stamped when it is taken, as a live reading is. And a
// read may be made to fail (the library returns -EIO and leaves the record
// as the caller had it) or to return a record whose `valid` is false.
#pragma once

#include <sensors/light_sensors.h>
#include <sensors/range_sensor.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesk::host::sim {

inline constexpr char kSceneEnv[] = "VESK_SIM_SCENE";
// Calls() holds at most this many, the latest (a few hundred kB).
inline constexpr size_t kCallRecordLimit = 2048;

enum class Sensor { kAls, kFlicker, kRange };

// The library calls that take time, each with its own latency and hold.
enum class Read {
  kAls,         // AmbientLightSensor::ReadSingleShot
  kFlicker,     // FlickerSensor::FlickerCoreWrapper
  kFlickerRaw,  // FlickerSensor::ReadFLKData
  kRange,       // hux::RangeSensor::Process
};

// One mode's readings of a trace, in order, with their recorded stamps.
// `after[i]` is the spacing of reading i from the one before it; after[0] is
// the spacing used to start again from the first.
template <typename Record>
struct ReplayTrack {
  std::vector<Record> records;
  std::vector<std::chrono::microseconds> after;
};

struct Trace {
  ReplayTrack<ALSResult> als;
  ReplayTrack<FlickerResult> flicker;
  ReplayTrack<hux::MultiRangingData> range;
};

// Parses a JSON-lines trace. False (and `*error` set to "line N: what was
// wrong") when a line does not parse or holds no valid reading of its mode,
// or when the trace holds no reading at all.
bool ParseTrace(const std::string& text, Trace* trace, std::string* error);

// A display panel for the host's start-up to simulate, and how it starts.
enum class DisplayPanel { kNone, kOff, kOn };

struct Scene {
  float lux = 250.0f;
  float flicker_hz = 100.0f;
  int zone_count = 4;
  uint32_t distance_mm[hux::kMaxZones] = {1200, 1250, 1180, 1400};
  std::chrono::milliseconds als_read{30};
  std::chrono::milliseconds flicker_read{45};
  std::chrono::milliseconds flicker_raw_read{60};
  std::chrono::milliseconds range_read{33};
  bool create_fails[3] = {};  // by Sensor
  int range_init_result = 0;
  DisplayPanel display = DisplayPanel::kNone;
  std::string trace_path;              // where `trace` came from, when a key named it
  std::shared_ptr<const Trace> trace;  // replayed instead of the values above
};

// Parses scene file text over `*scene`. False (and `*error` set to "line N:
// what is wrong", `*scene` untouched) on a line that is not key=value, an
// unknown key (the error lists the valid ones), a bad value, or a zone_count
// that disagrees with the number of distances.
bool ParseScene(const std::string& text, Scene* scene, std::string* error);
// The scene as scene-file lines that ParseScene reads back (a trace only
// when a path named it).
std::string SceneText(const Scene& scene);

// One reading to inject: a JSON line as traces hold them, whose "timestamp"
// may be left out (an injected reading is stamped when it is taken) and
// whose "valid": false makes the record invalid (its values may then be left
// out too).
struct Reading {
  Sensor mode = Sensor::kAls;
  ALSResult als{};
  FlickerResult flicker{};
  hux::MultiRangingData range{};
};
bool ParseReading(const std::string& line, Reading* reading, std::string* error);

struct Call {
  uint64_t seq = 0;                            // calls before it since Reset
  std::string name;                            // e.g. "AmbientLightSensor::ReadSingleShot"
  std::vector<int64_t> args;                   // e.g. {1, 30}
  std::chrono::steady_clock::time_point time;  // when the call began
  // "AmbientLightSensor::ReadSingleShot(1, 30)"
  std::string Text() const;
};

// Ends the process with exit status 2 (and the ERROR line above) when
// $VESK_SIM_SCENE names a file that cannot be read or does not parse. The
// libraries check it before main; this is for a start-up that runs earlier.
void CheckSceneFile();

// Fresh libraries: the scene of $VESK_SIM_SCENE (or the default) with its read
// times, no scripts, holds or failures, an empty call record. Held reads are
// released. Objects already handed out by Create() stay valid until Destroy().
void Reset();

// Replaces the scene (and with it the read latencies, the create failures
// and the Init result).
void SetScene(const Scene& scene);
Scene CurrentScene();

void SetReadLatency(Read read, std::chrono::milliseconds latency);
void SetAllReadLatencies(std::chrono::milliseconds latency);

// Create() of the sensor returns null while set.
void SetCreateFails(Sensor sensor, bool fails);
// Result of every later hux::RangeSensor::Init() (0 by default).
void SetInitResult(int result);
// The next Init() calls return these results, in order; then SetInitResult's.
void ScriptInitResult(int result);

// The next reads return these records whole, in order; then the scene again.
void ScriptAls(const ALSResult& result);
void ScriptFlicker(const FlickerResult& result);
void ScriptRange(const hux::MultiRangingData& data);

// The first read of the reading's mode that begins at or after `due` takes
// it, stamped then; readings of one mode are taken in the order injected.
void Inject(const Reading& reading, std::chrono::steady_clock::time_point due);

enum class ReadFault {
  kNone,
  kError,    // -EIO, the record left as the caller had it (no samples for raw)
  kInvalid,  // 0, the scene's record with `valid` false (raw: no samples)
};
inline constexpr int kEveryRead = -1;
// The next `count` calls of `read` (kEveryRead: all, until set again) have
// `fault`, after their latency and hold.
void SetReadFault(Read read, ReadFault fault, int count);

// While held, calls of `read` block (after their latency) until released.
void HoldReads(Read read);
void ReleaseReads(Read read);
// Waits until at least one call of `read` is blocked by a hold.
bool WaitForHeldRead(Read read, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The object handed out by Create(), or null; for reading `active` once the
// test has synchronised with the thread that writes it.
const AmbientLightSensor* AlsInstance();
const FlickerSensor* FlickerInstance();

// The flicker sensor's `active` flag as LoadLibs() and UnloadLibs() last found
// it on entry (0 before the first call).
uint8_t FlickerActiveAtLoadLibs();
uint8_t FlickerActiveAtUnloadLibs();

// The last kCallRecordLimit calls, oldest first.
std::vector<Call> Calls();
// Texts of the recorded calls, in order.
std::vector<std::string> CallTexts();
// Calls of `name` since Reset, including those the record has dropped.
size_t CountCalls(const std::string& name);
// Waits until `name` has been called at least `count` times since Reset.
bool WaitForCalls(const std::string& name, size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vesk::host::sim
