// The registry directory of a test process, and its binder thread pool.
//
//   int main() / SetUpTestSuite():
//     veskservice::testing::StartThreadPool();  // the registry first, then the pool
//
// The host binder reads $VESK_BINDER_DIR at every lookup, and changing the
// environment while another thread reads it is a data race. So a test
// process has one registry directory, made and named in $VESK_BINDER_DIR once,
// before its pool (or any thread that looks services up) starts, and every
// daemon the process starts registers there, one at a time. Tests run side by
// side as processes of their own (ctest -j runs each GoogleTest case as one),
// each on its own directory. The fixture (<veskservice/testing/fixture.h>)
// and Daemon::Start call these themselves.
#pragma once

#include <string>

namespace veskservice::testing {

// The process's registry: on the first call a fresh directory (mode 0700,
// under $TMPDIR or /tmp) named in $VESK_BINDER_DIR from then on, whatever
// the variable held; removed when the process exits. Empty when it cannot
// be made (the reason is on stderr). Thread-safe; says on stderr when it is
// first called while other threads run, as they may read the environment.
const std::string& ProcessRegistry();

// ProcessRegistry(), then the binder thread pool that runs the daemon's
// calls into this process (callbacks, death notices). Once per process;
// later calls do nothing.
void StartThreadPool();

}  // namespace veskservice::testing
