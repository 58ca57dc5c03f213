// Which readings of a stream were taken after its Enable, by their stamps.
//
//   FreshReadings fresh(Mode::kAls, SteadyNowNs());  // just before Enable
//   for (const Event& e : fresh.Admit(event)) Print(e);
//
// Only the first reading delivered can predate the Enable: it is the sample
// the daemon held when the handle was enabled, however old (every later one
// is read after the sensor is on for this handle). So the first reading is
// dropped when it was stamped before the Enable and the second one after.
// When the second too was stamped before, the stamps are not on this clock
// (a daemon on another machine's clock, say) and both stand.
// Until the second reading arrives, a first one stamped before the Enable is
// held back. Not thread-safe.
#pragma once

#include <aidl/android/vesk/Event.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "arguments.h"

namespace veskctl {

class FreshReadings {
 public:
  FreshReadings(Mode mode, int64_t enable_ns) : mode_(mode), enable_ns_(enable_ns) {}

  // The readings to show now, in order: none, this one, or the held first
  // one and this one.
  std::vector<aidl::android::vesk::Event> Admit(const aidl::android::vesk::Event& event);

 private:
  bool TakenBefore(const aidl::android::vesk::Event& event) const;

  const Mode mode_;
  const int64_t enable_ns_;
  size_t seen_ = 0;
  std::optional<aidl::android::vesk::Event> held_;
};

}  // namespace veskctl
