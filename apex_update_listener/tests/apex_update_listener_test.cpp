#include "apex_update_listener.h"

#include <android-base/unique_fd.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "info_list_fixture.h"

namespace android::apex {
namespace {

using Info = ApexUpdateListener::Info;
using Infos = ApexUpdateListener::Infos;
using apex_test::TempDir;
using apex_test::WriteFile;
using vesk::host::LogCapture;
using vesk::host::LogRecord;

constexpr char kTag[] = "apex_update_listener";
constexpr char kPackage[] = "com.example.camera";
constexpr auto kWait = std::chrono::seconds(10);

struct Entry {
  const char* package;
  int64_t code;
  const char* name;
  bool active;
};

Info InfoOf(const Entry& entry) {
  Info info;
  info.module_name = entry.package;
  info.version_code = entry.code;
  info.version_name = entry.name;
  info.is_active = entry.active;
  return info;
}

Infos InfosOf(std::initializer_list<Entry> entries) {
  Infos infos;
  for (const Entry& entry : entries) infos.insert(InfoOf(entry));
  return infos;
}

std::string List(std::initializer_list<Entry> entries) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<apex-info-list>\n";
  for (const Entry& e : entries) {
    xml += std::string("  <apex-info moduleName=\"") + e.package + "\" versionCode=\"" +
           std::to_string(e.code) + "\" versionName=\"" + e.name + "\" isActive=\"" +
           (e.active ? "true" : "false") + "\"/>\n";
  }
  return xml + "</apex-info-list>\n";
}

// Every version of the file has this size and is written with one write() at
// offset 0, without truncation: each change is one IN_MODIFY whose re-read
// sees the whole new content, never an empty or torn file.
constexpr size_t kFileSize = 1024;

void Overwrite(const std::string& path, const std::string& content) {
  ASSERT_LE(content.size(), kFileSize);
  std::string padded = content + std::string(kFileSize - content.size(), '\n');
  android::base::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.ok()) << path;
  ASSERT_EQ(pwrite(fd.get(), padded.data(), padded.size(), 0), static_cast<ssize_t>(padded.size()));
}

// Records the callback's calls; the listener's thread signals each one.
class Recorder {
 public:
  struct Call {
    Infos previous;
    Infos now;
    std::thread::id thread;
  };

  ApexUpdateListener::Callback Callback() {
    return [this](const Infos& previous, const Infos& now) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({previous, now, std::this_thread::get_id()});
      }
      called_.notify_all();
    };
  }

  bool WaitForCalls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return called_.wait_for(lock, kWait, [&] { return calls_.size() >= count; });
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_;
  std::vector<Call> calls_;  // guarded by mutex_
};

size_t OpenFdCount() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

std::vector<LogRecord> Tagged(const LogCapture& logs) { return logs.RecordsWithTag(kTag); }

std::vector<std::string> ErrorTexts(const LogCapture& logs) {
  std::vector<std::string> texts;
  for (const auto& record : Tagged(logs)) {
    if (record.priority == ANDROID_LOG_ERROR) texts.push_back(record.text);
  }
  return texts;
}

