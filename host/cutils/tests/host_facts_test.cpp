// The read-only facts of a host run, as the property API answers them.
#include <cutils/properties.h>
#include <cutils/property_file.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace vesk::host {
namespace {

// Passes "unset" as the default, so a key that nothing answers can be told from one with a value.
std::string Get(const char* key) {
  char value[PROPERTY_VALUE_MAX];
  property_get(key, value, "unset");
  return value;
}

// Sets or clears a variable for a scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied, because the setenv or unsetenv that follows may invalidate what getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    if (value == nullptr) unsetenv(name);
  }
  ~ScopedVariable() {
    if (had_old()) setenv(name_, old_.c_str(), 1);
    if (!had_old()) unsetenv(name_);
  }

 private:
  bool had_old() const { return !old_.empty(); }
  // Just the pointer is kept, so the name must outlive the scope; the tests pass literals.
  const char* name_;
  std::string old_;
};

TEST(HostFacts, NameTheSceneTheRegistryAndThePropertyFile) {
  // The file gives the scene another value, which would show below if it were looked at before the
  // facts.
  ScopedPropertyFile props({{"ro.vesk.host.scene", "from the file"}});
  const std::string file = getenv(kPropertyFileEnv);
  ScopedVariable scene("VESK_SIM_SCENE", "/scenes/dim.jsonl");
  ScopedVariable registry("VESK_BINDER_DIR", "/tmp/registry");
  EXPECT_EQ(Get("ro.vesk.host.scene"), "/scenes/dim.jsonl");  // the file cannot change it
  EXPECT_EQ(Get("ro.vesk.host.binder_dir"), "/tmp/registry");
  EXPECT_EQ(Get("ro.vesk.host.property_file"), file);
  // A key under the same prefix that is no fact goes on to the file, finds nothing there and gets
  // the default.
  EXPECT_EQ(Get("ro.vesk.host.other"), "unset");
}

TEST(HostFacts, SayWhatTheDefaultsAre) {
  ScopedVariable scene("VESK_SIM_SCENE", nullptr);
  ScopedVariable props("VESK_PROPERTY_FILE", nullptr);
  ScopedVariable registry("VESK_BINDER_DIR", nullptr);
  // With the registry variable cleared, the runtime directory is next in line, so the result does
  // not depend on which user runs the test.
  ScopedVariable runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(Get("ro.vesk.host.scene"), "default indoor scene");
  EXPECT_EQ(Get("ro.vesk.host.property_file"), "none");
  EXPECT_EQ(Get("ro.vesk.host.binder_dir"), "/run/user/1000/vesk-binder");
  // Destroyed before the outer guard of the same variable, so the two restore in reverse order.
  ScopedVariable missing("VESK_PROPERTY_FILE", "/nonexistent/vesk.prop");
  EXPECT_EQ(Get("ro.vesk.host.property_file"), "/nonexistent/vesk.prop (missing)");
}

}  // namespace
}  // namespace vesk::host
