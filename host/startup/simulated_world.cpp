// The simulated world of a host daemon, served from its start: before main
// (so before the daemon's start-up pause and its sensors' Create), the
// simulated display named by the scene file is set up and the control
// service "veskservice.sim" is registered with the binder thread pool
// started. A test can so change the scene, inject readings or hold reads
// before the daemon makes its first library call, and a daemon without light
// sensors still has the service.
//
// It runs after the host's logger and standard descriptors (constructors of
// priority 101), after the control service's stubs have defined its binder
// class (they come first among this library's objects, see CMakeLists.txt),
// and before any other thread exists, which the display's namespaces need.
// What the pool's threads then call is built on first use (function-local
// statics) or constant-initialised, so that the initialisers of the
// archives' units, which run after this one, do not race with them.
#define LOG_TAG "sim_control"

#include <log/log.h>
#include <sim_control_service.h>
#include <sim_sensors/control.h>

#include <memory>
#include <string>

namespace vesk::host {
namespace {

__attribute__((constructor)) void StartSimulatedWorld() {
  // A scene file that does not parse ends the process here, before anything
  // is registered.
  sim::CheckSceneFile();
  const sim::Scene scene = sim::CurrentScene();
  std::unique_ptr<sim_control::SimulatedDisplay> display;
  std::string no_display = "the scene has no display= line";
  if (scene.display != sim::DisplayPanel::kNone) {
    display = sim_control::SimulatedDisplay::Start(scene.display == sim::DisplayPanel::kOn,
                                                   &no_display);
    if (display == nullptr) {
      ALOGW("No simulated display: %s", no_display.c_str());
    } else {
      ALOGI("Simulated display at %s/state: %s", sim_control::kBacklightDir,
            display->State().c_str());
    }
  }
  sim_control::RegisterSimControl(std::move(display), no_display);
}

}  // namespace
}  // namespace vesk::host
