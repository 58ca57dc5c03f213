// Read-only facts of a host run, answered through the property API as
// "ro.vesk.host.*" properties, so that the daemon can show them (in its dump)
// without knowing it runs on a host; a device has no such properties.
//
//   char scene[PROPERTY_VALUE_MAX];
//   property_get("ro.vesk.host.scene", scene, "");  // "default indoor scene" or a path
//
// Values longer than a property value holds are cut, as property_get cuts
// every value.
#pragma once

#include <optional>
#include <string>

namespace vesk::host {

// The fact named `key`; empty when `key` names none.
std::optional<std::string> HostFact(const std::string& key);

}  // namespace vesk::host
