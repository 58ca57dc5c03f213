/*
 * Answers a few fixed keys about a host run from environment variables, read anew on each call,
 * with a fallback text where a variable gives nothing. HostFact picks the function by key.
 */
#include "host_facts.h"

#include <unistd.h>

#include <cstdlib>

namespace vesk::host {
namespace {

// The variables the host stand-ins read: properties, simulated scene, registry.
std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one look the same to callers; a std::string must not be built
  // from null.
  return value != nullptr ? value : "";
}

std::string PropertyFile() {
  const std::string path = Variable("VESK_PROPERTY_FILE");
  if (path.empty()) return "none";
  return access(path.c_str(), R_OK) == 0 ? path : path + " (missing)";
}

std::string Scene() {
  const std::string path = Variable("VESK_SIM_SCENE");
  return path.empty() ? "default indoor scene" : path;
}

// The binder stand-in's rule for its registry directory.
std::string BinderDirectory() {
  const std::string configured = Variable("VESK_BINDER_DIR");
  if (!configured.empty()) return configured;
  const std::string runtime = Variable("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return runtime + "/vesk-binder";
  // Without a configured or runtime directory, root gets a fixed path and user 1000 gets
  // "/tmp/vesk-binder-1000", so users do not share one.
  if (geteuid() == 0) return "/run/vesk-binder";
  return "/tmp/vesk-binder-" + std::to_string(geteuid());
}

}  // namespace

// Nullopt means the key is no fact, and property_get then looks in the property file.
std::optional<std::string> HostFact(const std::string& key) {
  if (key == "ro.vesk.host.property_file") return PropertyFile();
  if (key == "ro.vesk.host.scene") return Scene();
  if (key == "ro.vesk.host.binder_dir") return BinderDirectory();
  return std::nullopt;
}

}  // namespace vesk::host
