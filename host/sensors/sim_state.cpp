// The state behind the control API and the simulated classes.
#include "sim_state.h"

#include <log/log.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace vesk::host::sim {
namespace {

// Array sizes for State, indexed by the enum values of Read and Sensor; they must grow with those
// enums.
constexpr int kReadCount = 4;
constexpr int kSensorCount = 3;
constexpr char kTraceSuffix[] = ".jsonl";
constexpr char kTag[] = "sim_sensors";

// Where one mode's replay stands.
struct ReplayCursor {
  size_t next = 0;
  bool started = false;
  std::chrono::steady_clock::time_point due;
};

// An injected reading and the moment from which a read may take it.
template <typename Record>
struct Injected {
  Record record;
  std::chrono::steady_clock::time_point due;
};

struct Fault {
  ReadFault fault = ReadFault::kNone;
  int left = 0;  // reads still to have it; kEveryRead: all
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;  // holds released, calls recorded, reads blocked
  // Everything below is guarded by `mutex`.
  Scene scene;
  std::chrono::milliseconds latency[kReadCount];
  bool held[kReadCount] = {};
  int blocked[kReadCount] = {};
  uint64_t generation = 0;  // bumped by Reset to free every waiting read
  bool create_fails[kSensorCount] = {};
  int init_result = 0;
  std::deque<int> init_script;
  std::deque<ALSResult> als_script;
  std::deque<FlickerResult> flicker_script;
  std::deque<hux::MultiRangingData> range_script;
  std::deque<Injected<ALSResult>> als_injected;
  std::deque<Injected<FlickerResult>> flicker_injected;
  std::deque<Injected<hux::MultiRangingData>> range_injected;
  Fault faults[kReadCount];
  uint64_t next_seq = 0;
  std::deque<Call> calls;                // the last kCallRecordLimit calls
  // Separate from `calls`, so that counts stay exact after old calls have been dropped.
  std::map<std::string, size_t> counts;  // every call since Reset, by name
  ReplayCursor als_replay;
  ReplayCursor flicker_replay;
  ReplayCursor range_replay;
  uint8_t active_at_load = 0;
  uint8_t active_at_unload = 0;
};

// The size test keeps the subtraction from wrapping on short paths. It is strict, so a path of
// just ".jsonl" is not a trace.
bool IsTrace(const std::string& path) {
  const std::string suffix = kTraceSuffix;
  return path.size() > suffix.size() &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The scene file's text, or false with the reason.
bool ReadSceneFile(const char* path, std::string* text) {
  std::ifstream file(path);
  if (!file) return false;
  std::stringstream content;
  content << file.rdbuf();
  *text = content.str();
  return true;
}

// Parses the scene file over the defaults; false with the reason.
bool ParseSceneFile(const char* path, Scene* scene, std::string* error) {
  std::string text;
  if (!ReadSceneFile(path, &text)) {
    *error = "cannot be read";
    return false;
  }
  if (!IsTrace(path)) return ParseScene(text, scene, error);
  auto trace = std::make_shared<Trace>();
  if (!ParseTrace(text, trace.get(), error)) return false;
  scene->trace = std::move(trace);
  scene->trace_path = path;
  return true;
}

// Reads the environment variable afresh each time, so a test may change it before calling Reset().
// Unset and empty both mean the default scene.
Scene LoadScene() {
  Scene scene;
  const char* path = std::getenv(kSceneEnv);
  if (path == nullptr || *path == '\0') return scene;
  std::string error;
  if (!ParseSceneFile(path, &scene, &error)) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "scene file %s, %s; using the default scene", path,
                        error.c_str());
    return Scene();
  }
  return scene;
}

// A scene file that does not parse refuses the process at its start, before
// a daemon would pause and register: it would only serve a scene nobody asked
// for. (Reset, later, falls back to the default scene for tests.)
bool SceneFileParses() {
  const char* path = std::getenv(kSceneEnv);
  if (path == nullptr || *path == '\0') return true;
  Scene scene;
  std::string error;
  if (ParseSceneFile(path, &scene, &error)) return true;
  __android_log_print(ANDROID_LOG_ERROR, kTag, "refusing the %s %s=%s: %s",
                      IsTrace(path) ? "trace" : "scene", kSceneEnv, path, error.c_str());
  std::exit(2);
}

const bool kSceneChecked = SceneFileParses();

std::string Milliseconds(std::chrono::milliseconds ms) { return std::to_string(ms.count()); }