// A destructor that failed to end the thread would hang the whole binary;
// this turns that into a clear failure.
void DestroyOrAbort(std::unique_ptr<ApexUpdateListener> listener) {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread destroyer([&] {
    listener.reset();
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  if (!done_cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
    fprintf(stderr, "ApexUpdateListener destructor did not return\n");
    abort();
  }
  lock.unlock();
  destroyer.join();
}

const Entry kInitial = {kPackage, 1, "1.0", true};
const Entry kOther = {"com.example.other", 4, "4.0", true};

class ListenerTest : public testing::Test {
 protected:
  void SetUp() override { Overwrite(path_, List({kInitial, kOther})); }

  std::unique_ptr<ApexUpdateListener> Make(bool notify_initial = false) {
    return ApexUpdateListener::Make(kPackage, recorder_.Callback(), notify_initial, path_);
  }

  TempDir dir_;
  const std::string path_ = dir_.Path("apex-info-list.xml");
  Recorder recorder_;  // outlives every listener of the test
  LogCapture logs_;
};

struct RefusalCase {
  const char* name;
  std::string path;
  bool null_callback;
  std::vector<std::string> errors;
};

TEST_F(ListenerTest, MakeRefusesInCheckOrderAndReleasesEverything) {
  const std::string missing = dir_.Path("missing.xml");
  const std::string no_entry = dir_.Path("no-entry.xml");
  Overwrite(no_entry, List({kOther}));
  const std::string empty_list = dir_.Path("empty-list.xml");
  Overwrite(empty_list, "<?xml version=\"1.0\"?>\n<apex-info-list/>\n");
  const std::string add_watch_failed =
      "Failed to inotify_add_watch(" + missing + "): No such file or directory (2)";
  auto without_package = [](const std::string& file) {
    return std::vector<std::string>{
        "XML did not contain any apex-info about com.example.camera",
        "Could not slurp info from " + file + " for package com.example.camera"};
  };
  const std::vector<RefusalCase> cases = {
      {"null callback", path_, true, {"Called with null callback"}},
      {"missing path", missing, false, {add_watch_failed}},
      {"missing path beats null callback", missing, true, {add_watch_failed}},
      {"null callback beats the read", no_entry, true, {"Called with null callback"}},
      // A well-formed list that lacks the package: a device without it.
      {"only other packages", no_entry, false, without_package(no_entry)},
      {"an empty list", empty_list, false, without_package(empty_list)},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    const size_t fds_before = OpenFdCount();

    auto listener = ApexUpdateListener::Make(
        kPackage, c.null_callback ? nullptr : recorder_.Callback(), true, c.path);

    EXPECT_EQ(listener, nullptr);
    EXPECT_EQ(ErrorTexts(logs_), c.errors);
    EXPECT_EQ(Tagged(logs_).size(), c.errors.size());
    EXPECT_EQ(OpenFdCount(), fds_before);
  }
  EXPECT_TRUE(recorder_.Calls().empty());
}

TEST_F(ListenerTest, MakeReportsInotifyInitFailure) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit, so no new one can be made.
  int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  android::base::unique_fd(lowest_free).reset();
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  auto listener = Make();

  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(listener, nullptr);
  EXPECT_EQ(ErrorTexts(logs_),
            std::vector<std::string>{"Failed to inotify_init(): Too many open files (24)"});
}

TEST_F(ListenerTest, NotifiesInitialSetOnCallerThreadWhenAsked) {
  auto listener = Make(/*notify_initial=*/true);
  ASSERT_NE(listener, nullptr);

  auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].previous.empty());
  EXPECT_EQ(calls[0].now, InfosOf({kInitial}));
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

// Without notify_initial, the first call is the first change; a change that
// touches only another package in between calls nothing. Events are handled
// in order, so the later change of the package is the point by which any
// earlier call would have happened.
TEST_F(ListenerTest, CallsNothingForChangesOutsideThePackage) {
  auto listener = Make();
  ASSERT_NE(listener, nullptr);

  Overwrite(path_, List({kInitial, {"com.example.other", 5, "5.0", false}}));
  ASSERT_TRUE(logs_.WaitFor(ANDROID_LOG_INFO, kTag, path_ + " modified as file"));
  const Entry updated = {kPackage, 2, "1.0", true};
  Overwrite(path_, List({updated, kOther}));
  ASSERT_TRUE(recorder_.WaitForCalls(1));

  auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].previous, InfosOf({kInitial}));
  EXPECT_EQ(calls[0].now, InfosOf({updated}));
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

TEST_F(ListenerTest, CallsOnceWithOldAndNewSetThenAdoptsIt) {
  auto listener = Make();
  ASSERT_NE(listener, nullptr);
  const Entry renamed = {kPackage, 1, "1.0-b", true};
  const Entry inactive = {kPackage, 1, "1.0-b", false};
  const Entry added = {kPackage, 3, "3.0", true};

  Overwrite(path_, List({renamed, kOther}));
  ASSERT_TRUE(recorder_.WaitForCalls(1));
  Overwrite(path_, List({inactive, kOther}));
  ASSERT_TRUE(recorder_.WaitForCalls(2));
  // Same content again: compared against the adopted set, no change.
  Overwrite(path_, List({inactive, kOther}));
  Overwrite(path_, List({inactive, added, kOther}));
  ASSERT_TRUE(recorder_.WaitForCalls(3));

  auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].previous, InfosOf({kInitial}));
  EXPECT_EQ(calls[0].now, InfosOf({renamed}));
  EXPECT_EQ(calls[1].previous, InfosOf({renamed}));
  EXPECT_EQ(calls[1].now, InfosOf({inactive}));
  EXPECT_EQ(calls[2].previous, InfosOf({inactive}));
  EXPECT_EQ(calls[2].now, InfosOf({inactive, added}));
}

