// The simulated world's control service of a host daemon: ISimControl over
// the simulated sensor libraries' control and the simulated display, served
// as "veskservice.sim" beside "veskservice" (host builds only).
//
//   // the host's start-up, before main:
//   vesk::sim_control::RegisterSimControl(std::move(display), no_display_reason);
//
// Registration starts the process's binder thread pool, so that the service
// answers while the daemon's main still pauses before it creates the
// sensors; the daemon's own JoinThreadPool later finds the pool started.
#pragma once

#include <memory>
#include <string>

#include "simulated_display.h"

namespace vesk::sim_control {

// `display` may be null; `no_display` then says why the daemon has none.
// False (and one ERROR line) when the registry refuses the name.
bool RegisterSimControl(std::unique_ptr<SimulatedDisplay> display, const std::string& no_display);

}  // namespace vesk::sim_control
