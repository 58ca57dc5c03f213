// Switching commands queued behind a held work loop run as if each had been
// sent to an idle one: random and chosen sequences, run once queued and once
// command by command (each waited for), give the same work-loop lines and
// switching calls, the same number of reads, and the same end state with the
// same stored samples.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

namespace android::vesk::binder {
namespace {

using namespace ::android::vesk::binder::test;  // NOLINT: the fixture's names
using nlohmann::json;

// Handles by index: ALS 0 to 2, FLICKER 3, RANGE 4 to 6.
constexpr int32_t kModes[] = {kAls, kAls, kAls, kFlicker, kRangeMode, kRangeMode, kRangeMode};
constexpr size_t kHandles = std::size(kModes);
// Every period is long, so that each sampling thread reads exactly once while
// a run lasts: the number of reads then counts the threads started.
constexpr int32_t kPeriods[] = {3000, 4000, 5000, 6000, 9000};
constexpr int32_t kBlockerPeriod = 60000;
// Scripted records per mode, each read's own: its stamp is its number, 1 first.
constexpr int kScripted = 100;

// Enable (period > 0) or Disable of a handle.
struct Op {
  size_t handle;
  int32_t period;
};
Op E(size_t handle, int32_t period) { return {handle, period}; }
Op D(size_t handle) { return {handle, 0}; }

struct Sequence {
  std::vector<Op> before;  // ALS only: run before the work loops are held up
  std::vector<Op> queued;  // queued behind the held-up work loops
  // Results of the range Inits of the queued commands, first first; 0 after.
  std::vector<int> init_results;
};

// What a run leaves, handles written by name: per mode its counts and
// sampling once the sequence has run, the same with the stored sample once
// every mode is switched on, and what PollOnce serves then; the work loops'
// lines, the switching calls by work loop, the reads by mode and every
// warning.
struct Outcome {
  json modes_after_sequence;
  json modes;
  std::vector<std::string> polled;
  std::vector<std::string> lines[2];
  std::vector<std::string> calls[2];
  size_t reads[3] = {};
  std::vector<std::string> warnings;
};

constexpr const char* kModeNames[] = {"als", "flicker", "range"};
constexpr const char* kReads[] = {"AmbientLightSensor::ReadSingleShot",
                                  "FlickerSensor::FlickerCoreWrapper", "hux::RangeSensor::Process"};

void ScriptReads() {
  for (int i = 1; i <= kScripted; ++i) {
    ALSResult als{};
    for (int c = 0; c < 5; ++c) als.channel[c] = static_cast<float>(i * 10 + c);
    als.factor_1 = 1;
    als.factor_2 = 1;
    als.valid = true;
    als.timestamp = i;
    sim::ScriptAls(als);
    FlickerResult flicker{};
    flicker.first[0] = static_cast<uint32_t>(i);
    flicker.second[0] = static_cast<uint32_t>(2 * i);
    flicker.valid = true;
    flicker.timestamp = i;
    sim::ScriptFlicker(flicker);
    hux::MultiRangingData range{};
    range.timestamp = static_cast<uint32_t>(i);
    range.zone_count = 1;
    range.zones[0].dword_1 = static_cast<uint32_t>(1000 + i);
    range.valid = true;
    sim::ScriptRange(range);
  }
}

class QueuedCommandsTest : public ServiceTest {
 protected:
  // `queued`: behind the held work loops, waiting at the end for the reads
  // of `plain`; else each command waited for.
  Outcome Run(const Sequence& sequence, bool queued, const Outcome* plain = nullptr) {
    sim::Reset();
    sim::SetAllReadLatencies(std::chrono::milliseconds(0));
    ScriptReads();
    logs_.Clear();
    sent_ = 0;
    for (size_t mode = 0; mode < 3; ++mode) {
      sampling_[mode] = false;
      starts_[mode] = 0;
    }
    Start();
    handles_.clear();
    for (int32_t mode : kModes) handles_.push_back(Open(mode));
    const int32_t flicker_block = Open(kFlicker);
    const int32_t range_block = Open(kRangeMode);
    const int32_t als_last = Open(kAls);
    names_ = {{flicker_block, "flicker_block"}, {range_block, "range_block"}, {als_last, "als"}};
    for (size_t i = 0; i < kHandles; ++i) names_[handles_[i]] = "h" + std::to_string(i);

    for (const Op& op : sequence.before) Send(op, /*wait=*/true);
    // Each work loop switches its blocker off while the blocker's read is
    // held: the join holds the loop up, and what follows queues behind it.
    // Run command by command, the blockers' lines are the same.
    if (queued) {
      sim::HoldReads(sim::Read::kFlicker);
      sim::HoldReads(sim::Read::kRange);
    }
    Send(flicker_block, kBlockerPeriod, !queued);
    Send(range_block, kBlockerPeriod, !queued);
    if (queued) {
      EXPECT_TRUE(sim::WaitForHeldRead(sim::Read::kFlicker));
      EXPECT_TRUE(sim::WaitForHeldRead(sim::Read::kRange));
    }
    // Their power-down comes right before the join: from then on the loops
    // are held up.
    const size_t unloads = sim::CountCalls("FlickerSensor::UnloadLibs");
    const size_t range_enables = sim::CountCalls("hux::RangeSensor::Enable");
    Send(flicker_block, 0, !queued);
    Send(range_block, 0, !queued);
    EXPECT_TRUE(sim::WaitForCalls("FlickerSensor::UnloadLibs", unloads + 1));
    EXPECT_TRUE(sim::WaitForCalls("hux::RangeSensor::Enable", range_enables + 1));
    for (int result : sequence.init_results) sim::ScriptInitResult(result);
    for (const Op& op : sequence.queued) Send(op, !queued);
    if (queued) {
      sim::ReleaseReads(sim::Read::kFlicker);
      sim::ReleaseReads(sim::Read::kRange);
      WaitForLines();
    }
    Outcome outcome;
    // Whether a sample is stored yet is a race here; whether a thread samples
    // is not.
    outcome.modes_after_sequence = Modes();
    for (auto& [mode, state] : outcome.modes_after_sequence.items()) state.erase("latest_sample");
    // Every mode switched on at the end, so that each mode's last read is
    // stored, whichever thread read it.
    Send(flicker_block, kBlockerPeriod, !queued);
    Send(range_block, kBlockerPeriod, !queued);
    Send(als_last, kBlockerPeriod, !queued);
    EXPECT_TRUE(logs_.WaitUntil([&](const std::vector<LogRecord>& records) {
      return EnablesOf(records, flicker_block) == 2 && EnablesOf(records, range_block) == 2 &&
             EnablesOf(records, als_last) == 1;
    }));
    EXPECT_TRUE(LastReadsStored(queued ? plain->reads : starts_));

    outcome.modes = Modes();
    for (size_t handle : {0, 3, 4}) outcome.polled.push_back(Polled(handles_[handle]));
    for (const std::string& line : WorkLines()) {
      outcome.lines[line.back() == '1' ? 1 : 0].push_back(Named(line));
    }
    const std::set<std::string> switching = {"FlickerSensor::LoadLibs", "FlickerSensor::UnloadLibs",
                                             "hux::RangeSensor::Init", "hux::RangeSensor::Enable",
                                             "hux::RangeSensor::Uninit"};
    for (const sim::Call& call : sim::Calls()) {
      if (switching.count(call.name) > 0) {
        outcome.calls[call.name.rfind("hux", 0) == 0 ? 1 : 0].push_back(call.Text());
      }
    }
    for (size_t mode = 0; mode < 3; ++mode) outcome.reads[mode] = sim::CountCalls(kReads[mode]);
    if (!queued) {
      for (size_t mode = 0; mode < 3; ++mode) {
        EXPECT_EQ(starts_[mode], outcome.reads[mode]) << "threads started, " << kReads[mode];
      }
    }
    for (const LogRecord& record : ServiceLogs()) {
      if (record.priority >= ANDROID_LOG_WARN) outcome.warnings.push_back(record.text);
    }
    Stop();
    return outcome;
  }

