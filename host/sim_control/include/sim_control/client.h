// Finding the simulated world's control service of a host daemon, and the
// names its reads go by (host builds only).
//
//   std::shared_ptr<aidl::vesk::sim::ISimControl> control =
//       vesk::sim_control::Connect(std::chrono::seconds(5));
//   if (control == nullptr) ...;  // no host daemon in $VESK_BINDER_DIR
//   int32_t result = 0;
//   control->HoldReads(vesk::sim_control::ReadByName("flicker_raw"), &result);
//   std::vector<int8_t> refused;
//   control->SetScene(vesk::sim_control::Bytes("lux=5"), &refused);
//   if (!refused.empty()) ... vesk::sim_control::Text(refused) ...;
//
// The daemon registers it beside "veskservice" before its start-up pause,
// so it answers while "veskservice" is not yet there. Thread-safe.
#pragma once

#include <aidl/vesk/sim/ISimControl.h>

#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::sim_control {

inline constexpr char kServiceName[] = "veskservice.sim";

// The service in this process's registry ($VESK_BINDER_DIR), looked for
// until `wait` has passed; null when it did not appear.
std::shared_ptr<aidl::vesk::sim::ISimControl> Connect(std::chrono::milliseconds wait);

// "als", "flicker", "flicker_raw", "range" and the ISimControl::READ_*
// values they stand for; -1 and "" for anything else.
int ReadByName(const std::string& name);
const char* ReadName(int read);

// The interface's texts are UTF-8 in byte arrays.
std::vector<int8_t> Bytes(const std::string& text);
std::string Text(const std::vector<int8_t>& bytes);

}  // namespace vesk::sim_control
