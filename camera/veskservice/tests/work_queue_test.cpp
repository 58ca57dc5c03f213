// The work queue: every command within the bound waits to run; past it,
// commands that cancel out are folded. From tables of pushes and of the work
// loop's pops.
#include "work_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>

#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace android::vesk::binder {
namespace {

constexpr int32_t kAls = 1;
constexpr int32_t kFlicker = 2;
constexpr int32_t kA = 7;
constexpr int32_t kB = 8;
constexpr int32_t kC = 9;

// One step: a push, or (`pop`) the work loop taking the front command.
struct Step {
  bool pop = false;
  WorkItem item{};
};
Step On(int32_t handle, int32_t period, int32_t mode = kAls) {
  return {false, WorkItem{true, mode, handle, period}};
}
Step Off(int32_t handle, int32_t mode = kAls) { return {false, WorkItem{false, mode, handle, 0}}; }
Step Pop() { return {true, {}}; }

// A queued item as text: "on 7 200", "off 7", or a settlement's counts,
// "settle als 1 {8:9000} 5000".
std::string Text(const WorkItem& item) {
  if (item.settlement == nullptr) {
    return (item.enable ? "on " : "off ") + std::to_string(item.handle) +
           (item.enable ? " " + std::to_string(item.period) : "");
  }
  std::string text = "settle";
  for (const Settlement::Mode& m : item.settlement->modes) {
    text += std::string(m.mode == kAls ? " als " : " flicker ") +
            std::to_string(m.counts.enable_count) + " {";
    const std::map<int32_t, int32_t> periods(m.counts.handle_periods.begin(),
                                             m.counts.handle_periods.end());
    for (const auto& [handle, period] : periods) {
      text +=
          (text.back() == '{' ? "" : ",") + std::to_string(handle) + ":" + std::to_string(period);
    }
    text += "} " + std::to_string(m.counts.active_period);
  }
  return text;
}

std::vector<std::string> PushAll(WorkQueue& queue, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (step.pop) {
      queue.items.pop_front();
    } else {
      queue.PushAndSignal(step.item);
    }
  }
  std::vector<std::string> queued;
  for (const WorkItem& item : queue.items) queued.push_back(Text(item));
  return queued;
}

struct FoldCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> queued;
};
void PrintTo(const FoldCase& c, std::ostream* os) { *os << c.name; }

// Past a bound of 0: how the fold itself works, wherever it begins.
class WorkQueueFold : public testing::TestWithParam<FoldCase> {};

TEST_P(WorkQueueFold, LeavesTheCountsOfRunningEveryCommand) {
  WorkQueue queue(0);
  EXPECT_THAT(PushAll(queue, GetParam().steps), testing::ElementsAreArray(GetParam().queued));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkQueueFold,
    testing::Values(
        // Off before and after: the period is the enable's, kept at switch-off.
        FoldCase{"EnableThenDisable", {On(kA, 200), Off(kA)}, {"settle als 0 {} 200"}},
        // On before and after: the disable's recomputation, capped at 5000.
        FoldCase{"EnableThenDisableBesideALongPeriod",
                 {On(kA, 8000), Pop(), On(kB, 100), Off(kB)},
                 {"settle als 1 {7:8000} 5000"}},
        FoldCase{"DisableThenEnableTakesTheNewPeriod",
                 {On(kA, 100), Pop(), Off(kA), On(kA, 300)},
                 {"settle als 1 {7:300} 300"}},
        // Run in order, b's lone enable gives 9000, c's pair leaves 5000.
        FoldCase{"ALoneEnableBetweenTwoPairsRuns",
                 {On(kA, 100), Off(kA), On(kB, 9000), On(kC, 100), Off(kC)},
                 {"settle als 0 {} 100", "on 8 9000", "settle als 1 {8:9000} 5000"}},
        // Folding a's pair alone would switch the mode on with b: b's enable
        // must run first.
        FoldCase{"APairAcrossASwitchOnWaitsForTheRest",
                 {On(kA, 100), On(kB, 200), Off(kA)},
                 {"on 7 100", "on 8 200", "off 7"}},
        FoldCase{"InterleavedTogglersFoldOnceBothAreOff",
                 {On(kA, 100), On(kB, 200), Off(kA), Off(kB)},
                 {"settle als 0 {} 200"}},
        FoldCase{"ModesOfOneQueueFoldTogether",
                 {On(kA, 100), On(kB, 200, kFlicker), Off(kA), Off(kB, kFlicker)},
                 {"settle als 0 {} 100 flicker 0 {} 200"}},
        // A closed handle's number may come back for another mode.
        FoldCase{
            "OtherModesAreNotOpposites", {On(kA, 200), Off(kA, kFlicker)}, {"on 7 200", "off 7"}},
        FoldCase{"RepeatsAreNotOpposites", {On(kA, 100), On(kA, 200)}, {"on 7 100", "on 7 200"}},
        FoldCase{"ABurstLeavesOneSettlement",
                 {On(kA, 100), Off(kA), On(kA, 150), Off(kA), On(kA, 120), Off(kA)},
                 {"settle als 0 {} 120"}}),
    [](const testing::TestParamInfo<FoldCase>& info) { return info.param.name; });

