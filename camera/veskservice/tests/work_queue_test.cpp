// The work queue's cancellation of opposite commands, from tables of pushes.
#include "work_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace android::vesk::binder {

// Compares `settlement` too, or a settled pair would equal a plain enable with the same handle and
// period. This and PrintTo stay outside the unnamed namespace, where gtest's argument-dependent
// lookup for WorkItem would not find them.
bool operator==(const WorkItem& a, const WorkItem& b) {
  return a.enable == b.enable && a.mode == b.mode && a.handle == b.handle && a.period == b.period &&
         a.settlement == b.settlement;
}
void PrintTo(const WorkItem& item, std::ostream* os) {
  *os << (item.settlement ? "settle " : "") << (item.enable ? "enable" : "disable") << " mode "
      << item.mode << " handle " << item.handle << " period " << item.period;
}

namespace {

constexpr int32_t kAls = 1;
constexpr int32_t kFlicker = 2;
constexpr int32_t kH = 7;
constexpr int32_t kOther = 9;

WorkItem On(int32_t handle, int32_t period, int32_t mode = kAls) {
  return WorkItem{true, mode, handle, period};
}
// Period 0, as the service pushes for a disable.
WorkItem Off(int32_t handle, int32_t mode = kAls) { return WorkItem{false, mode, handle, 0}; }
// Two cancelled commands, `enable_first` telling their order.
WorkItem Settled(bool enable_first, int32_t handle, int32_t period) {
  // In a settlement `enable` means that the enable came first, and `period` is the enable's in
  // either order.
  return WorkItem{enable_first, kAls, handle, period, true};
}

struct PushCase {
  const char* name;
  std::vector<WorkItem> pushes;
  // The whole queue from front to back after the last push.
  std::vector<WorkItem> queued;
};
void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }

class WorkQueuePush : public testing::TestWithParam<PushCase> {};

// No work loop runs here, so nothing is popped and `items` can be read without the queue's mutex.
TEST_P(WorkQueuePush, CancelsOnlyTheSameHandlesWaitingOpposite) {
  WorkQueue queue;
  for (const WorkItem& item : GetParam().pushes) queue.PushAndSignal(item);
  EXPECT_THAT(std::vector<WorkItem>(queue.items.begin(), queue.items.end()),
              testing::ElementsAreArray(GetParam().queued));
}

// In the burst case the settlement's period goes 100, 150, 120: the last enable's wins, not the
// smallest. Enable-first settlements can fold across handles because each leaves its handle
// disabled, with no period recorded. A disable-first one leaves its handle enabled at the new
// period, so 7 and 9 each need their own. A later settlement folds into the earlier one's place:
// in ASettlementKeepsItsPlaceAmongOthers, period 150 ends up ahead of handle 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkQueuePush,
    testing::Values(
        PushCase{"EnableThenDisable", {On(kH, 200), Off(kH)}, {Settled(true, kH, 200)}},
        PushCase{"DisableThenEnableTakesTheNewPeriod",
                 {Off(kH), On(kH, 300)},
                 {Settled(false, kH, 300)}},
        PushCase{"OtherHandlesStay", {On(kH, 200), Off(kOther)}, {On(kH, 200), Off(kOther)}},
        // A closed handle's number may come back for another mode.
        PushCase{
            "OtherModesStay", {On(kH, 200), Off(kH, kFlicker)}, {On(kH, 200), Off(kH, kFlicker)}},
        PushCase{"ABurstLeavesOneSettlementWithTheLastPeriod",
                 {On(kH, 100), Off(kH), On(kH, 150), Off(kH), On(kH, 120), Off(kH)},
                 {Settled(true, kH, 120)}},
        PushCase{"ASettlementKeepsItsPlaceAmongOthers",
                 {On(kOther, 50), On(kH, 100), Off(kH), On(5, 70), On(kH, 150), Off(kH)},
                 {On(kOther, 50), Settled(true, kH, 150), On(5, 70)}},
        // Handles opened, enabled and closed while the loop is busy.
        PushCase{"EnableFirstSettlementsOfAnyHandlesFold",
                 {On(kH, 100), Off(kH), On(kOther, 150), Off(kOther)},
                 {Settled(true, kH, 150)}},
        PushCase{"DisableFirstSettlementsFoldOnlyPerHandle",
                 {Off(kH), On(kH, 100), Off(kOther), On(kOther, 150)},
                 {Settled(false, kH, 100), Settled(false, kOther, 150)}},
        PushCase{"ACommandAfterASettlementWaitsBehindIt",
                 {Off(kH), On(kH, 300), Off(kH)},
                 {Settled(false, kH, 300), Off(kH)}},
        PushCase{"RepeatsAreNotOpposites", {On(kH, 100), On(kH, 200)}, {On(kH, 100), On(kH, 200)}}),
    [](const testing::TestParamInfo<PushCase>& info) { return info.param.name; });

}  // namespace
}  // namespace android::vesk::binder
