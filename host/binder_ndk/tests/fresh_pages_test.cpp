// Fresh pages of large destinations: the advice and what refusing it leaves.
#include "fresh_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "peers.h"
#include "test_services.h"

namespace vesk::binder {
namespace {

// Every advice asked of the stand-ins below, in order.
struct Advice {
  uintptr_t start;
  size_t length;
  int advice;
};
std::vector<Advice> asked;

int Refuse(int advice_to_refuse, void* start, size_t length, int advice) {
  asked.push_back({reinterpret_cast<uintptr_t>(start), length, advice});
  return advice == advice_to_refuse ? -1 : madvise(start, length, advice);
}
int RefuseHuge(void* start, size_t length, int advice) {
  return Refuse(MADV_HUGEPAGE, start, length, advice);
}
int RefusePopulate(void* start, size_t length, int advice) {
  return Refuse(MADV_POPULATE_WRITE, start, length, advice);
}
int RefuseNothing(void* start, size_t length, int advice) {
  return Refuse(-1, start, length, advice);
}

// An anonymous mapping nothing has touched.
class FreshMapping {
 public:
  explicit FreshMapping(size_t bytes)
      : bytes_(bytes),
        base_(static_cast<uint8_t*>(
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~FreshMapping() { munmap(base_, bytes_); }
  uint8_t* base() const { return base_; }

 private:
  const size_t bytes_;
  uint8_t* const base_;
};

bool ZeroThenWritable(uint8_t* start, size_t bytes) {
  for (size_t i = 0; i < bytes; i += 4096) {
    if (start[i] != 0) return false;
  }
  std::memset(start, 7, bytes);
  return start[0] == 7 && start[bytes - 1] == 7;
}

constexpr std::chrono::microseconds kNoSlowBlock{0};
constexpr std::chrono::microseconds kEverySlowBlock = std::chrono::microseconds::max();

// Without an allowance the first slow block ends it, but one is always
// taken; with an endless one every block is.
TEST(PrepareFreshPages, FaultsInOnlyWholeHugePagesInsideTheRange) {
  constexpr size_t kBytes = 96000000;
  for (std::chrono::microseconds allowance : {kNoSlowBlock, kEverySlowBlock}) {
    SCOPED_TRACE(allowance.count());
    FreshMapping mapping(kBytes + 2 * kHugePageBytes);
    uint8_t* start = mapping.base() + 4096 * 3;  // not on a huge page's start
    asked.clear();
    const size_t prepared = PrepareFreshPages(start, kBytes, &RefuseNothing, allowance);
    ASSERT_FALSE(asked.empty());
    const Advice huge = asked[0];
    const uintptr_t first = reinterpret_cast<uintptr_t>(start);
    EXPECT_EQ(huge.advice, MADV_HUGEPAGE);
    EXPECT_EQ(huge.start, (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
    EXPECT_EQ(huge.start + huge.length, (first + kBytes) & ~(kHugePageBytes - 1));
    EXPECT_EQ(prepared % kHugePageBytes, 0u);
    EXPECT_GE(prepared, kHugePageBytes);
    EXPECT_LE(prepared, huge.length);
    if (allowance == kEverySlowBlock) {
      EXPECT_EQ(prepared, huge.length);
    }
    EXPECT_TRUE(ZeroThenWritable(start, kBytes));
  }
}

TEST(PrepareFreshPages, RefusedAdviceLeavesTheMemoryAsItWas) {
  constexpr size_t kBytes = 40 << 20;
  struct Case {
    const char* refused;
    AdviseFunction advise;
    int last_advice;  // of what the preparation asked
  };
  for (const Case& c : {Case{"huge pages", &RefuseHuge, MADV_HUGEPAGE},
                        Case{"populate", &RefusePopulate, MADV_NOHUGEPAGE}}) {
    SCOPED_TRACE(c.refused);
    FreshMapping mapping(kBytes);
    asked.clear();
    EXPECT_EQ(PrepareFreshPages(mapping.base(), kBytes, c.advise, kEverySlowBlock), 0u);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().advice, c.last_advice);
    EXPECT_TRUE(ZeroThenWritable(mapping.base(), kBytes));
  }
}

TEST(PrepareFreshPages, SmallRangesAreLeftAlone) {
  FreshMapping mapping(kFreshPagesMinBytes);
  asked.clear();
  EXPECT_EQ(
      PrepareFreshPages(mapping.base(), kFreshPagesMinBytes - 1, &RefuseNothing, kEverySlowBlock),
      0u);
  EXPECT_TRUE(asked.empty());
}

size_t Mismatches(const std::vector<int8_t>& data) {
  size_t mismatches = 0;
  for (size_t i = 0; i < data.size(); ++i) mismatches += data[i] != test::RawByte(i);
  return mismatches;
}

// Across processes, into a vector made for the call and into one kept from
// the call before, with the advice taken and refused.
TEST(LargeReplyIntoFreshPages, ArrivesIntactWithAdviceTakenOrRefused) {
  test::Served s;
  constexpr int32_t kSize = 96000000;
  std::vector<int8_t> kept;
  for (AdviseFunction advise : {&RefuseNothing, &RefuseHuge, &RefusePopulate}) {
    SetFreshPagesAdvise(advise);
    asked.clear();
    std::vector<int8_t> fresh;
    int32_t result = -1;
    ASSERT_TRUE(s.service->GetFlickerRawData(1, kSize, &fresh, &result).isOk());
    EXPECT_FALSE(asked.empty());
    ASSERT_EQ(fresh.size(), static_cast<size_t>(kSize));
    EXPECT_EQ(Mismatches(fresh), 0u);

    kept.assign(kSize, 1);
    asked.clear();
    ASSERT_TRUE(s.service->GetFlickerRawData(1, kSize, &kept, &result).isOk());
    EXPECT_TRUE(asked.empty());  // memory in use needs nothing
    EXPECT_EQ(Mismatches(kept), 0u);
  }
  SetFreshPagesAdvise(&madvise);
}

}  // namespace
}  // namespace vesk::binder
