// The shared-memory ring and descriptor passing: a writer and a reader thread
// on two mappings of one memfd, as the two processes of a connection have.
#include "shared_ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "fd_passing.h"
#include "sealed_memfd.h"

namespace vesk::binder {
namespace {

using android::base::unique_fd;

// A watch for transfers whose connection never goes down: Read and Write get no reason to stop
// from it, so a test using it ends by finishing the transfer, by a counter error or by Abort.
const SharedRing::Watch kAlways = [] { return true; };

// The i * 7 term alone repeats after 256 bytes, so a misplaced page would look right. Adding i /
// 4096 shifts each page by one: byte 0 is 0, while byte 4096 is 28672 + 1, which truncates to 1.
// The sequence as a whole repeats only after 1 MiB.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  return bytes;
}

// Both ends of one ring in one process. The receiver attaches through a dup of the sender's
// descriptor, so each side owns and closes its own descriptor while the memory behind them is
// shared.
struct RingPair {
  std::unique_ptr<SharedRing> sender;
  std::unique_ptr<SharedRing> receiver;
  RingPair() {
    std::string error;
    sender = SharedRing::Create(&error);
    EXPECT_NE(sender, nullptr) << error;
    receiver = SharedRing::Attach(unique_fd(dup(sender->fd())), &error);
    EXPECT_NE(receiver, nullptr) << error;
  }
  // The counters as the peer could write them: a mapping of our own.
  std::atomic<uint32_t>* Counter(int index) {
    // MAP_SHARED makes a store here visible to both ends. Index 0 is the produced counter and
    // index 1 the consumed one, each 32 bits wide. Call this once per pair, since poke_ remembers
    // a single mapping for the destructor to unmap.
    void* base = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, sender->fd(), 0);
    EXPECT_NE(base, MAP_FAILED);
    poke_ = base;
    return static_cast<std::atomic<uint32_t>*>(base) + index;
  }
  ~RingPair() {
    if (poke_ != nullptr) munmap(poke_, 4096);
  }
  void* poke_ = nullptr;
};

TEST(SharedRing, CarriesArraysOfEverySizeInOrder) {
  RingPair ring;
  // The sizes sit on the edges of the slot arithmetic: empty, one byte, just under, exactly and
  // just over a slot, then two arrays larger than the whole ring, which fit only if slots are
  // reused while the transfer runs.
  const size_t sizes[] = {0,
                          1,
                          kRingSlotBytes - 1,
                          kRingSlotBytes,
                          kRingSlotBytes + 1,
                          kRingSlots * kRingSlotBytes + 3,
                          20 * kRingSlotBytes + 5};
  // Writing needs its own thread: an array larger than the ring cannot be finished until the loop
  // below has freed slots.
  std::thread writer([&] {
    for (size_t size : sizes) {
      std::vector<uint8_t> bytes = Pattern(size);
      std::string error;
      EXPECT_TRUE(ring.sender->Write(bytes.data(), size, kAlways, &error)) << error;
    }
  });
  for (size_t size : sizes) {
    // The 0xee fill differs from the zeros of a fresh vector, so bytes that Read leaves alone are
    // unlikely to pass for the pattern.
    std::vector<uint8_t> got(size, 0xee);
    std::string error;
    ASSERT_TRUE(ring.receiver->Read(got.data(), size, kAlways, &error)) << error;
    EXPECT_EQ(got, Pattern(size)) << size;
  }
  writer.join();
}

TEST(SharedRing, ReadWithoutDestinationDropsTheArray) {
  RingPair ring;
  std::thread writer([&] {
    std::string error;
    std::vector<uint8_t> first = Pattern(3 * kRingSlotBytes);
    std::vector<uint8_t> second = Pattern(100);
    EXPECT_TRUE(ring.sender->Write(first.data(), first.size(), kAlways, &error));
    EXPECT_TRUE(ring.sender->Write(second.data(), second.size(), kAlways, &error));
  });
  std::string error;
  // A null destination still has to consume the three slots of the first array. If any were left
  // behind, the next Read would return bytes of the first array instead of Pattern(100).
  ASSERT_TRUE(ring.receiver->Read(nullptr, 3 * kRingSlotBytes, kAlways, &error));
  std::vector<uint8_t> got(100);
  ASSERT_TRUE(ring.receiver->Read(got.data(), got.size(), kAlways, &error));
  EXPECT_EQ(got, Pattern(100));
  writer.join();
}

