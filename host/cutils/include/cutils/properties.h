// libcutils' system properties for the host build.
//
//   bool supported = property_get_bool("persist.vendor.camera.vesk_supported", false);
//
// On a host the properties are the `name=value` lines of the file that
// $VESK_PROPERTY_FILE names ('#' starts a comment line; the last line for a
// name wins). Without that variable, or without the file, every property is
// absent and callers get their defaults. The file is read anew on each call.
// Where the properties come from is logged in one line (tag "libcutils"): the
// file with every value it holds, or why there is none; again only when that
// changes, so a process that reads its properties at start says it once.
// Besides, a host answers a few read-only facts of its run, whatever the
// file says: "ro.vesk.host.property_file", "ro.vesk.host.scene" and
// "ro.vesk.host.binder_dir" (see host_facts.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value (or `default_value` when absent, or "" when that is null)
// into `value`, which holds PROPERTY_VALUE_MAX bytes; returns its length.
int property_get(const char* key, char* value, const char* default_value);

// "1", "y", "yes", "on", "true" give 1; "0", "n", "no", "off", "false" give 0;
// anything else, or an absent property, gives `default_value`.
int8_t property_get_bool(const char* key, int8_t default_value);

#ifdef __cplusplus
}
#endif
