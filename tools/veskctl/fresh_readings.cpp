/*
 * Admit holds back a first reading stamped before the Enable; the second reading's stamp then
 * decides whether the held one is shown or dropped.
 */
#include "fresh_readings.h"

#include "reading_time.h"

namespace veskctl {

using aidl::android::vesk::Event;

bool FreshReadings::TakenBefore(const Event& event) const {
  const std::optional<int64_t> age = AgeNs(mode_, event, enable_ns_);
  // A reading without an age counts as fresh.
  return age.has_value() && *age > 0;
}

std::vector<Event> FreshReadings::Admit(const Event& event) {
  ++seen_;
  if (seen_ == 1 && TakenBefore(event)) {
    held_ = event;
    return {};
  }
  std::vector<Event> shown;
  if (held_.has_value() && TakenBefore(event)) shown.push_back(*held_);
  held_.reset();
  shown.push_back(event);
  return shown;
}

}  // namespace veskctl
