// Internal to the simulated libraries: the shared state behind the control
// API, used by the classes' definitions. All functions are thread-safe.
#pragma once

#include <sim_sensors/control.h>

#include <cstdint>
#include <vector>

namespace vesk::host::sim::internal {

void Record(const char* name, std::vector<int64_t> args);
bool CreateFails(Sensor sensor);
int InitResult();
// Blocks for the read's latency, then while the read is held.
void AwaitRead(Read read);
// Pops the next scripted record into `*out`; false when none is queued.
bool NextScripted(ALSResult* out);
bool NextScripted(FlickerResult* out);
bool NextScripted(hux::MultiRangingData* out);
// The fault of this read (kNone mostly), counted off.
ReadFault TakeFault(Read read);
// Pops the next injected reading that is due into `*out`, stamped now.
bool NextInjected(ALSResult* out);
bool NextInjected(FlickerResult* out);
bool NextInjected(hux::MultiRangingData* out);
// The next reading of the scene's trace for that mode, once its spacing from
// the one before has passed; false when the trace has none of the mode.
bool NextReplayed(ALSResult* out);
bool NextReplayed(FlickerResult* out);
bool NextReplayed(hux::MultiRangingData* out);
Scene SceneNow();
// Notes the flicker sensor's `active` flag on entry to LoadLibs / UnloadLibs.
void NoteFlickerActive(bool load, uint8_t active);

// Defined beside the classes.
const AmbientLightSensor* CurrentAls();
const FlickerSensor* CurrentFlicker();

}  // namespace vesk::host::sim::internal
