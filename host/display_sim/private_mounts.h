// Mounts that only the calling process (and what it runs) sees, so that a
// host run can show the daemon a file at a fixed sysfs path without touching
// /sys for anyone else.
//
//   std::string failure;
//   if (!EnterPrivateMountNamespace(&failure) ||
//       !BindOnto("/run/veskdisplay", "/sys/class/backlight/panel0-backlight", &failure)) {
//     fprintf(stderr, "%s\n", failure.c_str());
//   }
//
// Both need root (CAP_SYS_ADMIN). They change the calling process's mount
// namespace, so call them in a child that is about to exec, with no other
// thread running. On failure `failure` says which step failed and why.
#pragma once

#include <string>

namespace vesk::host {

// Moves the process into a mount namespace of its own, whose mounts no
// longer propagate to or from the one it left.
bool EnterPrivateMountNamespace(std::string* failure);

// Makes `source` (a directory) appear at `target`. Directories of `target`'s
// path that do not exist (sysfs cannot make them) are provided by covering the
// deepest existing one with a tmpfs into which its entries are bound back,
// so that everything else under it stays as it was.
bool BindOnto(const std::string& source, const std::string& target, std::string* failure);

}  // namespace vesk::host