  void Send(int32_t handle, int32_t period, bool wait) {
    if (period > 0) {
      EXPECT_EQ(0, Enable(handle, period));
    } else {
      Disable(handle);
    }
    ++sent_;
    if (wait) {
      WaitForLines();
      CountStarts();
    }
  }
  // Every command writes one line once handled.
  void WaitForLines() {
    EXPECT_TRUE(logs_.WaitUntil([&](const std::vector<LogRecord>& records) {
      return std::count_if(records.begin(), records.end(), IsWorkLine) >=
             static_cast<std::ptrdiff_t>(sent_);
    })) << "lines of "
        << sent_ << " commands";
  }

  // The modes of the dump, handles by name, samples without their times.
  json Modes() {
    json modes = json::parse(Dump(), nullptr, false)["modes"];
    for (auto& [mode, state] : modes.items()) {
      json periods = json::object();
      for (const json& entry : state["handle_periods"]) {
        periods[names_[entry["handle"].get<int32_t>()]] = entry["period_ms"];
      }
      state["handle_periods"] = periods;
      if (state["latest_sample"].is_object()) {
        state["latest_sample"].erase("read_at_ms");
        state["latest_sample"].erase("age_ms");
      }
    }
    return modes;
  }
  void Send(const Op& op, bool wait) { Send(handles_[op.handle], op.period, wait); }

