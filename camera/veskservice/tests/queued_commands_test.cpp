// Switching commands queued behind a busy work loop, folded or not: random
// and chosen sequences run through a service whose queues fold and one whose
// queues run every command, and the two must end with the same counts,
// periods and sampling, while the folded run's work-loop lines and switching
// calls are those of the plain run less the folded commands' own.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace android::vesk::binder {
namespace {

using namespace ::android::vesk::binder::test;  // NOLINT: the fixture's names
using nlohmann::json;

// Handles by index: ALS 0 to 2, FLICKER 3, RANGE 4 to 6.
constexpr int32_t kModes[] = {kAls, kAls, kAls, kFlicker, kRangeMode, kRangeMode, kRangeMode};
constexpr size_t kHandles = std::size(kModes);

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
};

// What a run leaves: per mode its counts and sampling (from the dump), the
// work loops' lines and the switching calls, handles written as h<index>.
struct Outcome {
  json modes;
  std::vector<std::string> lines[2];  // by work loop
  std::vector<std::string> calls[2];  // spectral, range
};

bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  auto at = whole.begin();
  for (const std::string& item : part) {
    at = std::find(at, whole.end(), item);
    if (at == whole.end()) return false;
    ++at;
  }
  return true;
}

class QueuedCommandsTest : public ServiceTest {
 protected:
  Outcome Run(const Sequence& sequence, bool fold) {
    sim::Reset();
    sim::SetAllReadLatencies(std::chrono::milliseconds(0));
    logs_.Clear();
    fold_queued_commands_ = fold;
    Start();
    handles_.clear();
    for (int32_t mode : kModes) handles_.push_back(Open(mode));
    const int32_t flicker_block = Open(kFlicker);
    const int32_t range_block = Open(kRangeMode);
    names_ = {{flicker_block, "flicker_block"}, {range_block, "range_block"}};
    for (size_t i = 0; i < kHandles; ++i) names_[handles_[i]] = "h" + std::to_string(i);

    Apply(sequence.before);
    // Each work loop switches its blocker off while the blocker's read is
    // held: the join holds the loop up, and what follows queues behind it.
    sim::HoldReads(sim::Read::kFlicker);
    sim::HoldReads(sim::Read::kRange);
    EXPECT_EQ(0, Enable(flicker_block, 100));
    EXPECT_EQ(0, Enable(range_block, 100));
    EXPECT_TRUE(sim::WaitForHeldRead(sim::Read::kFlicker));
    EXPECT_TRUE(sim::WaitForHeldRead(sim::Read::kRange));
    // Their power-down comes right before the join: from then on the loops
    // are held up.
    const size_t unloads = sim::CountCalls("FlickerSensor::UnloadLibs");
    const size_t range_enables = sim::CountCalls("hux::RangeSensor::Enable");
    Disable(flicker_block);
    Disable(range_block);
    EXPECT_TRUE(sim::WaitForCalls("FlickerSensor::UnloadLibs", unloads + 1));
    EXPECT_TRUE(sim::WaitForCalls("hux::RangeSensor::Enable", range_enables + 1));
    Apply(sequence.queued);
    sim::ReleaseReads(sim::Read::kFlicker);
    sim::ReleaseReads(sim::Read::kRange);
    // Enabled again last, the blockers' commands run once all before them ran.
    EXPECT_EQ(0, Enable(flicker_block, 100));
    EXPECT_EQ(0, Enable(range_block, 100));
    EXPECT_TRUE(logs_.WaitUntil([&](const std::vector<LogRecord>& records) {
      return EnablesOf(records, flicker_block) == 2 && EnablesOf(records, range_block) == 2;
    }));

    Outcome outcome;
    outcome.modes = json::parse(Dump(), nullptr, false)["modes"];
    for (auto& [mode, state] : outcome.modes.items()) {
      json periods = json::object();
      for (const json& entry : state["handle_periods"]) {
        periods[names_[entry["handle"].get<int32_t>()]] = entry["period_ms"];
      }
      state["handle_periods"] = periods;
      state.erase("latest_sample");
    }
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
    for (int32_t handle : handles_) Disable(handle);
    Disable(flicker_block);
    Disable(range_block);
    Stop();
    return outcome;
  }

  void Apply(const std::vector<Op>& ops) {
    for (const Op& op : ops) {
      if (op.period > 0) {
        EXPECT_EQ(0, Enable(handles_[op.handle], op.period));
      } else {
        Disable(handles_[op.handle]);
      }
    }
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
    const Outcome plain = Run(sequence, /*fold=*/false);
    const Outcome folded = Run(sequence, /*fold=*/true);
    EXPECT_EQ(plain.modes, folded.modes);
    for (size_t loop : {0, 1}) {
      EXPECT_TRUE(IsSubsequence(folded.lines[loop], plain.lines[loop]))
          << testing::PrintToString(folded.lines[loop]) << "\nnot within\n"
          << testing::PrintToString(plain.lines[loop]);
      EXPECT_TRUE(IsSubsequence(folded.calls[loop], plain.calls[loop]))
          << testing::PrintToString(folded.calls[loop]) << "\nnot within\n"
          << testing::PrintToString(plain.calls[loop]);
    }
  }

  std::vector<int32_t> handles_;
  std::map<int32_t, std::string> names_;
};

// Toggles of random handles of `first` to `last` at random periods.
std::vector<Op> RandomOps(std::mt19937& random, size_t first, size_t last, size_t count,
                          std::vector<bool>* enabled) {
  constexpr int32_t kPeriods[] = {50, 100, 200, 1000, 5000, 6000, 9000};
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

TEST_F(QueuedCommandsTest, ChosenSequencesFoldAsIfEveryCommandRan) {
  const std::vector<std::pair<const char*, Sequence>> cases = {
      // A lone enable between two pairs: in order, the last pair leaves 5000.
      {"LoneEnableBetweenPairs", {{}, {E(0, 100), D(0), E(1, 9000), E(2, 100), D(2)}}},
      // A disable and an enable with a new period: the handle keeps the new one.
      {"DisableThenEnableNewPeriod", {{E(0, 100), E(1, 8000)}, {D(0), E(0, 300)}}},
      {"DisableThenEnableOfTheLastHandle", {{E(0, 100)}, {D(0), E(0, 6000)}}},
      {"InterleavedToggles", {{}, {E(0, 100), E(1, 200), D(0), D(1), E(0, 50)}}},
      {"RangePairsAcrossALoneEnable", {{}, {E(4, 100), D(4), E(5, 9000), E(6, 100), D(6)}}},
  };
  for (const auto& [name, sequence] : cases) {
    SCOPED_TRACE(name);
    ExpectTheSameOutcome(sequence);
  }
}

TEST_F(QueuedCommandsTest, RandomSequencesFoldAsIfEveryCommandRan) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<bool> enabled(kHandles, false);
    Sequence sequence;
    sequence.before = RandomOps(random, 0, 2, random() % 4, &enabled);
    sequence.queued = RandomOps(random, 0, kHandles - 1, 12 + random() % 20, &enabled);
    ExpectTheSameOutcome(sequence);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace android::vesk::binder
