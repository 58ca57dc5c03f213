/*
 * Gives the binder tests a private registry directory, helper processes to talk to, and hand-made
 * socket peers. A global environment sets up the directory and starts the thread pool before the
 * tests run; helpers inherit the directory through the process environment, and raw peers connect
 * to socket paths inside it. The frame builders feed the raw peer's sends, and its receives return
 * false or a short result instead of hanging. The last functions measure a process by reading its
 * entries under /proc.
 */
#include "peers.h"

#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace vesk::binder::test {
namespace {

std::string g_registry_dir;

class TransportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir[] = "/tmp/vesk-binder-test-XXXXXX";
    // mkdtemp replaces the X's in place, hence the writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    g_registry_dir = dir;
    // Set before the pool starts and before a Helper is spawned, since helpers are handed environ
    // as it then stands.
    setenv("VESK_BINDER_DIR", dir, 1);
    ABinderProcess_startThreadPool();
  }
  void TearDown() override { std::filesystem::remove_all(g_registry_dir); }
};
// Initialised before main, so the environment is registered before the tests run; gtest takes
// ownership of it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TransportEnvironment);

constexpr int kWaitMs = 20000;  // generous: a hang fails, not blocks

// The colon is part of the match, so a field that is a prefix of another is not mistaken for it.
// The value keeps its leading blanks and its unit, which std::stoul skips and stops at; a missing
// process or field gives "".
std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) return line.substr(field.size() + 1);
  }
  return "";
}

}  // namespace

const std::string& RegistryDir() { return g_registry_dir; }

// The pid separates test processes running at once, the counter separates calls within one:
// "local" in process 812 gives "local812_1", then "local812_2".
std::string UniqueName(const char* base) {
  static int counter = 0;
  return std::string(base) + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

Helper::Helper(const std::string& mode, const std::string& name, const std::string& extra) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made on descriptor 1 loses close-on-exec, while both original pipe ends keep it: the
  // helper inherits the pipe only as its stdout.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {VESK_BINDER_HELPER, mode.c_str(), name.c_str(),
                        extra.empty() ? nullptr : extra.c_str(), nullptr};
  EXPECT_EQ(posix_spawn(&pid_, VESK_BINDER_HELPER, &actions, nullptr, const_cast<char**>(argv),
                        environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the helper's death ends the stream; kept open, it would
  // leave ReadLine waiting forever.
  close(out[1]);
  out_ = fdopen(out[0], "r");
}

Helper::~Helper() {
  Kill(SIGKILL);
  std::fclose(out_);
}

// Returns at most 63 characters, so a longer line comes out over several calls. End of stream and
// an empty line both give "".
std::string Helper::ReadLine() {
  char line[64] = {};
  if (std::fgets(line, sizeof(line), out_) == nullptr) return "";
  line[std::strcspn(line, "\n")] = '\0';
  return line;
}

// SIGKILL also reaps the helper and forgets its pid, so a later call, such as the destructor's,
// cannot signal a process that has reused the number.
void Helper::Kill(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  if (signal == SIGKILL) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  } else if (signal == SIGSTOP) {
    // kill() returns before every thread has stopped; until then the helper
    // still reads and accepts. Left waitable (WNOWAIT) for the reap.
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT);
  }
}

Served::Served(const std::string& name, const std::string& extra)
    : name(name), helper("serve", name, extra) {
  // The helper's line is awaited before either name is looked up.
  EXPECT_EQ(helper.ReadLine(), "ready");
  service = aidl::android::vesk::IVESKService::fromBinder(
      ndk::SpAIBinder(AServiceManager_getService(name.c_str())));
  control = aidl::vesk::test::ITestService::fromBinder(
      ndk::SpAIBinder(AServiceManager_getService((name + "_ctl").c_str())));
}

// Header, objects and data are laid end to end. The header's sizes are not checked against what
// follows, so a test can announce more than it sends and leave the frame unfinished.
std::vector<uint8_t> Frame(FrameHeader header, const std::vector<WireObject>& objects,
                           const std::vector<uint8_t>& data) {
  size_t objects_size = objects.size() * sizeof(WireObject);
  std::vector<uint8_t> bytes(sizeof(header) + objects_size + data.size());
  std::memcpy(bytes.data(), &header, sizeof(header));
  if (objects_size != 0) std::memcpy(bytes.data() + sizeof(header), objects.data(), objects_size);
  if (!data.empty()) {
    std::memcpy(bytes.data() + sizeof(header) + objects_size, data.data(), data.size());
  }
  return bytes;
}

FrameHeader Header(uint16_t type, uint64_t target, uint64_t call_id, uint32_t code,
                   uint32_t data_size, uint32_t object_count, uint32_t flags) {
  return FrameHeader{kFrameMagic, kWireVersion, type, data_size, object_count,
                     target,      call_id,      code, flags,     0};
}

