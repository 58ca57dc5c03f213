// World: the scene file, and the live controls through the daemon's
// control service.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <sim_control/client.h>
#include <stdlib.h>
#include <veskservice/client_constants.h>
#include <veskservice/testing/world.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace veskservice::testing {
namespace {

using aidl::vesk::sim::ISimControl;
using Bytes = std::vector<int8_t>;
namespace control = vesk::sim_control;

constexpr char kSceneFileName[] = "world.scene";
constexpr char kTraceSuffix[] = ".jsonl";
constexpr char kRegistryEnv[] = "VESK_BINDER_DIR";
// The simulated ALS's factors, which its readings carry as scale_b and scale_a.
constexpr float kAlsGain = 16.0f;
constexpr float kAlsIntegration = 100.0f;

// Indexed by the numeric value of Read in SetReadTime, so the order here has to follow that enum.
const char* const kReadTimeKeys[] = {"als_read_ms", "flicker_read_ms", "flicker_raw_read_ms",
                                     "range_read_ms"};
// Indexed by the numeric value of Sensor. SetCreateFails also searches stored values for these
// words, so no name may be contained in another.
const char* const kSensorNames[] = {"als", "flicker", "range"};

// Strips carriage returns as well as blanks, so a scene saved with CRLF line ends reads the same.
// Text that is all blanks gives an empty string.
std::string Trim(const std::string& s) {
  const size_t begin = s.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// %g keeps six significant digits and drops trailing zeros: 0.5 gives "0.5", 1234567 gives
// "1.23457e+06".
std::string Number(float value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
  return text;
}

// The base scene's keys in their order: a trace is named by one.
bool ReadBase(const std::string& scene, std::vector<std::pair<std::string, std::string>>* entries,
              std::string* error) {
  // No base scene is not an error: the world then starts without entries.
  if (scene.empty()) return true;
  std::error_code failed;
  // The path is made absolute because a trace's path is copied into a scene file in another
  // directory, where a relative one could lose its meaning.
  const std::string path = std::filesystem::absolute(scene, failed).string();
  std::ifstream file(path);
  if (failed || !file) {
    *error = "cannot read the scene " + scene + ": " + std::strerror(errno);
    return false;
  }
  // A trace is not parsed here. Opening it above only proves that it can be read, and the single
  // entry points to it.
  if (EndsWith(path, kTraceSuffix)) {
    entries->emplace_back("trace", path);
    return true;
  }
  for (std::string line; std::getline(file, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The first '=' splits the line, so a value may contain more of them: "a = b=c" gives key "a"
    // and value "b=c". Repeated keys are all kept, in file order.
    const size_t eq = line.find('=');
    // The daemon says what is wrong with a line when it starts.
    if (eq == std::string::npos) {
      *error = "the scene " + scene + " has a line that is not key=value: '" + line + "'";
      return false;
    }
    entries->emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return true;
}

std::string RegistryName() {
  const char* dir = getenv(kRegistryEnv);
  return dir != nullptr ? std::string(dir) : std::string("the default registry");
}

std::string StatusText(const ndk::ScopedAStatus& status) {
  return "the daemon's control service failed (" + status.getDescription() + ")";
}

// An int result of the service: 0, or a refusal.
// `result` by reference: it is read after the call that fills it, whatever the
// order in which the caller's arguments were evaluated.
bool Done(const ndk::ScopedAStatus& status, const int32_t& result, const char* what,
          std::string* error) {
  // The transport status comes first: `result` means something only if the call itself went
  // through.
  if (!status.isOk()) {
    *error = StatusText(status);
    return false;
  }
  // A refusal is a negated errno value: -22 is reported as the text of errno 22, followed by
  // "(-22)".
  if (result == 0) return true;
  *error = std::string(what) + ": " + std::strerror(-result) + " (" + std::to_string(result) + ")";
  return false;
}

// A text result of the service: empty, or what was refused.
bool Done(const ndk::ScopedAStatus& status, const Bytes& refused, std::string* error) {
  if (!status.isOk()) {
    *error = StatusText(status);
    return false;
  }
  if (refused.empty()) return true;
  *error = control::Text(refused);
  return false;
}

// The service takes its limits as int32_t; a longer wait is cut to INT32_MAX ms, about 24.8 days,
// instead of wrapping around.
int32_t Ms(std::chrono::milliseconds limit) {
  return static_cast<int32_t>(std::min<int64_t>(limit.count(), INT32_MAX));
}

}  // namespace

Reading AlsReadingAtLux(float lux, std::chrono::milliseconds at) {
  // Green carries `counts` itself and the other channels are fixed ratios of it. With F for
  // kDimLightFactor, 2 lux gives counts = 2 * 16 * 100 / F = 3200 / F, so clear is 5120 / F and
  // red 2240 / F.
  const float counts = lux * kAlsGain * kAlsIntegration / veskservice::kDimLightFactor;
  // Values in the Event's order: clear, green, red, infrared, blue.
  const nlohmann::json line = {
      {"mode", "als"},
      {"scale_a", kAlsIntegration},
      {"scale_b", kAlsGain},
      {"values", {counts * 1.6f, counts, counts * 0.7f, counts * 0.3f, counts * 0.5f}}};
  // dump() without an indent writes everything on one line, which Inject requires of a reading.
  return Reading{line.dump(), at};
}

// For name "f" and args {1, 2} this gives "f(1, 2)"; without args it gives "f()".
std::string LibraryCall::Text() const {
  std::string text = name + "(";
  for (size_t i = 0; i < args.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(args[i]);
  return text + ")";
}

std::unique_ptr<World> World::Create(const WorldOptions& options, std::string* error) {
  Entries entries;
  // The base is read before any directory is made, so an unreadable scene leaves nothing behind on
  // disk.
  if (!ReadBase(options.scene, &entries, error)) return nullptr;
  if (options.display) entries.emplace_back("display", "off");
  std::string dir = options.directory;
  // Only a directory made here belongs to the world and is deleted with it; one named by the
  // caller stays.
  const bool owns_dir = dir.empty();
  if (owns_dir) {
    const char* tmp = getenv("TMPDIR");
    dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/veskservice-world-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on `dir` holds the real name.
    if (mkdtemp(dir.data()) == nullptr) {
      *error = "cannot make a directory " + dir + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  // An added display entry already makes the world differ from its base, hence the last argument.
  // As the World exists before its file is written, a failed write destroys it and its destructor
  // removes the directory made above.
  std::unique_ptr<World> world(new World(dir, owns_dir, std::move(entries), !options.display));
  if (!world->WriteSceneFile(world->entries_, error)) return nullptr;
  return world;
}

// scene_file_ is built from the member dir_, because the parameter has been moved from by then.
// This needs dir_ to be declared before scene_file_.
World::World(std::string dir, bool owns_dir, Entries entries, bool same_as_base)
    : dir_(std::move(dir)),
      owns_dir_(owns_dir),
      scene_file_(dir_ + "/" + kSceneFileName),
      entries_(std::move(entries)),
      same_as_base_(same_as_base) {}

World::~World() {
  // The error_code overloads keep a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (owns_dir_) {
    std::filesystem::remove_all(dir_, ignored);
  } else {
    std::filesystem::remove(scene_file_, ignored);
  }
}

// Writes the entries it is given and leaves entries_ alone; callers store the new list only after
// this has succeeded.
bool World::WriteSceneFile(const Entries& entries, std::string* error) const {
  std::string text = "# The world of a veskservice::testing::World; rewritten as it changes.\n";
  for (const auto& [key, value] : entries) text += key + "=" + value + "\n";
  // A daemon that starts meanwhile reads the old file or the new one whole.
  const std::string staged = scene_file_ + ".new";
  // The staged file lies beside the real one, so the rename stays within one file system and
  // replaces the old file in a single step.
  std::ofstream file(staged, std::ios::trunc);
  // The conditions run in order: the text is flushed before the rename, so a failed write never
  // replaces the good file.
  if (!(file << text) || !(file.flush()) ||
      std::rename(staged.c_str(), scene_file_.c_str()) != 0) {
    *error = "cannot write the scene file " + scene_file_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Hands out the cached proxy while its process seems alive and otherwise looks the service up
// again, which lets a World outlive a daemon restart. The lookup does not wait for a daemon to
// appear.
std::shared_ptr<ISimControl> World::Control(std::string* error) {
  if (control_ != nullptr && AIBinder_isAlive(control_->asBinder().get())) return control_;
  control_.reset();
  ndk::SpAIBinder binder(AServiceManager_checkService(control::kServiceName));
  if (binder.get() == nullptr) {
    *error = std::string("no running daemon: \"") + control::kServiceName +
             "\" is not registered in " + RegistryName();
    return nullptr;
  }
  control_ = ISimControl::fromBinder(binder);
  return control_;
}

// Makes a change in the running daemon, if there is one. Having none counts as success, because
// the callers go on to write the scene file that a later daemon starts from.
bool World::ApplyLive(
    const std::function<ndk::ScopedAStatus(ISimControl&, std::vector<int8_t>*)>& change,
    std::string* error) {
  // A daemon that has just ended may still look alive here: its proxy is
  // dropped and the registry asked again.
  for (int tries = 0; tries < 2; ++tries) {
    // Kept apart from `error`, since a missing daemon is no failure here.
    std::string no_daemon;
    std::shared_ptr<ISimControl> live = Control(&no_daemon);
    if (live == nullptr) return true;
    Bytes refused;
    const ndk::ScopedAStatus status = change(*live, &refused);
    // Only a dead proxy leads to another try. Success, a refusal and any other failure are final.
    if (status.getStatus() != STATUS_DEAD_OBJECT) return Done(status, refused, error);
    control_.reset();
  }
  // Two dead proxies in a row are treated like no daemon at all.
  return true;
}

// The daemon is asked first, then the file is written, then entries_ is replaced, so a change the
// daemon refuses reaches neither the file nor entries_. `removed` affects the stored entries only;
// the daemon is sent just `changes`.
bool World::ChangeScene(const Entries& changes, const std::vector<std::string>& removed,
                        std::string* error) {
  std::string lines;
  for (const auto& [key, value] : changes) lines += key + "=" + value + "\n";
  if (!ApplyLive([&](ISimControl& live, Bytes* refused) {
        return live.SetScene(control::Bytes(lines), refused);
      }, error)) {
    return false;
  }
  // Every old entry of a changed or removed key is dropped and the changes go to the end. From
  // lux=10, zone_count=2, changing distance_mm to 120,450 and removing zone_count gives lux=10,
  // distance_mm=120,450.
  Entries entries;
  for (const auto& entry : entries_) {
    bool dropped = std::find(removed.begin(), removed.end(), entry.first) != removed.end();
    for (const auto& change : changes) dropped = dropped || change.first == entry.first;
    if (!dropped) entries.push_back(entry);
  }
  entries.insert(entries.end(), changes.begin(), changes.end());
  if (!WriteSceneFile(entries, error)) return false;
  entries_ = std::move(entries);
  same_as_base_ = false;
  return true;
}

bool World::SetSceneValue(const std::string& key, const std::string& value, std::string* error) {
  return ChangeScene({{key, value}}, {}, error);
}

bool World::SetLux(float lux, std::string* error) {
  return SetSceneValue("lux", Number(lux), error);
}

bool World::SetFlickerHz(float hz, std::string* error) {
  return SetSceneValue("flicker_hz", Number(hz), error);
}

// Each form removes the other's key, so that distance_mm and zone_count cannot contradict each
// other in the file: {120, 450} stores distance_mm=120,450, and an empty list stores zone_count=0.
bool World::SetDistances(const std::vector<uint32_t>& distances_mm, std::string* error) {
  // The distances alone give the zone count.
  if (distances_mm.empty()) return ChangeScene({{"zone_count", "0"}}, {"distance_mm"}, error);
  std::string text;
  for (uint32_t distance : distances_mm) text += (text.empty() ? "" : ",") + std::to_string(distance);
  return ChangeScene({{"distance_mm", text}}, {"zone_count"}, error);
}

bool World::SetReadTime(Read read, std::chrono::milliseconds time, std::string* error) {
  return SetSceneValue(kReadTimeKeys[static_cast<int>(read)], std::to_string(time.count()), error);
}

// One key holds the list for all sensors, so the stored list is read back and only this sensor's
// flag is changed. With "als" stored, failing the range sensor gives "als,range"; clearing als
// after that gives "range".
bool World::SetCreateFails(Sensor sensor, bool fails, std::string* error) {
  bool failing[3] = {};
  for (const auto& [key, value] : entries_) {
    if (key != "create_fails") continue;
    // Plain assignment, so if the key occurs more than once the last entry decides.
    for (int i = 0; i < 3; ++i) failing[i] = value.find(kSensorNames[i]) != std::string::npos;
  }
  failing[static_cast<int>(sensor)] = fails;
  std::string value;
  for (int i = 0; i < 3; ++i) {
    if (failing[i]) value += std::string(value.empty() ? "" : ",") + kSensorNames[i];
  }
  // An empty list is written as "none", which contains no sensor name and so reads back as no
  // failures.
  return SetSceneValue("create_fails", value.empty() ? "none" : value, error);
}

bool World::SetRangeInitResult(int result, std::string* error) {
  return SetSceneValue("range_init_result", std::to_string(result), error);
}

bool World::Inject(const Reading& reading, std::string* error) {
  return Inject(std::vector<Reading>{reading}, error);
}

// Needs a running daemon, unlike the scene setters, and leaves the scene file untouched, so a
// daemon started later does not get these readings from it.
bool World::Inject(const std::vector<Reading>& readings, std::string* error) {
  std::string lines;
  std::vector<int64_t> at_ms;
  for (const Reading& reading : readings) {
    // Readings and times are matched by position; a newline inside a reading would add a line and
    // shift the ones after it.
    if (reading.json.find('\n') != std::string::npos) {
      *error = "a reading is one line of JSON: '" + reading.json + "'";
      return false;
    }
    lines += reading.json + "\n";
    at_ms.push_back(reading.at.count());
  }
  std::shared_ptr<ISimControl> live = Control(error);
  if (live == nullptr) return false;
  Bytes refused;
  return Done(live->Inject(control::Bytes(lines), at_ms, &refused), refused, error);
}

// The fault is set in the running daemon only and is not recorded in the scene file.
bool World::FailReads(Read read, ReadFault fault, int count, std::string* error) {
  std::shared_ptr<ISimControl> live = Control(error);
  if (live == nullptr) return false;
  int32_t result = 0;
  return Done(live->SetReadFault(static_cast<int32_t>(read), static_cast<int32_t>(fault), count,
                                 &result),
              result, "the fault was refused", error);
}

bool World::HoldReads(Read read, std::string* error) {
  std::shared_ptr<ISimControl> live = Control(error);
  if (live == nullptr) return false;
  int32_t result = 0;
  return Done(live->HoldReads(static_cast<int32_t>(read), &result), result, "HoldReads", error);
}

bool World::ReleaseReads(Read read, std::string* error) {
  std::shared_ptr<ISimControl> live = Control(error);
  if (live == nullptr) return false;
  int32_t result = 0;
  return Done(live->ReleaseReads(static_cast<int32_t>(read), &result), result, "ReleaseReads",
              error);
}

// Any nonzero result is reported under "no read was held"; the errno text after it tells a timeout
// from other refusals.
bool World::WaitForHeldRead(Read read, std::chrono::milliseconds limit, std::string* error) {
  std::shared_ptr<ISimControl> live = Control(error);
  if (live == nullptr) return false;
  int32_t result = 0;
  return Done(live->WaitForHeldRead(static_cast<int32_t>(read), Ms(limit), &result), result,
              "no read was held", error);
}

// An empty list can mean no calls or a failure; only a failure writes to `*error`, so callers
// should clear it beforehand.
std::vector<LibraryCall> World::Calls(std::string* error) {
  std::shared_ptr<ISimControl> live = Control(error);
  if (live == nullptr) return {};
  Bytes text;
  const ndk::ScopedAStatus status = live->Calls(&text);
  if (!status.isOk()) {
    *error = StatusText(status);
    return {};
  }
  std::vector<LibraryCall> calls;
  std::istringstream in(control::Text(text));
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a bad line parses to a discarded value, which is not an object
    // and is caught by the next check.
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object()) {
      *error = "the daemon's call record has a line that is not JSON: " + line;
      return {};
    }
    LibraryCall call;
    // A missing field takes the default given here instead of failing the whole record.
    call.seq = object.value("seq", uint64_t{0});
    call.name = object.value("name", std::string());
    call.args = object.value("args", std::vector<int64_t>());
    call.time_ns = object.value("time_ns", int64_t{0});
    calls.push_back(std::move(call));
  }
  return calls;
}

// -1 marks a failure, so that 0 can mean that no such call was made.
int64_t World::CountCalls(const std::string& name, std::string* error) {
  std::shared_ptr<ISimControl> live = Control(error);
  if (live == nullptr) return -1;
  int64_t count = 0;
  const ndk::ScopedAStatus status = live->CountCalls(control::Bytes(name), &count);
  if (status.isOk()) return count;
  *error = StatusText(status);
  return -1;
}

bool World::WaitForCalls(const std::string& name, int64_t count, std::chrono::milliseconds limit,
                         std::string* error) {
  std::shared_ptr<ISimControl> live = Control(error);
  if (live == nullptr) return false;
  int32_t result = 0;
  // The temporary message string lives until the end of this full expression, so its c_str() is
  // still valid while Done copies it.
  return Done(live->WaitForCalls(control::Bytes(name), count, Ms(limit), &result), result,
              ("fewer than " + std::to_string(count) + " calls of " + name).c_str(), error);
}

// An empty string marks a failure, with the reason in `*error`.
std::string World::DisplayState(std::string* error) {
  std::shared_ptr<ISimControl> live = Control(error);
  if (live == nullptr) return "";
  Bytes state;
  const ndk::ScopedAStatus status = live->GetDisplay(&state);
  if (status.isOk()) return control::Text(state);
  *error = StatusText(status);
  return "";
}

bool World::SetDisplay(bool on, std::string* error) {
  // Looks at the stored entries, not the daemon, so a world without a display is refused even when
  // no daemon runs.
  const bool has_display = std::any_of(entries_.begin(), entries_.end(), [](const auto& entry) {
    return entry.first == "display" && entry.second != "none";
  });
  if (!has_display) {
    *error = "this world has no display (WorldOptions::display)";
    return false;
  }
  if (!ApplyLive([on](ISimControl& live, Bytes* refused) { return live.SetDisplay(on, refused); },
                 error)) {
    return false;
  }
  // Works on a copy, so a failed write leaves entries_ as it was. Unlike ChangeScene, this changes
  // the value in place and keeps the entry's position.
  Entries entries = entries_;
  for (auto& entry : entries) {
    if (entry.first == "display") entry.second = on ? "on" : "off";
  }
  if (!WriteSceneFile(entries, error)) return false;
  entries_ = std::move(entries);
  same_as_base_ = false;
  return true;
}

}  // namespace veskservice::testing