// What the scene holds, in the file's own keys.
std::string SceneValues(const Scene& scene) {
  // %g prints six significant digits at most, so both numbers and their keys fit in 64 bytes. The
  // default scene gives "lux=250 flicker_hz=100".
  char levels[64];
  std::snprintf(levels, sizeof(levels), "lux=%g flicker_hz=%g", scene.lux, scene.flicker_hz);
  std::string text = levels;
  text += " zone_count=" + std::to_string(scene.zone_count) + " distance_mm=";
  for (int i = 0; i < scene.zone_count; ++i) {
    text += (i == 0 ? "" : ",") + std::to_string(scene.distance_mm[i]);
  }
  return text + " als_read_ms=" + Milliseconds(scene.als_read) +
         " flicker_read_ms=" + Milliseconds(scene.flicker_read) +
         " flicker_raw_read_ms=" + Milliseconds(scene.flicker_raw_read) +
         " range_read_ms=" + Milliseconds(scene.range_read);
}

// One line: which scene the libraries serve, and what it holds.
void NoteScene(const Scene& scene) {
  const char* env = std::getenv(kSceneEnv);
  if (env == nullptr || *env == '\0') {
    __android_log_print(ANDROID_LOG_INFO, kTag, "scene: the default indoor scene (%s)",
                        SceneValues(scene).c_str());
    return;
  }
  const char* path = scene.trace_path.empty() ? env : scene.trace_path.c_str();
  if (scene.trace == nullptr) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "scene from %s (%s): %s", path, kSceneEnv,
                        SceneValues(scene).c_str());
  } else {
    const Trace& trace = *scene.trace;
    __android_log_print(ANDROID_LOG_INFO, kTag,
                        "scene: the trace %s (%s): %zu als, %zu flicker and %zu range readings; "
                        "modes without readings see the default scene",
                        path, kSceneEnv, trace.als.records.size(), trace.flicker.records.size(),
                        trace.range.records.size());
  }
}

void ApplySceneLocked(State& s, const Scene& scene) {
  s.scene = scene;
  s.latency[static_cast<int>(Read::kAls)] = scene.als_read;
  s.latency[static_cast<int>(Read::kFlicker)] = scene.flicker_read;
  s.latency[static_cast<int>(Read::kFlickerRaw)] = scene.flicker_raw_read;
  s.latency[static_cast<int>(Read::kRange)] = scene.range_read;
  std::copy(std::begin(scene.create_fails), std::end(scene.create_fails), s.create_fails);
  s.init_result = scene.range_init_result;
}

void ResetLocked(State& s) {
  ApplySceneLocked(s, LoadScene());
  for (bool& held : s.held) held = false;
  ++s.generation;
  s.init_script.clear();
  s.als_script.clear();
  s.flicker_script.clear();
  s.range_script.clear();
  s.als_injected.clear();
  s.flicker_injected.clear();
  s.range_injected.clear();
  for (Fault& fault : s.faults) fault = Fault();
  s.next_seq = 0;
  s.calls.clear();
  s.counts.clear();
  s.als_replay = ReplayCursor();
  s.flicker_replay = ReplayCursor();
  s.range_replay = ReplayCursor();
  s.active_at_load = 0;
  s.active_at_unload = 0;
}

// Static initialisation runs once even if several threads arrive together. ResetLocked needs no
// lock here because no other thread can have the pointer yet, and no wake-up because nobody is
// waiting.
State& Get() {
  static State* state = [] {
    auto* s = new State;  // never destroyed: reads may still run at exit
    ResetLocked(*s);
    NoteScene(s->scene);
    return s;
  }();
  return *state;
}

size_t CountLocked(const State& s, const std::string& name) {
  // A lookup with find adds no entry for a name that was never called.
  auto found = s.counts.find(name);
  return found == s.counts.end() ? 0 : found->second;
}

template <typename Record>
bool PopScripted(std::deque<Record>& script, Record* out) {
  // First in, first out. With an empty script *out is untouched and the caller goes on to the next
  // source.
  if (script.empty()) return false;
  *out = script.front();
  script.pop_front();
  return true;
}

