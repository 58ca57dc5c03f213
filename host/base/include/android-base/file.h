// libbase's file helpers: the part used here.
//
//   if (!android::base::WriteFully(fd, text.data(), text.size())) ...;  // errno says why
#pragma once

#include <cstddef>

namespace android::base {

// Writes all `byte_count` bytes, retrying short writes and EINTR. False, with
// errno set, when the descriptor stops taking them.
bool WriteFully(int fd, const void* data, size_t byte_count);

}  // namespace android::base
