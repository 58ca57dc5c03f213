#define LOG_TAG "apex_update_listener"

#include "apex_update_listener.h"

#include <errno.h>
#include <limits.h>
#include <log/log.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

namespace android::apex {
namespace {

constexpr uint32_t kWatchMask = IN_MODIFY | IN_CREATE | IN_DELETE;
// The file's own watch ends when it is deleted or replaced; the directory
// tells when a file comes back at the path.
constexpr uint32_t kDirectoryMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_ONLYDIR;
// Directory events carry names: the buffer must hold the longest one.
constexpr size_t kEventBufferSize = 4096;
static_assert(kEventBufferSize >= sizeof(inotify_event) + NAME_MAX + 1);

// "dir/list.xml" -> {"dir", "list.xml"}, "/list.xml" -> {"/", ...}, "list.xml" -> {".", ...}.
std::pair<std::string, std::string> SplitPath(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return {".", file};
  return {slash == 0 ? "/" : file.substr(0, slash), file.substr(slash + 1)};
}

// A watch descriptor, or -1 after logging the failure.
int AddWatch(int inotify_fd, const std::string& path, uint32_t mask) {
  int watch = inotify_add_watch(inotify_fd, path.c_str(), mask);
  if (watch < 0) {
    ALOGE("Failed to inotify_add_watch(%s): %s (%d)", path.c_str(), strerror(errno), errno);
  }
  return watch;
}

bool SameInfos(const ApexUpdateListener::Infos& a, const ApexUpdateListener::Infos& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (*i < *j || *j < *i) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ApexUpdateListener> ApexUpdateListener::Make(const std::string& package,
                                                             Callback callback, bool notify_initial,
                                                             const std::string& file) {
  Descriptors descriptors;
  descriptors.inotify_fd.reset(inotify_init());
  if (!descriptors.inotify_fd.ok()) {
    ALOGE("Failed to inotify_init(): %s (%d)", strerror(errno), errno);
    return nullptr;
  }
  descriptors.file_watch = AddWatch(descriptors.inotify_fd.get(), file, kWatchMask);
  if (descriptors.file_watch < 0) return nullptr;
  // A directory that cannot be watched (a denial on a device) leaves the
  // watch on the file alone: changes of the list are still seen, only a list
  // deleted and written again is not followed.
  const std::string directory = SplitPath(file).first;
  descriptors.directory_watch =
      inotify_add_watch(descriptors.inotify_fd.get(), directory.c_str(), kDirectoryMask);
  if (descriptors.directory_watch < 0) {
    ALOGW("Failed to inotify_add_watch(%s): %s (%d); watching %s alone", directory.c_str(),
          strerror(errno), errno, file.c_str());
  }
  if (!callback) {
    ALOGE("Called with null callback");
    return nullptr;
  }
  // A list that could not be read or parsed leaves a listener that waits for
  // a good one: it may be caught half written or mid-replace, and a daemon
  // that started then must not run without its watch. A well-formed list
  // without the package means a device without it.
  Slurp initial = SlurpInfo(package, file);
  std::optional<Infos>& infos = initial.infos;
  if (!infos.has_value()) {
    ALOGE("Could not slurp info from %s for package %s", file.c_str(), package.c_str());
    if (initial.lacks_package) return nullptr;
  }
  descriptors.wake_fd.reset(eventfd(0, EFD_CLOEXEC));
  if (!descriptors.wake_fd.ok()) {
    ALOGE("Failed to eventfd(): %s (%d)", strerror(errno), errno);
    return nullptr;
  }
  if (notify_initial && infos.has_value()) callback(Infos{}, *infos);
  return std::make_unique<ApexUpdateListener>(Sigil(), package, file, callback, notify_initial,
                                              std::move(descriptors), infos.value_or(Infos{}));
}

ApexUpdateListener::ApexUpdateListener(Sigil, const std::string& package, const std::string& file,
                                       const Callback& callback, bool notify_initial,
                                       Descriptors descriptors, const Infos& infos)
    : package_(package),
      file_(file),
      name_(SplitPath(file).second),
      callback_(callback),
      notify_initial_(notify_initial),
      watching_(true),
      inotify_fd_(std::move(descriptors.inotify_fd)),
      file_watch_(descriptors.file_watch),
      directory_watch_(descriptors.directory_watch),
      wake_fd_(std::move(descriptors.wake_fd)),
      infos_(infos),
      thread_(&ApexUpdateListener::ThreadFunction, this) {}

ApexUpdateListener::~ApexUpdateListener() {
  watching_.store(false);
  // The eventfd wakes the thread whatever became of the watches (removing a
  // watch the kernel has dropped queues nothing); closing the inotify
  // descriptor instead would leave the thread reading a closed (or reused) fd.
  // The watches go with the descriptor, after the join.
  const uint64_t one = 1;
  if (write(wake_fd_.get(), &one, sizeof(one)) != sizeof(one)) {
    // Not expected on a fresh eventfd; the join below would then wait for an event.
    ALOGW("Failed to wake listener thread: %s (%d)", strerror(errno), errno);
  }
  if (thread_.joinable()) thread_.join();
  inotify_fd_.reset();
}

// The thread sleeps here rather than in read(), without a time-out, so that
// the destructor's eventfd can wake it; a read after a ready poll never blocks.
bool ApexUpdateListener::WaitForEvents() {
  pollfd fds[] = {{inotify_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  while (true) {
    int ready = poll(fds, 2, -1);
    if (!watching_.load()) return false;
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      ALOGE("Error reading inotify event from '%s': %s (%d)", file_.c_str(), strerror(errno),
            errno);
      return false;
    }
  }
}

void ApexUpdateListener::ThreadFunction() {
  std::vector<char> buffer(kEventBufferSize, 0);
  while (!gave_up_ && WaitForEvents()) {
    ssize_t length = read(inotify_fd_.get(), buffer.data(), buffer.size());
    if (length < 0 && errno == EINTR) continue;
    if (length < 0 || !watching_.load()) {
      int error = errno;
      if (length < 0 && watching_.load()) {
        ALOGE("Error reading inotify event from '%s': %s (%d)", file_.c_str(), strerror(error),
              error);
      }
      return;
    }
    // Each event is a header and, for the directory's, a NUL-padded name.
    const size_t end = static_cast<size_t>(length);
    size_t offset = 0;
    while (end - offset >= sizeof(inotify_event) && !gave_up_) {
      inotify_event event;
      memcpy(&event, buffer.data() + offset, sizeof(event));
      offset += sizeof(inotify_event);
      if (event.len > end - offset) break;
      const char* name = buffer.data() + offset;
      HandleEvent(event, std::string_view(name, strnlen(name, event.len)));
      offset += event.len;
    }
  }
}

bool ApexUpdateListener::FromDirectory(const inotify_event& event) const {
  // An overflow's wd is -1, as is directory_watch_ when there is none.
  return directory_watch_ >= 0 && event.wd == directory_watch_;
}

void ApexUpdateListener::HandleEvent(const inotify_event& event, std::string_view name) {
  const bool overflow = event.mask & IN_Q_OVERFLOW;
  if (FromDirectory(event) && event.len > 0 && name != name_) return;  // another file
  // A watch already replaced follows a file that is no longer at the path.
  if (!FromDirectory(event) && event.wd != file_watch_ && !overflow) return;
  if (CallsForNewWatch(event)) WatchFile();
  ReactTo(event.mask);
}

bool ApexUpdateListener::CallsForNewWatch(const inotify_event& event) const {
  // Lost events may have hidden the file's return.
  if (event.mask & IN_Q_OVERFLOW) return true;
  if (FromDirectory(event)) return event.mask & (IN_CREATE | IN_MOVED_TO);
  // The kernel dropped the file's watch: deleted, or replaced by a rename.
  return event.mask & IN_IGNORED;
}

// Watches the file now at the path, before it is read, so that no write after
// the read goes unseen. With no file there, the directory reports its return.
void ApexUpdateListener::WatchFile() {
  int watch = inotify_add_watch(inotify_fd_.get(), file_.c_str(), kWatchMask);
  if (watch < 0 && errno != ENOENT) {
    ALOGE("Failed to inotify_add_watch(%s): %s (%d)", file_.c_str(), strerror(errno), errno);
  }
  // The file at the path before, if still watched, is nothing to us now.
  if (file_watch_ >= 0 && watch != file_watch_) inotify_rm_watch(inotify_fd_.get(), file_watch_);
  file_watch_ = watch < 0 ? -1 : watch;
}

void ApexUpdateListener::ReactTo(uint32_t mask) {
  const char* kind = (mask & IN_ISDIR) ? "directory" : "file";
  const bool created = mask & IN_CREATE;
  const bool deleted = mask & IN_DELETE;
  if (created) {
    ALOGI("%s created as %s", file_.c_str(), kind);
    if (!deleted) ReReadAndCompare();
  } else if (deleted) {
    ALOGI("%s deleted as %s", file_.c_str(), kind);
  } else if (mask & IN_MODIFY) {
    ALOGI("%s modified as %s", file_.c_str(), kind);
    ReReadAndCompare();
  } else {
    // IN_MOVED_TO, IN_IGNORED, IN_Q_OVERFLOW, IN_UNMOUNT: the file may have
    // changed unseen.
    ReReadAndCompare();
  }
}

void ApexUpdateListener::ReReadAndCompare() {
  Slurp read = SlurpInfo(package_, file_);
  std::optional<Infos>& infos = read.infos;
  if (!infos.has_value()) {
    // The first list read whole decides as it would have in Make: a device
    // without the package is not watched.
    if (infos_.empty() && read.lacks_package) {
      ALOGE("Could not slurp info from %s for package %s", file_.c_str(), package_.c_str());
      gave_up_ = true;
    }
    return;
  }
  if (infos_.empty()) {
    ALOGI("Slurped info from %s for package %s", file_.c_str(), package_.c_str());
    infos_ = std::move(*infos);
    if (notify_initial_) callback_(Infos{}, infos_);
    return;
  }
  if (SameInfos(infos_, *infos)) return;
  callback_(infos_, *infos);
  infos_ = std::move(*infos);
}

}  // namespace android::apex