  // Once a command has run: a mode that samples now and did not before has
  // started a thread, which reads once. (One command switches one mode.)
  void CountStarts() {
    const json modes = json::parse(Dump(), nullptr, false)["modes"];
    for (size_t mode = 0; mode < 3; ++mode) {
      const json& state = modes[kModeNames[mode]];
      EXPECT_TRUE(state.contains("sampling")) << state;
      const bool sampling = state.value("sampling", false);
      if (sampling && !sampling_[mode]) ++starts_[mode];
      sampling_[mode] = sampling;
    }
  }

  // Each mode's stored sample is its read number `reads[mode]`, the last.
  bool LastReadsStored(const size_t (&reads)[3]) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const json modes = json::parse(Dump(), nullptr, false)["modes"];
      size_t stored = 0;
      for (size_t mode = 0; mode < 3; ++mode) {
        const json& sample = modes[kModeNames[mode]]["latest_sample"];
        if (sample.is_object() && sample["timestamp"] == reads[mode]) ++stored;
      }
      if (stored == 3) return true;
      // Stores have no signal of their own.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::string Polled(int32_t handle) {
    Event event{};
    const int32_t result = PollOnce(handle, &event);
    std::string text = std::to_string(result) + " at " + std::to_string(event.timestamp) + ":";
    for (float value : event.values) text += " " + std::to_string(value);
    return text;
  }

  static bool IsWorkLine(const LogRecord& r) {
    return r.tag == kTag &&
           (r.text.rfind("EnableWork", 0) == 0 || r.text.rfind("DisableWork", 0) == 0);
  }

  static int EnablesOf(const std::vector<LogRecord>& records, int32_t handle) {
    const std::string mark = Format("handle:%x ", handle);
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const LogRecord& r) {
      return r.text.rfind("EnableWork", 0) == 0 && r.text.find(mark) != std::string::npos;
    }));
  }

  // `line` with its handle's number replaced by its name.
  std::string Named(std::string line) const {
    const size_t at = line.find("handle:");
    const size_t end = line.find_first_of(", ", at + 7);
    const int32_t handle =
        static_cast<int32_t>(std::stoul(line.substr(at + 7, end - at - 7), nullptr, 16));
    const auto name = names_.find(handle);
    return line.replace(at + 7, end - at - 7, name != names_.end() ? name->second : "?");
  }

  std::string Dump() {
    const int fd = memfd_create("dump", MFD_CLOEXEC);
    const char* args[] = {"--json"};
    EXPECT_EQ(STATUS_OK, client_->dump(fd, args, 1));
    std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
    EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
    return text;
  }

  void ExpectTheSameOutcome(const Sequence& sequence) {
    const Outcome plain = Run(sequence, /*queued=*/false);
    const Outcome queued = Run(sequence, /*queued=*/true, &plain);
    EXPECT_EQ(plain.modes_after_sequence, queued.modes_after_sequence);
    EXPECT_EQ(plain.modes, queued.modes);
    EXPECT_EQ(plain.polled, queued.polled);
    for (size_t loop : {0, 1}) {
      EXPECT_EQ(plain.lines[loop], queued.lines[loop]) << "work loop " << loop;
      EXPECT_EQ(plain.calls[loop], queued.calls[loop]) << "work loop " << loop;
    }
    for (size_t mode = 0; mode < 3; ++mode) {
      EXPECT_EQ(plain.reads[mode], queued.reads[mode]) << kReads[mode];
    }
    EXPECT_EQ(plain.warnings, queued.warnings);
  }

  std::vector<int32_t> handles_;
  std::map<int32_t, std::string> names_;
  size_t sent_ = 0;
  // Run command by command: whether each mode samples, and the threads started.
  bool sampling_[3] = {};
  size_t starts_[3] = {};
};

