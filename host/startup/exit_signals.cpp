// On a device a service that init stops is simply gone. A host daemon ended
// by Ctrl-C (SIGINT) or SIGTERM would leave its registry entries behind, and
// the next client would report them as those of a crashed daemon. So the
// handler installed here removes this process's own entries and then lets
// the signal end the process as it would have: the same signal, the same
// wait status, nothing torn down (the binder threads run on until the end).
// Installed only where the disposition is still the default: a signal the
// process was started with ignored stays ignored, and a handler set later
// replaces this one.
#include <signal.h>
#include <vesk_binder/registry_exit.h>

namespace vesk::host {
namespace {

void RemoveEntriesThenEnd(int signal) {
  vesk::binder::RemoveOwnRegistryEntries();
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  // Blocked while this handler runs: delivered, with its default action,
  // as the handler returns.
  raise(signal);
}

void InstallWhereDefault(int signal) {
  struct sigaction current = {};
  if (sigaction(signal, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action = {};
  action.sa_handler = RemoveEntriesThenEnd;
  sigemptyset(&action.sa_mask);
  // Either signal, once one is being handled, waits for that handler.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESTART;
  sigaction(signal, &action, nullptr);
}

// After the standard descriptors (101); before main, so before any name is
// registered.
__attribute__((constructor(102))) void InstallExitSignalHandlers() {
  InstallWhereDefault(SIGINT);
  InstallWhereDefault(SIGTERM);
}

}  // namespace
}  // namespace vesk::host
