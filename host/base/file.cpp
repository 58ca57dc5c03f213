/*
 * Repeats write(2) over the unwritten rest of a buffer.
 */
#include <android-base/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace android::base {

bool WriteFully(int fd, const void* data, size_t byte_count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (byte_count > 0) {
    const ssize_t written = write(fd, bytes, byte_count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    // Zero sets no errno, and retrying could loop forever, so this supplies one.
    if (written == 0) {
      errno = EIO;
      return false;
    }
    // After 3 of 10 bytes, 7 remain from offset 3.
    bytes += written;
    byte_count -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace android::base