// Toggles of random handles of `first` to `last` at random periods.
std::vector<Op> RandomOps(std::mt19937& random, size_t first, size_t last, size_t count,
                          std::vector<bool>* enabled) {
  std::vector<Op> ops;
  for (size_t i = 0; i < count; ++i) {
    const size_t handle = first + random() % (last - first + 1);
    if ((*enabled)[handle]) {
      ops.push_back(D(handle));
    } else {
      ops.push_back(E(handle, kPeriods[random() % std::size(kPeriods)]));
    }
    (*enabled)[handle] = !(*enabled)[handle];
  }
  return ops;
}

TEST_F(QueuedCommandsTest, ChosenSequencesRunAsIfEachWasSentAlone) {
  std::vector<Op> full_bound;  // 32 commands for the spectral loop
  for (int i = 0; i < 16; ++i) {
    full_bound.push_back(E(i % 3, kPeriods[i % std::size(kPeriods)]));
    full_bound.push_back(D(i % 3));
  }
  const std::vector<std::pair<const char*, Sequence>> cases = {
      // Range Init, Enable(1), Uninit and the lines of the second handle.
      {"RangeEnableEnableDisable", {{}, {E(4, 3000), E(5, 4000), D(5)}, {}}},
      // A sampling thread started and joined, with its read.
      {"PairWithTheModeOff", {{}, {E(0, 3000), D(0)}, {}}},
      // Flicker switched off and on again beside the ALS: UnloadLibs, LoadLibs.
      {"FlickerOffAndOnBesideTheAls", {{}, {E(3, 3000), E(0, 4000), D(3), E(3, 5000)}, {}}},
      // The first Init fails: the block is on without sampling until the
      // next enable's Init starts it.
      {"PairOnARangeBlockWhoseInitFailed", {{}, {E(4, 3000), E(5, 4000), D(5)}, {-5}}},
      {"LoneEnableBetweenPairs", {{}, {E(0, 3000), D(0), E(1, 9000), E(2, 3000), D(2)}, {}}},
      {"DisableThenEnableNewPeriod", {{E(0, 3000), E(1, 8000)}, {D(0), E(0, 4000)}, {}}},
      {"DisableThenEnableOfTheLastHandle", {{E(0, 3000)}, {D(0), E(0, 6000)}, {}}},
      {"InterleavedToggles", {{}, {E(0, 3000), E(1, 4000), D(0), D(1), E(0, 5000)}, {}}},
      {"RangePairsAcrossALoneEnable", {{}, {E(4, 3000), D(4), E(5, 9000), E(6, 3000), D(6)}, {}}},
      {"AFullQueue", {{}, full_bound, {}}},
  };
  for (const auto& [name, sequence] : cases) {
    SCOPED_TRACE(name);
    ExpectTheSameOutcome(sequence);
  }
}

TEST_F(QueuedCommandsTest, RandomSequencesRunAsIfEachWasSentAlone) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<bool> enabled(kHandles, false);
    Sequence sequence;
    sequence.before = RandomOps(random, 0, 2, random() % 4, &enabled);
    sequence.queued = RandomOps(random, 0, kHandles - 1, 12 + random() % 20, &enabled);
    // Now and then a range Init fails.
    for (int i = 0; i < 3; ++i) sequence.init_results.push_back(random() % 3 == 0 ? -5 : 0);
    ExpectTheSameOutcome(sequence);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace android::vesk::binder
