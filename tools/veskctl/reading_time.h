// When a reading was taken, and how long ago, from its Event timestamp.
//
//   const int64_t now = SteadyNowNs();
//   std::optional<int64_t> age = AgeNs(Mode::kRange, event, now);  // empty: stamped later
//   double t = TimeMs(Mode::kAls, event);                          // one unit for every mode
//
// The libraries stamp readings on the steady clock: ALS and flicker in ns,
// range in ms truncated to 32 bits (it wraps every 49.7 days, so range ages
// are taken modulo 2^32 and read as signed). Pure functions but SteadyNowNs.
#pragma once

#include <aidl/android/vesk/Event.h>

#include <cstdint>
#include <optional>

#include "arguments.h"

namespace veskctl {

int64_t SteadyNowNs();

// The timestamp in milliseconds, whatever the mode's own unit.
double TimeMs(Mode mode, const aidl::android::vesk::Event& event);

// How long before `at_ns` (steady clock) the reading was taken; empty when
// its stamp lies after `at_ns` (stamped on another clock).
std::optional<int64_t> AgeNs(Mode mode, const aidl::android::vesk::Event& event, int64_t at_ns);

}  // namespace veskctl