std::vector<uint8_t> FlatBinderData(uint32_t index) {
  FlatBinder flat{kFlatBinder, index};
  std::vector<uint8_t> data(sizeof(flat));
  std::memcpy(data.data(), &flat, sizeof(flat));
  return data;
}

// The descriptor goes first, then whatever `write` adds; an empty `write` makes a call without
// arguments.
std::vector<uint8_t> CallData(const char* descriptor, const std::function<void(AParcel*)>& write) {
  AParcel parcel;
  AParcel_writeString(&parcel, descriptor, static_cast<int32_t>(std::strlen(descriptor)));
  if (write) write(&parcel);
  return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.size());
}

std::vector<uint8_t> CallFrame(uint64_t call_id, uint32_t code, const std::vector<uint8_t>& data) {
  return Frame(Header(kTransaction, kRootObjectId, call_id, code,
                      static_cast<uint32_t>(data.size())),
               {}, data);
}

RawPeer::RawPeer(const std::string& name) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::string path = RegistryDir() + "/" + name;
  std::strcpy(address.sun_path, path.c_str());
  connected_ = connect(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
}

RawPeer::~RawPeer() { close(fd_); }

// MSG_DONTWAIT leaves the waiting to poll, so kWaitMs bounds each stretch without progress, not
// the whole send. MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that
// would kill the test.
bool RawPeer::Send(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    struct pollfd fds {
      fd_, POLLOUT, 0
    };
    if (poll(&fds, 1, kWaitMs) != 1) return false;
  }
  return true;
}

// Only the sending half closes; replies can still be received.
void RawPeer::EndWrites() { shutdown(fd_, SHUT_WR); }

// A timeout, end of stream or error gives fewer bytes than asked, so callers compare the size.
std::vector<uint8_t> RawPeer::Receive(size_t size) {
  std::vector<uint8_t> bytes(size);
  size_t got = 0;
  while (got < size) {
    struct pollfd fds {
      fd_, POLLIN, 0
    };
    if (poll(&fds, 1, kWaitMs) != 1) break;
    ssize_t n = recv(fd_, bytes.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// True only when end of stream or a reset comes next: an unread byte gives false, and is consumed.
bool RawPeer::ClosedByPeer() {
  struct pollfd fds {
    fd_, POLLIN, 0
  };
  if (poll(&fds, 1, kWaitMs) != 1) return false;  // still open after the wait
  char byte;
  ssize_t n = recv(fd_, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool RawPeer::ReceiveFrame(FrameHeader* header) {
  std::vector<uint8_t> bytes = Receive(sizeof(FrameHeader));
  if (bytes.size() != sizeof(FrameHeader)) return false;
  std::memcpy(header, bytes.data(), sizeof(*header));
  size_t body = size_t{header->object_count} * sizeof(WireObject) + header->data_size;
  while (body > 0) {
    // The body is read and dropped in pieces of at most 1 MiB, so a large one is never held whole:
    // 2.5 MiB takes pieces of 1, 1 and 0.5.
    size_t piece = body < (size_t{1} << 20) ? body : (size_t{1} << 20);
    if (Receive(piece).size() != piece) return false;
    body -= piece;
  }
  return true;
}

// POLLRDHUP reports the hang-up even while unread data waits in the socket, and nothing is
// consumed.
bool RawPeer::WaitHungUp(std::chrono::seconds timeout) {
  struct pollfd fds {
    fd_, POLLRDHUP, 0
  };
  return poll(&fds, 1, static_cast<int>(timeout.count() * 1000)) == 1 &&
         (fds.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Asked about the calling process, the count includes the descriptor that the directory iterator
// itself holds open.
size_t OpenFds(pid_t pid) {
  size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Counts mapped regions, one per line of maps, not distinct rings.
size_t RingMappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    count += line.find("vesk-binder-ring") != std::string::npos;
  }
  return count;
}

size_t Threads(pid_t pid) { return std::stoul(StatusField(pid, "Threads")); }

// The kernel gives this peak in kB: 2048 becomes 2097152 bytes.
size_t PeakRss(pid_t pid) { return std::stoul(StatusField(pid, "VmHWM")) * 1024; }

std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command (which may hold spaces): state is 3, utime 14, stime 15.
  std::string rest = all.substr(all.rfind(')') + 2);
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < rest.size()) {
    size_t end = rest.find(' ', at);
    if (end == std::string::npos) end = rest.size();
    fields.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  long ticks = sysconf(_SC_CLK_TCK);
  // `rest` starts at field 3, so field n is at index n - 3: 14 at 11, 15 at 12.
  long used = std::stol(fields[11]) + std::stol(fields[12]);
  // Multiplied before dividing, to keep the fraction of a second: 7 ticks at 100 a second give 70
  // ms, not 0.
  return std::chrono::milliseconds(used * 1000 / ticks);
}

}  // namespace vesk::binder::test