// What has arrived is taken a whole slot at a time, only where there is
// room for it, without waiting; a Read of the rest follows on from there.
TEST(SharedRing, TakesWhatHasArrivedThenReadsTheRest) {
  RingPair ring;
  const size_t size = 6 * kRingSlotBytes + 5;
  const std::vector<uint8_t> bytes = Pattern(size);
  std::vector<uint8_t> got(size, 0xee);
  std::string error;
  size_t offset = 0;
  // An empty ring is a success with no progress, not an error: the call returns true and offset
  // stays 0. The same offset variable is passed to each later call, which moves it on from where
  // the last one stopped.
  ASSERT_TRUE(ring.receiver->TakeArrived(got.data(), size, size, &offset, &error));
  EXPECT_EQ(offset, 0u);  // nothing written yet
  size_t offered = 0;
  // Offer takes what fits and returns, so with no reader it stops at a full ring, short of the six
  // slots and 5 bytes on offer.
  ASSERT_TRUE(ring.sender->Offer(bytes.data(), size, &offered, &error));
  ASSERT_EQ(offered, kRingSlots * kRingSlotBytes);
  // The third argument limits how far the destination may be filled. With room for one slot and 7
  // bytes, the first slot is taken and the 7 bytes stay unused, because a slot is not split.
  ASSERT_TRUE(ring.receiver->TakeArrived(got.data(), size, kRingSlotBytes + 7, &offset, &error));
  EXPECT_EQ(offset, kRingSlotBytes);  // the second slot has no room yet
  ASSERT_TRUE(ring.receiver->TakeArrived(got.data(), size, size, &offset, &error));
  EXPECT_EQ(offset, kRingSlots * kRingSlotBytes);
  // Continues from the count already offered. An Offer that places nothing means the ring is full,
  // so the thread waits up to 20 ms for room and tries again; the Read below is what frees the
  // slots.
  std::thread writer([&] {
    std::string write_error;
    size_t more = 0;
    while (offered < size) {
      ASSERT_TRUE(ring.sender->Offer(bytes.data() + offered, size - offered, &more, &write_error));
      offered += more;
      if (more == 0) ring.sender->WaitForRoom(std::chrono::milliseconds(20));
    }
  });
  // Starts at the slot boundary TakeArrived reached, so the two calls together must fill got
  // without a gap or an overlap.
  ASSERT_TRUE(ring.receiver->Read(got.data() + offset, size - offset, kAlways, &error)) << error;
  writer.join();
  EXPECT_EQ(got, bytes);
}

TEST(SharedRing, CountersOutOfRangeFailTheTransfer) {
  {
    RingPair ring;
    // One more than the ring has slots: with nothing consumed yet, no honest sender can be that
    // far ahead. Read must fail rather than hand out slots that were not filled.
    ring.Counter(0)->store(kRingSlots + 1);  // produced, as a lying sender writes it
    std::vector<uint8_t> got(10);
    std::string error;
    EXPECT_FALSE(ring.receiver->Read(got.data(), got.size(), kAlways, &error));
    EXPECT_EQ(error, "ring produced counter out of range");
  }
  {
    RingPair ring;
    // Nothing has been produced, so a reader cannot have finished 7 slots. Taken at face value,
    // the difference 0 - 7 would wrap to 4294967289 in 32 bits.
    ring.Counter(1)->store(7);  // consumed, ahead of anything produced
    std::vector<uint8_t> bytes(10);
    std::string error;
    EXPECT_FALSE(ring.sender->Write(bytes.data(), bytes.size(), kAlways, &error));
    EXPECT_EQ(error, "ring consumed counter out of range");
  }
}

TEST(SharedRing, WaitsEndWhenTheConnectionGoes) {
  RingPair ring;
  std::atomic<bool> up{true};
  SharedRing::Watch watch = [&] { return up.load(); };
  std::string read_error;
  std::thread reader([&] {
    std::vector<uint8_t> got(10);
    EXPECT_FALSE(ring.receiver->Read(got.data(), got.size(), watch, &read_error));
  });
  // The reader may be waiting already or may not have started; nothing orders the two. Read has to
  // fail either way, as no byte is ever written.
  up = false;
  reader.join();
  EXPECT_EQ(read_error, "connection closed during a large transfer");
  // A writer with nobody reading: Abort ends its wait for room.
  std::string write_error;
  std::thread writer([&] {
    // One byte more than the ring holds, so without a reader the Write cannot complete. Its watch
    // keeps saying the connection is up, which leaves Abort as the only thing that can end it.
    std::vector<uint8_t> bytes = Pattern(kRingSlots * kRingSlotBytes + 1);
    EXPECT_FALSE(ring.sender->Write(bytes.data(), bytes.size(), kAlways, &write_error));
  });
  ring.sender->Abort();
  writer.join();
  EXPECT_EQ(write_error, "connection closed during a large transfer");
}