int64_t SteadyNs(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// A replayed reading carries the moment it is taken, in the unit and on the
// clock the live readings of its mode use (range: ms truncated to 32 bits).
void Stamp(ALSResult* r, std::chrono::steady_clock::time_point at) { r->timestamp = SteadyNs(at); }
void Stamp(FlickerResult* r, std::chrono::steady_clock::time_point at) {
  r->timestamp = SteadyNs(at);
}
void Stamp(hux::MultiRangingData* d, std::chrono::steady_clock::time_point at) {
  d->timestamp = static_cast<uint32_t>(SteadyNs(at) / 1000000);
}

template <typename Record>
bool PopInjected(std::deque<Injected<Record>>& injected, Record* out) {
  const auto now = std::chrono::steady_clock::now();
  if (injected.empty() || injected.front().due > now) return false;
  *out = injected.front().record;
  injected.pop_front();
  Stamp(out, now);
  return true;
}

// Waits (under `lock`) until the next reading of `track` is due, then takes
// it, stamped with when it was due. A read that comes late moves the
// schedule on, so that a pause in sampling neither makes the readings after
// it rush nor stamps them in the past.
template <typename Record>
bool TakeReplayed(State& s, std::unique_lock<std::mutex>& lock, const ReplayTrack<Record>& track,
                  ReplayCursor& cursor, Record* out) {
  if (track.records.empty()) return false;
  const auto now = std::chrono::steady_clock::now();
  cursor.due = cursor.started ? cursor.due + track.after[cursor.next] : now;
  cursor.started = true;
  const uint64_t generation = s.generation;
  s.changed.wait_until(lock, cursor.due, [&] { return s.generation != generation; });
  if (s.generation != generation) return false;  // Reset: the read takes the scene
  cursor.due = std::max(cursor.due, std::chrono::steady_clock::now());
  *out = track.records[cursor.next];
  Stamp(out, cursor.due);
  if (++cursor.next == track.records.size()) cursor.next = 0;
  return true;
}

}  // namespace

void CheckSceneFile() {
  static const bool checked = SceneFileParses();
  static_cast<void>(checked);
}

// A call without arguments still gets its brackets, as in "hux::RangeSensor::Init()".
std::string Call::Text() const {
  std::string text = name + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(args[i]);
  }
  return text + ")";
}

// The new generation and the cleared holds are set under one lock, so a woken read sees both. The
// notification is what ends latency, hold and replay waits early.
void Reset() {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  ResetLocked(s);
  s.changed.notify_all();
}

// A read already waiting keeps the deadline it worked out on entry, but takes its values from the
// new scene, since the scene is fetched after the wait.
void SetScene(const Scene& scene) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  ApplySceneLocked(s, scene);
}

Scene CurrentScene() {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.scene;
}

void SetReadLatency(Read read, std::chrono::milliseconds latency) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.latency[static_cast<int>(read)] = latency;
}

// Locks once per kind of read, so a read running alongside may see some latencies changed and
// others not yet.
void SetAllReadLatencies(std::chrono::milliseconds latency) {
  for (Read read : {Read::kAls, Read::kFlicker, Read::kFlickerRaw, Read::kRange}) {
    SetReadLatency(read, latency);
  }
}

void SetCreateFails(Sensor sensor, bool fails) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.create_fails[static_cast<int>(sensor)] = fails;
}

void SetInitResult(int result) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.init_result = result;
}

void ScriptInitResult(int result) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.init_script.push_back(result);
}

void ScriptAls(const ALSResult& result) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.als_script.push_back(result);
}

void ScriptFlicker(const FlickerResult& result) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.flicker_script.push_back(result);
}

void ScriptRange(const hux::MultiRangingData& data) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.range_script.push_back(data);
}

void Inject(const Reading& reading, std::chrono::steady_clock::time_point due) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  switch (reading.mode) {
    case Sensor::kAls:
      s.als_injected.push_back({reading.als, due});
      break;
    case Sensor::kFlicker:
      s.flicker_injected.push_back({reading.flicker, due});
      break;
    case Sensor::kRange:
      s.range_injected.push_back({reading.range, due});
      break;
  }
}

void SetReadFault(Read read, ReadFault fault, int count) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults[static_cast<int>(read)] =
      count == 0 || fault == ReadFault::kNone ? Fault() : Fault{fault, count};
}

// No notification is needed, as nothing waits for a hold to begin. A read still in its latency is
// caught too, because the flag is tested when that ends.
void HoldReads(Read read) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.held[static_cast<int>(read)] = true;
}

void ReleaseReads(Read read) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.held[static_cast<int>(read)] = false;
  s.changed.notify_all();
}

// False means the timeout passed. The read's own latency comes before the block, so the timeout
// must be longer than what remains of it.
bool WaitForHeldRead(Read read, std::chrono::milliseconds timeout) {
  State& s = Get();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] { return s.blocked[static_cast<int>(read)] > 0; });
}

const AmbientLightSensor* AlsInstance() { return internal::CurrentAls(); }
const FlickerSensor* FlickerInstance() { return internal::CurrentFlicker(); }

uint8_t FlickerActiveAtLoadLibs() {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.active_at_load;
}

uint8_t FlickerActiveAtUnloadLibs() {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.active_at_unload;
}

// Returns a copy, so callers can walk it while other threads go on recording.
std::vector<Call> Calls() {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return std::vector<Call>(s.calls.begin(), s.calls.end());
}

