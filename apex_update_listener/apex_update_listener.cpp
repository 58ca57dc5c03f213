#define LOG_TAG "apex_update_listener"

#include "apex_update_listener.h"

#include <errno.h>
#include <log/log.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <tuple>
#include <vector>

namespace android::apex {
namespace {

constexpr uint32_t kWatchMask = IN_MODIFY | IN_CREATE | IN_DELETE;
constexpr size_t kEventBufferSize = 256;

// Tie in ordering priority: flags first, module name last.
auto OrderKey(const ApexUpdateListener::Info& info) {
  return std::tie(info.is_active, info.is_factory, info.version_code, info.version_name,
                  info.module_path, info.preinstalled_module_path, info.module_name);
}

ApexUpdateListener::Info ReadInfo(const tinyxml2::XMLElement& element, const std::string& package) {
  ApexUpdateListener::Info info;
  info.module_name = package;
  if (const char* value = element.Attribute("modulePath")) info.module_path = value;
  if (const char* value = element.Attribute("preinstalledModulePath")) {
    info.preinstalled_module_path = value;
  }
  if (const char* value = element.Attribute("versionCode")) {
    // strtoll: the strtol rules, clamped to 64 bits on every platform.
    info.version_code = strtoll(value, nullptr, 10);
  }
  if (const char* value = element.Attribute("versionName")) info.version_name = value;
  info.is_active = element.Attribute("isActive", "true") != nullptr;
  info.is_factory = element.Attribute("isFactory", "true") != nullptr;
  return info;
}

bool SameInfos(const ApexUpdateListener::Infos& a, const ApexUpdateListener::Infos& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (*i < *j || *j < *i) return false;
  }
  return true;
}

}  // namespace

bool ApexUpdateListener::Info::operator<(const Info& other) const {
  return OrderKey(*this) < OrderKey(other);
}

std::optional<ApexUpdateListener::Infos> ApexUpdateListener::TrySlurpInfo(
    const std::string& package, const std::string& file) {
  tinyxml2::XMLDocument document;
  tinyxml2::XMLError error = document.LoadFile(file.c_str());
  if (error != tinyxml2::XML_SUCCESS) {
    ALOGE("XML parsing failed: %d", static_cast<int>(error));
    return std::nullopt;
  }
  const tinyxml2::XMLElement* list = document.FirstChildElement("apex-info-list");
  if (list == nullptr) {
    ALOGE("XML did not contain apex-info-list");
    return std::nullopt;
  }
  Infos infos;
  for (const tinyxml2::XMLElement* element = list->FirstChildElement("apex-info");
       element != nullptr; element = element->NextSiblingElement("apex-info")) {
    if (element->Attribute("moduleName", package.c_str()) == nullptr) continue;
    infos.insert(ReadInfo(*element, package));
  }
  if (infos.empty()) {
    ALOGE("XML did not contain any apex-info about %s", package.c_str());
    return std::nullopt;
  }
  return infos;
}

std::unique_ptr<ApexUpdateListener> ApexUpdateListener::Make(const std::string& package,
                                                             Callback callback, bool notify_initial,
                                                             const std::string& file) {
  android::base::unique_fd inotify_fd(inotify_init());
  if (!inotify_fd.ok()) {
    ALOGE("Failed to inotify_init(): %s (%d)", strerror(errno), errno);
    return nullptr;
  }
  int watch_descriptor = inotify_add_watch(inotify_fd.get(), file.c_str(), kWatchMask);
  if (watch_descriptor < 0) {
    ALOGE("Failed to inotify_add_watch(%s): %s (%d)", file.c_str(), strerror(errno), errno);
    return nullptr;
  }
  if (!callback) {
    ALOGE("Called with null callback");
    return nullptr;
  }
  std::optional<Infos> infos = TrySlurpInfo(package, file);
  if (!infos.has_value()) {
    ALOGE("Could not slurp info from %s for package %s", file.c_str(), package.c_str());
    return nullptr;
  }
  android::base::unique_fd wake_fd(eventfd(0, EFD_CLOEXEC));
  if (!wake_fd.ok()) {
    ALOGE("Failed to eventfd(): %s (%d)", strerror(errno), errno);
    return nullptr;
  }
  if (notify_initial) callback(Infos{}, *infos);
  return std::make_unique<ApexUpdateListener>(Sigil(), package, file, callback,
                                              std::move(inotify_fd), watch_descriptor,
                                              std::move(wake_fd), *infos);
}

ApexUpdateListener::ApexUpdateListener(Sigil, const std::string& package, const std::string& file,
                                       const Callback& callback,
                                       android::base::unique_fd inotify_fd, int watch_descriptor,
                                       android::base::unique_fd wake_fd, const Infos& infos)
    : package_(package),
      file_(file),
      callback_(callback),
      watching_(true),
      inotify_fd_(std::move(inotify_fd)),
      watch_descriptor_(watch_descriptor),
      wake_fd_(std::move(wake_fd)),
      infos_(infos),
      thread_(&ApexUpdateListener::ThreadFunction, this) {}

ApexUpdateListener::~ApexUpdateListener() {
  watching_.store(false);
  // Once the kernel has dropped the watch (file deleted or replaced), removing
  // it fails and queues no IN_IGNORED, so nothing would wake a thread blocked
  // on the inotify descriptor. The eventfd wakes it in every case; closing the
  // descriptor instead would leave the thread reading a closed (or reused) fd.
  if (watch_descriptor_ >= 0) inotify_rm_watch(inotify_fd_.get(), watch_descriptor_);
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
  while (WaitForEvents()) {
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
    // Walked by each event's name length: a file watch gives bare headers, so
    // this is one event per header, and a directory would still parse.
    const size_t end = static_cast<size_t>(length);
    size_t offset = 0;
    while (end - offset >= sizeof(inotify_event)) {
      inotify_event event;
      memcpy(&event, buffer.data() + offset, sizeof(event));
      HandleEvent(event.mask);
      offset += sizeof(inotify_event);
      if (event.len > end - offset) break;
      offset += event.len;
    }
  }
}

void ApexUpdateListener::HandleEvent(uint32_t mask) {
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
    // IN_IGNORED, IN_Q_OVERFLOW, IN_UNMOUNT: the file may have changed unseen.
    ReReadAndCompare();
  }
}

void ApexUpdateListener::ReReadAndCompare() {
  std::optional<Infos> infos = TrySlurpInfo(package_, file_);
  if (!infos.has_value() || SameInfos(infos_, *infos)) return;
  callback_(infos_, *infos);
  infos_ = std::move(*infos);
}

}  // namespace android::apex
