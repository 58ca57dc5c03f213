// Fresh pages of large destinations: the advice, what refusing it leaves, and
// what arrives while the destination grows.
#include "fresh_pages.h"

#include <android/binder_parcel_utils.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "large_payload.h"
#include "peers.h"
#include "shared_ring.h"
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

// Faults in at least the first huge page, then while none is slow; never
// beyond the whole huge pages inside the range.
TEST(FreshPages, FaultsInOnlyWholeHugePagesInsideTheRange) {
  constexpr size_t kBytes = 96000000;
  FreshMapping mapping(kBytes + 2 * kHugePageBytes);
  uint8_t* start = mapping.base() + 4096 * 3;  // not on a huge page's start
  const uintptr_t first = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first_huge = (first + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  asked.clear();
  size_t prepared;
  {
    FreshPages pages(start, kBytes, &RefuseNothing);
    pages.PrepareUntil(reinterpret_cast<void*>(first_huge));
    EXPECT_EQ(pages.prepared(), 0u);  // nothing starts below it
    pages.PrepareUntil(reinterpret_cast<void*>(first_huge + 1));
    EXPECT_EQ(pages.prepared(), kHugePageBytes);
    pages.PrepareUntil(start + kBytes);
    prepared = pages.prepared();
  }
  ASSERT_FALSE(asked.empty());
  const Advice huge = asked[0];
  EXPECT_EQ(huge.advice, MADV_HUGEPAGE);
  EXPECT_EQ(huge.start, first_huge);
  EXPECT_EQ(huge.start + huge.length, (first + kBytes) & ~(kHugePageBytes - 1));
  EXPECT_EQ(prepared % kHugePageBytes, 0u);
  EXPECT_LE(prepared, huge.length);
  if (prepared < huge.length) {  // a slow one ended it: the rest is unadvised
    EXPECT_EQ(asked.back().advice, MADV_NOHUGEPAGE);
    EXPECT_EQ(asked.back().start, huge.start + prepared);
  }
  EXPECT_TRUE(ZeroThenWritable(start, kBytes));
}

TEST(FreshPages, RefusedAdviceLeavesTheMemoryAsItWas) {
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
    {
      FreshPages pages(mapping.base(), kBytes, c.advise);
      pages.PrepareUntil(mapping.base() + kBytes);
      EXPECT_EQ(pages.prepared(), 0u);
    }
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().advice, c.last_advice);
    EXPECT_TRUE(ZeroThenWritable(mapping.base(), kBytes));
  }
}

TEST(FreshPages, SmallRangesAreLeftAlone) {
  FreshMapping mapping(kFreshPagesMinBytes);
  asked.clear();
  {
    FreshPages pages(mapping.base(), kFreshPagesMinBytes - 1, &RefuseNothing);
    pages.PrepareUntil(mapping.base() + kFreshPagesMinBytes);
  }
  EXPECT_TRUE(asked.empty());
}

// Stands in for the ring: the array's bytes arrive a slot at a time,
// whenever the reader has room for them.
class ArrivingSlots : public LargePayloadSource {
 public:
  explicit ArrivingSlots(size_t size) : size_(size) {}
  size_t PendingSize() const override { return size_ - taken_; }
  void TakeArrived(uint8_t* out, size_t room) override {
    rooms.push_back(room);
    while (taken_ < size_ && taken_ + std::min(kRingSlotBytes, size_ - taken_) <= room) {
      Fill(out, std::min(kRingSlotBytes, size_ - taken_));
    }
  }
  binder_status_t ReadLarge(uint8_t* out, AParcel*) override {
    Fill(out, size_ - taken_);
    return STATUS_OK;
  }
  void Refuse(const char*) override {}

  std::vector<size_t> rooms;  // each TakeArrived's

 private:
  void Fill(uint8_t* out, size_t bytes) {
    for (size_t i = taken_; i < taken_ + bytes; ++i)
      out[i] = static_cast<uint8_t>(test::RawByte(i));
    taken_ += bytes;
  }
  const size_t size_;
  size_t taken_ = 0;
};

size_t Mismatches(const std::vector<int8_t>& data) {
  size_t mismatches = 0;
  for (size_t i = 0; i < data.size(); ++i) mismatches += data[i] != test::RawByte(i);
  return mismatches;
}

// What arrives while the vector grows stays where it was put: later steps
// zero-fill only what they add.
TEST(GrowFreshArray, TakesArrivingSlotsIntoThePartGrownSoFar) {
  constexpr size_t kSize = 5 * kRingSlotBytes + 1234;
  for (size_t kept : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(kept);
    ArrivingSlots slots(kSize);
    std::vector<int8_t> vec(kept, 9);
    int8_t* out = nullptr;
    {
      ArrivingArray arriving(&slots);
      ASSERT_TRUE((ndk::parcel_internal::VectorAllocator<int8_t>(&vec, kSize, &out)));
      EXPECT_TRUE(arriving.TakenInto(reinterpret_cast<uint8_t*>(out)));
    }
    EXPECT_EQ(slots.PendingSize(), 0u);  // every slot taken while it grew
    ASSERT_EQ(slots.rooms.size(), 6u);
    for (size_t i = 0; i < slots.rooms.size(); ++i) {
      EXPECT_EQ(slots.rooms[i], std::min(kSize, (i + 1) * kRingSlotBytes));
    }
    ASSERT_EQ(slots.ReadLarge(reinterpret_cast<uint8_t*>(out), nullptr), STATUS_OK);
    EXPECT_EQ(Mismatches(vec), 0u);
  }
}

// Across processes, into a vector made for the call and into one kept from
// the call before, with the advice taken and refused.
TEST(LargeReplyIntoFreshPages, ArrivesIntactWithAdviceTakenOrRefused) {
  test::Served s;
  constexpr int32_t kSize = 96000000;
  std::vector<int8_t> kept;
  for (AdviseFunction advise : {&RefuseNothing, &RefuseHuge, &RefusePopulate}) {
    SetFreshPagesAdvise(advise, /*back_to_back_only=*/false);
    asked.clear();
    int32_t result = -1;
    std::vector<int8_t> fresh;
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