// Each bad version is followed by a good one that differs from the held set:
// the call's previous set shows that the bad read left the held set alone.
TEST_F(ListenerTest, BadReReadKeepsHeldSetAndCallsNothing) {
  auto listener = Make();
  ASSERT_NE(listener, nullptr);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"<apex-info-list>\n  <apex-info moduleName=\"com.example.camera\" versionCode=\"9",
       "XML parsing failed: 7"},
      {"<apex-info-list><apex-info moduleName=\"com.example.camera\"/>", "XML parsing failed: 15"},
      {"<other><apex-info moduleName=\"com.example.camera\"/></other>",
       "XML did not contain apex-info-list"},
      {List({kOther}), "XML did not contain any apex-info about com.example.camera"},
  };
  Entry held = kInitial;
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].second);
    logs_.Clear();
    Overwrite(path_, bad[i].first);
    ASSERT_TRUE(logs_.WaitFor(ANDROID_LOG_ERROR, kTag, bad[i].second));
    const Entry next = {kPackage, static_cast<int64_t>(10 + i), "x", true};
    Overwrite(path_, List({next, kOther}));
    ASSERT_TRUE(recorder_.WaitForCalls(i + 1));

    auto calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].previous, InfosOf({held}));
    EXPECT_EQ(calls[i].now, InfosOf({next}));
    held = next;
  }
}

// The watch follows the path: a rename over the list and a list deleted and
// written again both count, and so does every later change of the new file.
TEST_F(ListenerTest, ReplacedOrRecreatedListIsComparedAndWatched) {
  auto listener = Make();
  ASSERT_NE(listener, nullptr);
  const std::string staged = dir_.Path("staged.xml");
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> ways = {
      {"renamed over",
       [&](const std::string& content) {
         Overwrite(staged, content);
         ASSERT_EQ(rename(staged.c_str(), path_.c_str()), 0);
       }},
      {"deleted and created again",
       [&](const std::string& content) {
         ASSERT_EQ(unlink(path_.c_str()), 0);
         Overwrite(path_, content);
       }},
  };
  Entry held = kInitial;
  size_t calls = 0;
  for (const auto& [way, replace] : ways) {
    SCOPED_TRACE(way);
    const Entry replaced = {kPackage, held.code + 1, "r", true};
    replace(List({replaced, kOther}));
    ASSERT_TRUE(recorder_.WaitForCalls(++calls));
    const Entry changed = {kPackage, held.code + 2, "c", true};
    Overwrite(path_, List({changed, kOther}));
    ASSERT_TRUE(recorder_.WaitForCalls(++calls));

    auto recorded = recorder_.Calls();
    ASSERT_EQ(recorded.size(), calls);
    EXPECT_EQ(recorded[calls - 2].previous, InfosOf({held}));
    EXPECT_EQ(recorded[calls - 2].now, InfosOf({replaced}));
    EXPECT_EQ(recorded[calls - 1].previous, InfosOf({replaced}));
    EXPECT_EQ(recorded[calls - 1].now, InfosOf({changed}));
    held = changed;
  }
  DestroyOrAbort(std::move(listener));
  EXPECT_EQ(recorder_.Calls().size(), calls);
}

// A file that could not be parsed as a list at start (caught half written,
// even just after its XML declaration) leaves a listener that takes its first
// good read as the entries it knows: only a change after it is reported (with
// notify_initial, the first good read is reported as the initial set).
TEST_F(ListenerTest, FirstGoodReadAfterAFailedOneIsTheBase) {
  struct Case {
    const char* name;
    std::string first;
    std::string reason;
    bool notify_initial;
  };
  const std::string half = "<apex-info-list>\n  <apex-info moduleName=\"com.example.camera\" v";
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  const Case cases[] = {
      {"half written", half, "XML parsing failed: 7", false},
      {"half written, notify_initial", half, "XML parsing failed: 7", true},
      {"only the declaration", declaration, "XML did not contain apex-info-list", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    Overwrite(path_, c.first);
    logs_.Clear();
    auto listener =
        ApexUpdateListener::Make(kPackage, recorder.Callback(), c.notify_initial, path_);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(ErrorTexts(logs_),
              (std::vector<std::string>{c.reason, "Could not slurp info from " + path_ +
                                                      " for package com.example.camera"}));

    Overwrite(path_, List({kInitial, kOther}));
    ASSERT_TRUE(logs_.WaitFor(ANDROID_LOG_INFO, kTag,
                              "Slurped info from " + path_ + " for package com.example.camera"));
    const Entry updated = {kPackage, 2, "2.0", true};
    Overwrite(path_, List({updated, kOther}));
    const size_t initial = c.notify_initial ? 1 : 0;
    ASSERT_TRUE(recorder.WaitForCalls(initial + 1));
    DestroyOrAbort(std::move(listener));

    auto calls = recorder.Calls();
    ASSERT_EQ(calls.size(), initial + 1);
    if (c.notify_initial) {
      EXPECT_TRUE(calls[0].previous.empty());
      EXPECT_EQ(calls[0].now, InfosOf({kInitial}));
      EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    }
    EXPECT_EQ(calls[initial].previous, InfosOf({kInitial}));
    EXPECT_EQ(calls[initial].now, InfosOf({updated}));
  }
}

size_t ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// The listener that waits for a list it can read decides then as Make would:
// a list without the package ends its thread, and no change of the list is
// read (or logged) again.
TEST_F(ListenerTest, AWaitingListenerEndsWhenTheListItReadsLacksThePackage) {
  Overwrite(path_, "<apex-info-list>\n  <apex-info moduleName=\"com.example.camera\" v");
  auto listener = ApexUpdateListener::Make(kPackage, recorder_.Callback(), true, path_);
  ASSERT_NE(listener, nullptr);
  // Counted with the listener's thread running (a sanitizer may have added
  // one of its own with it).
  const size_t threads = ThreadCount() - 1;
  logs_.Clear();

  Overwrite(path_, List({kOther}));
  const std::string gave_up = "Could not slurp info from " + path_ + " for package " + kPackage;
  ASSERT_TRUE(logs_.WaitFor(ANDROID_LOG_ERROR, kTag, gave_up));
  // No event marks a thread's end to another thread; the kernel's count does.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (ThreadCount() > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ThreadCount(), threads) << "the listener's thread still runs";
  Overwrite(path_, List({kInitial, kOther}));
  DestroyOrAbort(std::move(listener));

  EXPECT_EQ(ErrorTexts(logs_),
            (std::vector<std::string>{"XML did not contain any apex-info about com.example.camera",
                                      gave_up}));
  EXPECT_TRUE(recorder_.Calls().empty());
}

// Drops, for the calling thread alone (capabilities are per thread), the
// capabilities that let root read what permissions deny; false if it cannot.
bool DropReadOverrideOfThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  return syscall(SYS_capset, &header, data) == 0;
}

