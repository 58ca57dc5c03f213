// The peers of the transport tests: the helper process (a served or client
// binder process), raw sockets that speak the wire format by hand, and what
// /proc says about a process.
//
//   Served served;                              // helper serving <name>, <name>_ctl
//   served.control->CallingPid(&pid);
//   RawPeer raw(served.name);
//   raw.Send(Frame(Header(kTransaction, kRootObjectId, 7, kPingTransaction)));
//
// Every test binary that links this gets a fresh registry directory
// ($VESK_BINDER_DIR) and a started thread pool.
#pragma once

#include <aidl/android/vesk/IVESKService.h>
#include <aidl/vesk/test/ITestService.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parcel.h"
#include "wire_format.h"

namespace vesk::binder::test {

// The registry directory of this test binary.
const std::string& RegistryDir();
std::string UniqueName(const char* base);

// The helper process; killed and reaped when the object goes.
//   Helper("serve", name[, nofile])  serves <name> and <name>_ctl, with at most
//                                    `nofile` descriptors when given
class Helper {
 public:
  Helper(const std::string& mode, const std::string& name, const std::string& extra = "");
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  // The helper's first line: it is ready (or why not).
  std::string ReadLine();
  // SIGKILL returns once it is reaped, SIGSTOP once it has stopped.
  void Kill(int signal);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// A served helper and proxies for both of its services.
struct Served {
  explicit Served(const std::string& name = UniqueName("svc"), const std::string& extra = "");
  std::string name;
  Helper helper;
  std::shared_ptr<aidl::android::vesk::IVESKService> service;
  std::shared_ptr<aidl::vesk::test::ITestService> control;
};

std::vector<uint8_t> Frame(FrameHeader header, const std::vector<WireObject>& objects = {},
                           const std::vector<uint8_t>& data = {});
FrameHeader Header(uint16_t type, uint64_t target, uint64_t call_id, uint32_t code,
                   uint32_t data_size = 0, uint32_t object_count = 0, uint32_t flags = 0);
// A FlatBinder naming object `index`, as parcel data.
std::vector<uint8_t> FlatBinderData(uint32_t index = 0);
// The data of a call to an interface: its token, then what `write` adds.
std::vector<uint8_t> CallData(const char* descriptor,
                              const std::function<void(AParcel*)>& write = {});
// A whole two-way call frame to the root object.
std::vector<uint8_t> CallFrame(uint64_t call_id, uint32_t code, const std::vector<uint8_t>& data);

// A connection to a served name, spoken to frame by frame.
class RawPeer {
 public:
  explicit RawPeer(const std::string& name);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends all of `bytes`; false if the connection failed or made no progress
  // for 20 s.
  bool Send(const std::vector<uint8_t>& bytes);
  void EndWrites();
  // Reads `size` bytes, or fewer when the other end closes first (or after
  // 20 s without data).
  std::vector<uint8_t> Receive(size_t size);
  // Reads one frame's header and skips its body; false at the end.
  bool ReceiveFrame(FrameHeader* header);
  // Waits for the end of the connection: true if the other end closed it
  // (with nothing more to read), false if data came or 20 s passed.
  bool ClosedByPeer();
  // Waits, without reading, until the other end has shut the connection down.
  bool WaitHungUp(std::chrono::seconds timeout);

 private:
  int fd_;
  bool connected_ = false;
};

// From /proc/<pid>: open descriptors, threads, peak resident memory (bytes),
// and CPU time used.
size_t OpenFds(pid_t pid);
// Mappings of large-array rings (shared_ring.h) in a process.
size_t RingMappings(pid_t pid);
size_t Threads(pid_t pid);
size_t PeakRss(pid_t pid);
std::chrono::milliseconds CpuTime(pid_t pid);

}  // namespace vesk::binder::test
