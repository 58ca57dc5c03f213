// On a device init starts a service with descriptors 0, 1 and 2 open. A host
// process may be started with some of them closed; the first descriptors it
// opens would then become its stdin, stdout or stderr, and log records would
// be written into whatever they are (an eventfd, a socket). So each closed
// one of the three is opened on /dev/null before anything else can open a
// descriptor: from the executable's preinit array, which the loader runs
// before the initialisers of every library and of the executable itself.
#include <fcntl.h>
#include <unistd.h>

namespace vesk::host {
namespace {

void OpenStandardDescriptors(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open takes the lowest free descriptor: `fd` itself, as those below it
    // are open by now. Not close-on-exec: a child gets them as standard ones.
    open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
}

// Only an executable has a preinit array; this object is linked into one.
__attribute__((section(".preinit_array"), used)) void (*const kOpenStandardDescriptors)(
    int, char**, char**) = OpenStandardDescriptors;

}  // namespace
}  // namespace vesk::host