// The real bound: 32 commands wait, toggles of one handle included, and only
// those pushed after them fold, among themselves, with one WARN line.
TEST(WorkQueueBound, CommandsWithinItAllWaitAndOnlyLaterOnesFold) {
  ::vesk::host::LogCapture logs;
  WorkQueue queue;
  std::vector<Step> steps;
  std::vector<std::string> queued;
  for (size_t i = 0; i < kWorkQueueBound / 2; ++i) {
    steps.push_back(On(kA, 100));
    steps.push_back(Off(kA));
    queued.push_back("on 7 100");
    queued.push_back("off 7");
  }
  // The 33rd cancels the 32nd, which is within the bound: it waits, and
  // folds with those after it.
  for (int32_t period : {100, 200, 300}) {
    steps.push_back(On(kA, period));
    steps.push_back(Off(kA));
  }
  queued.push_back("settle als 0 {} 300");
  EXPECT_THAT(PushAll(queue, steps), testing::ElementsAreArray(queued));
  const std::string warning =
      "PushAndSignal: over 32 commands wait for the work loop of mode 1; commands past them that "
      "cancel out are folded, without their lines and sensor calls";
  EXPECT_EQ(1u, logs.Count(ANDROID_LOG_WARN, "veskservice", warning));
  EXPECT_EQ(1u, logs.Records().size());
}

// As the work loop takes commands, later ones move within the bound, and a
// fold never reaches them there.
TEST(WorkQueueBound, AFoldNeverReachesACommandThatMovedWithinIt) {
  WorkQueue queue(2);
  // The second disable would cancel the enable before it, had that not moved.
  EXPECT_THAT(PushAll(queue, {On(kA, 100), Off(kA), On(kA, 200), Pop(), Off(kA), On(kA, 300)}),
              testing::ElementsAre("off 7", "on 7 200", "settle als 1 {7:300} 300"));
}

// Clients toggling at random behind a work loop that takes nothing: the queue
// stays short past the bound.
TEST(WorkQueueBound, StaysShortUnderTogglingClients) {
  constexpr size_t kHandles = 11;  // ten clients and the display's
  std::mt19937 random(1);
  WorkQueue queue;
  std::map<int32_t, bool> enabled;
  size_t longest = 0;
  for (int i = 0; i < 100000; ++i) {
    const int32_t handle = static_cast<int32_t>(random() % kHandles) + 1;
    const int32_t mode = handle % 2 == 0 ? kFlicker : kAls;
    queue.PushAndSignal(WorkItem{!enabled[handle], mode, handle, enabled[handle] ? 0 : 100});
    enabled[handle] = !enabled[handle];
    longest = std::max(longest, queue.items.size());
  }
  // Past the bound at most a command of each handle, with a settlement
  // between two.
  EXPECT_LE(longest, kWorkQueueBound + 2 * kHandles - 1);
}

// Handles that come and go behind a stuck work loop (opened, switched on and
// off, closed, and a new number drawn): one settlement, which keeps no trace
// of them.
TEST(WorkQueueBound, HandlesThatComeAndGoLeaveOneSmallSettlement) {
  WorkQueue queue(1);
  queue.PushAndSignal(WorkItem{true, kAls, 1, 100});
  for (int32_t handle = 2; handle < 10000; ++handle) {
    queue.PushAndSignal(WorkItem{true, kAls, handle, 50});
    queue.PushAndSignal(WorkItem{false, kAls, handle, 0});
  }
  ASSERT_EQ(2u, queue.items.size());
  ASSERT_NE(nullptr, queue.items.back().settlement);
  EXPECT_EQ("settle als 1 {1:100} 100", Text(queue.items.back()));
  EXPECT_LE(queue.items.back().settlement->clients.size(), 1u);
}

}  // namespace
}  // namespace android::vesk::binder