// A peer able to shrink the memfd after it was mapped could make a later access raise SIGBUS, so
// both the seals and the exact size are conditions for attaching. The message is compared too,
// which shows that each case fails for its own reason; F_SEAL_SHRINK alone, for instance, still
// counts as resizable.
TEST(SharedRing, AttachRefusesWhatIsNotASealedRing) {
  const size_t size = SharedRing::MappedBytes();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  unique_fd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  struct Case {
    const char* what;
    unique_fd fd;
    const char* error;
  } cases[] = {
      {"pipe", std::move(pipe_read), "ring descriptor is not a sealable memfd"},
      {"unsealed", Memfd(size, 0), "ring memfd is not sealed against resizing"},
      {"may grow", Memfd(size, F_SEAL_SHRINK), "ring memfd is not sealed against resizing"},
      {"too small", Memfd(4096, F_SEAL_SHRINK | F_SEAL_GROW), "ring memfd has the wrong size"},
      {"too large", Memfd(size + 4096, F_SEAL_SHRINK | F_SEAL_GROW),
       "ring memfd has the wrong size"},
  };
  // The reference is not const because Attach takes ownership: each descriptor is moved out of its
  // row.
  for (Case& c : cases) {
    std::string error;
    EXPECT_EQ(SharedRing::Attach(std::move(c.fd), &error), nullptr) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  std::string error;
  // The counterpart of the refusals: the exact size with both seals attaches, so the cases above
  // fail for what they change and not for how Memfd builds them.
  EXPECT_NE(SharedRing::Attach(Memfd(size, F_SEAL_SHRINK | F_SEAL_GROW), &error), nullptr) << error;
}

TEST(FdPassing, DescriptorArrivesWithItsBytes) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  unique_fd a(pair[0]), b(pair[1]);
  unique_fd memfd = Memfd(4096, 0);
  // sizeof counts the terminating zero, so 5 bytes travel with the descriptor and "more" starts at
  // offset 5.
  char first[] = "ring";
  ::iovec iov{first, sizeof(first)};
  ASSERT_EQ(SendWithDescriptor(a.get(), &iov, 1, memfd.get()), static_cast<ssize_t>(sizeof(first)));
  ASSERT_EQ(send(a.get(), "more", 4, 0), 4);
  char got[64] = {};
  std::vector<unique_fd> fds;
  ssize_t n = ReceiveWithDescriptors(b.get(), got, sizeof(got), 0, &fds);
  ASSERT_GT(n, 0);
  ASSERT_EQ(fds.size(), 1u);
  struct stat sent {
  }, received{};
  fstat(memfd.get(), &sent);
  fstat(fds[0].get(), &received);
  // The received descriptor has a number of its own, so the inode is what shows that both refer to
  // the same memfd.
  EXPECT_EQ(sent.st_ino, received.st_ino);
  // Close-on-exec belongs to a descriptor, not to the open file, and does not travel with it. The
  // receiving side has to ask for it.
  EXPECT_EQ(fcntl(fds[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // The bytes behind carry nothing.
  size_t total = static_cast<size_t>(n);
  // A stream keeps no message boundaries: the first receive may return anything from 1 to 9 bytes,
  // so the loop collects the rest before the contents are compared.
  while (total < sizeof(first) + 4) {
    n = ReceiveWithDescriptors(b.get(), got + total, sizeof(got) - total, 0, &fds);
    ASSERT_GT(n, 0);
    total += static_cast<size_t>(n);
  }
  EXPECT_EQ(fds.size(), 1u);
  EXPECT_EQ(std::memcmp(got + sizeof(first), "more", 4), 0);
}

TEST(FdPassing, TooManyDescriptorsIsAnError) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  unique_fd a(pair[0]), b(pair[1]);
  // Control data is padded to 8 bytes on 64-bit Linux, so a buffer sized for an odd number of
  // 4-byte descriptors has room for one extra. Two extra cannot hide in that padding.
  constexpr size_t kSent = kMaxReceivedDescriptors + 2;
  std::vector<unique_fd> sent;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kSent)] = {};
  char byte = 'x';
  ::iovec iov{&byte, 1};
  struct msghdr message {};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counted for the buffer.
  header->cmsg_len = CMSG_LEN(sizeof(int) * kSent);
  for (size_t i = 0; i < kSent; ++i) {
    // The vector keeps the memfds open until sendmsg has passed them on.
    sent.push_back(Memfd(4096, 0));
    int fd = sent.back().get();
    std::memcpy(CMSG_DATA(header) + i * sizeof(int), &fd, sizeof(int));
  }
  // The result counts data bytes, not descriptors. A stream socket needs at least one data byte to
  // carry control data.
  ASSERT_EQ(sendmsg(a.get(), &message, 0), 1);
  std::vector<unique_fd> fds;
  errno = 0;
  EXPECT_EQ(ReceiveWithDescriptors(b.get(), &byte, 1, 0, &fds), -1);
  EXPECT_EQ(errno, EMSGSIZE);
}

}  // namespace
}  // namespace vesk::binder