// A directory without read permission cannot be watched, as one a device's
// policy denies: the listener watches the list alone and reports its changes.
TEST_F(ListenerTest, ADirectoryThatCannotBeWatchedLeavesTheWatchOnTheFile) {
  const std::string directory = path_.substr(0, path_.rfind('/'));
  ASSERT_EQ(chmod(directory.c_str(), 0311), 0);  // searchable, not readable
  std::unique_ptr<ApexUpdateListener> listener;
  bool dropped = false;
  // Made on a thread that root's overrides do not help; the listener's
  // thread, started there, inherits that.
  std::thread([&] {
    dropped = DropReadOverrideOfThisThread();
    if (dropped) listener = Make();
  }).join();
  ASSERT_TRUE(dropped) << "cannot drop this thread's capabilities";
  ASSERT_NE(listener, nullptr);
  std::vector<std::string> warnings;
  for (const auto& record : Tagged(logs_)) {
    if (record.priority == ANDROID_LOG_WARN) warnings.push_back(record.text);
  }
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Failed to inotify_add_watch(" + directory +
                                     "): Permission denied (13); watching " + path_ + " alone"});
  EXPECT_TRUE(ErrorTexts(logs_).empty());

  const Entry updated = {kPackage, 2, "2.0", true};
  Overwrite(path_, List({updated, kOther}));
  ASSERT_TRUE(recorder_.WaitForCalls(1));
  DestroyOrAbort(std::move(listener));
  ASSERT_EQ(chmod(directory.c_str(), 0700), 0);

  auto calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].previous, InfosOf({kInitial}));
  EXPECT_EQ(calls[0].now, InfosOf({updated}));
  EXPECT_EQ(warnings.size() + 1, Tagged(logs_).size()) << "the modification's line only";
}

TEST_F(ListenerTest, DestructorEndsWaitingThreadWithoutError) {
  auto listener = Make();
  ASSERT_NE(listener, nullptr);

  DestroyOrAbort(std::move(listener));

  // Woken with watching_ cleared: no re-read, no line at all.
  EXPECT_TRUE(Tagged(logs_).empty());
  EXPECT_TRUE(recorder_.Calls().empty());
}

// Once the kernel has dropped the file's watch, nothing of it could wake the
// thread; the destructor must end it all the same.
TEST_F(ListenerTest, DestructorEndsThreadAfterFileWasDeleted) {
  auto listener = Make();
  ASSERT_NE(listener, nullptr);

  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_TRUE(logs_.WaitFor(ANDROID_LOG_ERROR, kTag, "XML parsing failed: 3"));
  ASSERT_TRUE(logs_.WaitFor(ANDROID_LOG_INFO, kTag, path_ + " deleted as file"));
  DestroyOrAbort(std::move(listener));

  EXPECT_EQ(ErrorTexts(logs_), std::vector<std::string>{"XML parsing failed: 3"});
  EXPECT_EQ(Tagged(logs_).size(), 2u);
  EXPECT_TRUE(recorder_.Calls().empty());
}

}  // namespace
}  // namespace android::apex
