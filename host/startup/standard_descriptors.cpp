// On a device init starts a service with descriptors 0, 1 and 2 open. A host
// process may be started with some of them closed; the first descriptors it
// opens would then become its stdin, stdout or stderr, and log records would
// be written into whatever they are (an eventfd, a socket). Before any other
// initialiser can open a descriptor, each closed one of the three is opened
// on /dev/null.
#include <fcntl.h>
#include <unistd.h>

namespace vesk::host {
namespace {

// 101 is the first priority left to programs (0-100 are the toolchain's).
__attribute__((constructor(101))) void OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open takes the lowest free descriptor: `fd` itself, as those below it
    // are open by now.
    open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
}

}  // namespace
}  // namespace vesk::host
