// Host only: a process that a signal ends removes its registry entries first,
// so that the next client does not take them for a crashed registrant's.
//
//   void OnTerminate(int signal) {
//     vesk::binder::RemoveOwnRegistryEntries();
//     ...  // then end the process as the signal would have
//   }
#pragma once

namespace vesk::binder {

// Unlinks the socket and lock file (and a staging socket) of every name this
// process has registered, or is registering, in the registry; nothing of a
// forked child's parent. Async-signal-safe: the paths were written down when
// each name was taken, and only unlink is called. Leaves the names served
// until the process ends: meant only for a process about to end.
void RemoveOwnRegistryEntries();

}  // namespace vesk::binder
