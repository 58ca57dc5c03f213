// Which readings of a stream count as taken after its Enable.
#include "fresh_readings.h"

#include <gtest/gtest.h>

#include <vector>

namespace veskctl {
namespace {

using aidl::android::vesk::Event;

constexpr int64_t kEnableNs = int64_t{5000} * 1000000;  // 5 s on the steady clock

// Feeds readings with these stamps (ns, or ms for range); the stamps shown.
std::vector<int64_t> Shown(Mode mode, const std::vector<int64_t>& stamps) {
  FreshReadings fresh(mode, kEnableNs);
  std::vector<int64_t> shown;
  for (int64_t stamp : stamps) {
    Event event{};
    event.timestamp = stamp;
    for (const Event& admitted : fresh.Admit(event)) shown.push_back(admitted.timestamp);
  }
  return shown;
}

TEST(FreshReadings, DropsOnlyASampleHeldFromBeforeTheEnable) {
  struct Case {
    const char* name;
    Mode mode;
    std::vector<int64_t> stamps;
    std::vector<int64_t> shown;
  };
  const int64_t before = kEnableNs - 30000000000;  // 30 s old
  const int64_t after = kEnableNs + 40000000;
  const Case cases[] = {
      {"stale first sample", Mode::kAls, {before, after, after + 1}, {after, after + 1}},
      {"fresh from the start", Mode::kFlicker, {after, after + 1}, {after, after + 1}},
      {"held until the second says", Mode::kAls, {before}, {}},
      // A replayed trace carries its recording's stamps: all before the Enable.
      {"replayed trace", Mode::kAls, {1000, 2000, 3000}, {1000, 2000, 3000}},
      {"range in ms", Mode::kRange, {4000, 5040, 5240}, {5040, 5240}},
      {"range across the 32-bit wrap", Mode::kRange, {4294967000, 5040}, {5040}},
      // Only the first can predate the Enable; a later old stamp stays.
      {"later readings always stand", Mode::kAls, {after, before}, {after, before}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(c.mode, c.stamps), c.shown);
  }
}

}  // namespace
}  // namespace veskctl