std::vector<std::string> CallTexts() {
  std::vector<std::string> texts;
  for (const Call& call : Calls()) texts.push_back(call.Text());
  return texts;
}

size_t CountCalls(const std::string& name) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return CountLocked(s, name);
}

// Calls made before the wait count too, so a count already reached returns true at once. Reset
// sets the counts back to 0, even for a wait in progress.
bool WaitForCalls(const std::string& name, size_t count, std::chrono::milliseconds timeout) {
  State& s = Get();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] { return CountLocked(s, name) >= count; });
}

namespace internal {

void Record(const char* name, std::vector<int64_t> args) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.calls.size() == kCallRecordLimit) s.calls.pop_front();
  s.calls.push_back(Call{s.next_seq++, name, std::move(args), std::chrono::steady_clock::now()});
  ++s.counts[s.calls.back().name];
  s.changed.notify_all();
}

bool CreateFails(Sensor sensor) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.create_fails[static_cast<int>(sensor)];
}

int InitResult() {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  int result = s.init_result;
  PopScripted(s.init_script, &result);
  return result;
}

// A read passes two stages: its latency, then the hold if one is set. Reset cuts either short, and
// the read then goes on to fetch its data as usual.
void AwaitRead(Read read) {
  State& s = Get();
  const int i = static_cast<int>(read);
  std::unique_lock<std::mutex> lock(s.mutex);
  const uint64_t generation = s.generation;
  auto deadline = std::chrono::steady_clock::now() + s.latency[i];
  // Waits on the generation alone, so releasing a hold does not shorten the latency.
  s.changed.wait_until(lock, deadline, [&] { return s.generation != generation; });
  if (!s.held[i] || s.generation != generation) return;
  ++s.blocked[i];
  // Tells WaitForHeldRead that the count has risen; without it a test could sleep until its
  // timeout.
  s.changed.notify_all();
  // Testing the generation as well as the flag frees this read even if the test calls HoldReads
  // again straight after Reset, before this thread has woken.
  s.changed.wait(lock, [&] { return !s.held[i] || s.generation != generation; });
  --s.blocked[i];
}

// The type of `out` selects the overload and with it the queue, so each mode's script is used up
// independently.
bool NextScripted(ALSResult* out) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return PopScripted(s.als_script, out);
}

bool NextScripted(FlickerResult* out) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return PopScripted(s.flicker_script, out);
}

bool NextScripted(hux::MultiRangingData* out) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return PopScripted(s.range_script, out);
}

ReadFault TakeFault(Read read) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  Fault& fault = s.faults[static_cast<int>(read)];
  const ReadFault taken = fault.fault;
  if (fault.left > 0 && --fault.left == 0) fault = Fault();
  return taken;
}

bool NextInjected(ALSResult* out) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return PopInjected(s.als_injected, out);
}

bool NextInjected(FlickerResult* out) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return PopInjected(s.flicker_injected, out);
}

bool NextInjected(hux::MultiRangingData* out) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  return PopInjected(s.range_injected, out);
}

bool NextReplayed(ALSResult* out) {
  State& s = Get();
  std::unique_lock<std::mutex> lock(s.mutex);
  // This copy keeps the trace alive while TakeReplayed waits with the lock released; SetScene or
  // Reset may replace the scene's own pointer meanwhile. That wait is also why a unique_lock is
  // used.
  std::shared_ptr<const Trace> trace = s.scene.trace;
  return trace != nullptr && TakeReplayed(s, lock, trace->als, s.als_replay, out);
}

bool NextReplayed(FlickerResult* out) {
  State& s = Get();
  std::unique_lock<std::mutex> lock(s.mutex);
  std::shared_ptr<const Trace> trace = s.scene.trace;
  return trace != nullptr && TakeReplayed(s, lock, trace->flicker, s.flicker_replay, out);
}

bool NextReplayed(hux::MultiRangingData* out) {
  State& s = Get();
  std::unique_lock<std::mutex> lock(s.mutex);
  std::shared_ptr<const Trace> trace = s.scene.trace;
  return trace != nullptr && TakeReplayed(s, lock, trace->range, s.range_replay, out);
}

// Gives the library classes a copy, so the values they compute from stay the same if the scene is
// replaced midway.
Scene SceneNow() { return CurrentScene(); }

// `load` selects which of the two fields is overwritten, so each keeps the value from its latest
// call.
void NoteFlickerActive(bool load, uint8_t active) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mutex);
  (load ? s.active_at_load : s.active_at_unload) = active;
}

}  // namespace internal
}  // namespace vesk::host::sim
