// The dump transaction: AIBinder_Class_setOnDump, AIBinder_dump, and the
// owner's side, ServeDump.
//
// Request: int32 count, then that many strings. Reply: int32 onDump's status,
// bool cut (the output reached the cap), byte array of the output.
// The owner never touches a descriptor of the caller: it writes into a memfd
// that cannot grow past kMaxDumpBytes, so a dump costs the owner at most that
// much memory, and its pool thread never waits on the peer.
#include <android-base/file.h>
#include <android-base/unique_fd.h>
#include <android/binder_parcel_utils.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ibinder.h"
#include "parcel.h"

namespace vesk::binder {
namespace {

constexpr size_t kMaxDumpBytes = size_t{1} << 20;
constexpr uint32_t kMaxDumpArgs = 32;
constexpr int32_t kMaxDumpArgBytes = 4096;

// Bounds the length before allocating, so a peer's announced size costs at most 4097 chars per
// argument. The string gets one char more than `length`, which ReadArgs pops: a length of 5 makes
// 6 chars here and leaves 5 there.
bool StringAllocator(void* data, int32_t length, char** buffer) {
  if (length < 0 || length > kMaxDumpArgBytes) return false;
  auto* text = static_cast<std::string*>(data);
  text->resize(static_cast<size_t>(length) + 1);
  *buffer = text->data();
  return true;
}

binder_status_t ReadArgs(const AParcel* in, std::vector<std::string>* args) {
  int32_t count = 0;
  if (AParcel_readInt32(in, &count) != STATUS_OK) return STATUS_BAD_VALUE;
  if (count < 0 || static_cast<uint32_t>(count) > kMaxDumpArgs) return STATUS_BAD_VALUE;
  args->resize(static_cast<size_t>(count));
  for (std::string& arg : *args) {
    if (AParcel_readString(in, &arg, StringAllocator) != STATUS_OK) return STATUS_BAD_VALUE;
    arg.pop_back();
  }
  return STATUS_OK;
}

// A memfd whose size is fixed at kMaxDumpBytes: writes past it fail.
android::base::unique_fd MakeCappedFile() {
  // Sealing must be allowed at creation, or F_ADD_SEALS below is refused.
  android::base::unique_fd fd(memfd_create("binder-dump", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.ok()) return fd;
  // The size comes first, since F_SEAL_GROW would refuse the ftruncate up from 0. F_SEAL_SHRINK
  // keeps onDump from cutting the file short, and F_SEAL_SEAL stops it adding seals, such as one
  // against writing.
  if (ftruncate(fd.get(), static_cast<off_t>(kMaxDumpBytes)) != 0 ||
      fcntl(fd.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    fd.reset();
  }
  return fd;
}

// Reads by explicit offset, because the descriptor's own position stands wherever onDump left it.
// A short read continues at `done`; end of file before `size` bytes is a failure.
bool ReadAll(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// The result points into the strings of `args`, which must outlive it unchanged.
std::vector<const char*> Pointers(const std::vector<std::string>& args) {
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  return pointers;
}

binder_status_t DumpRemote(AIBinder* binder, int fd, const char** args, uint32_t count) {
  // The limits ReadArgs enforces, applied before anything is sent: a 33rd argument, or one of 4097
  // bytes, fails here without a transaction.
  if (count > kMaxDumpArgs) return STATUS_BAD_VALUE;
  AParcel request;
  binder_status_t status = AParcel_writeInt32(&request, static_cast<int32_t>(count));
  for (uint32_t i = 0; i < count && status == STATUS_OK; ++i) {
    if (args[i] == nullptr) return STATUS_UNEXPECTED_NULL;
    const size_t length = std::char_traits<char>::length(args[i]);
    if (length > static_cast<size_t>(kMaxDumpArgBytes)) return STATUS_BAD_VALUE;
    status = AParcel_writeString(&request, args[i], static_cast<int32_t>(length));
  }
  if (status != STATUS_OK) return status;
  request.SetPosition(0);
  AParcel reply;
  status = binder->Transact(kDumpTransaction, &request, &reply, 0);
  if (status != STATUS_OK) return status;
  reply.SetPosition(0);
  int32_t dump_status = STATUS_OK;
  bool cut = false;
  std::vector<int8_t> output;
  // The fields come in the order ServeDump writes them; the cap is checked again because the reply
  // is the peer's data.
  if (AParcel_readInt32(&reply, &dump_status) != STATUS_OK ||
      AParcel_readBool(&reply, &cut) != STATUS_OK ||
      ndk::AParcel_readVector(&reply, &output) != STATUS_OK || output.size() > kMaxDumpBytes) {
    return STATUS_BAD_VALUE;
  }
  if (!android::base::WriteFully(fd, output.data(), output.size())) return -errno;
  if (cut) {
    const std::string note = "\n[dump cut at " + std::to_string(kMaxDumpBytes) + " bytes]\n";
    if (!android::base::WriteFully(fd, note.data(), note.size())) return -errno;
  }
  // onDump's own status comes last, so its output reaches `fd` even when the dump reported an
  // error.
  return dump_status;
}

}  // namespace

binder_status_t ServeDump(AIBinder* binder, const AParcel* in, AParcel* out) {
  std::vector<std::string> args;
  binder_status_t status = ReadArgs(in, &args);
  if (status != STATUS_OK) return status;
  // Loaded once, so that the null test and the call use the same function even if
  // AIBinder_Class_setOnDump stores another meanwhile. With none set, the reply is STATUS_OK and
  // no output.
  const AIBinder_onDump on_dump = binder->GetClass()->on_dump.load();
  android::base::unique_fd file;
  int32_t dump_status = STATUS_OK;
  size_t size = 0;
  if (on_dump != nullptr) {
    file = MakeCappedFile();
    if (!file.ok()) return STATUS_NO_MEMORY;
    std::vector<const char*> pointers = Pointers(args);
    dump_status = on_dump(binder, file.get(), pointers.data(), static_cast<uint32_t>(args.size()));
    // The position tells how much was written, as the file's size is 1048576 from the start: after
    // 300 bytes it is 300. onDump may also seek beyond the end, hence the min.
    const off_t end = lseek(file.get(), 0, SEEK_CUR);
    size = end < 0 ? 0 : std::min(static_cast<size_t>(end), kMaxDumpBytes);
  }
  std::vector<int8_t> output(size);
  if (size > 0 && !ReadAll(file.get(), reinterpret_cast<uint8_t*>(output.data()), size)) {
    return STATUS_FAILED_TRANSACTION;
  }
  status = AParcel_writeInt32(out, dump_status);
  // A full file counts as cut, since a dump of exactly 1048576 bytes looks the same as one whose
  // further writes failed.
  if (status == STATUS_OK) status = AParcel_writeBool(out, size == kMaxDumpBytes);
  if (status == STATUS_OK) status = ndk::AParcel_writeVector(out, output);
  return status;
}

}  // namespace vesk::binder

void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump on_dump) {
  if (clazz != nullptr) clazz->on_dump.store(on_dump);
}

binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
  if (binder == nullptr) return STATUS_UNEXPECTED_NULL;
  if (numArgs > 0 && args == nullptr) return STATUS_UNEXPECTED_NULL;
  // A remote dump goes through DumpRemote with its limits on arguments and output; a local one
  // hands the caller's own `fd` to onDump, so neither limit applies.
  if (binder->IsRemote()) return vesk::binder::DumpRemote(binder, fd, args, numArgs);
  const AIBinder_Class* clazz = binder->GetClass();
  const AIBinder_onDump on_dump = clazz == nullptr ? nullptr : clazz->on_dump.load();
  if (on_dump == nullptr) return STATUS_OK;
  return on_dump(binder, fd, args, numArgs);
}
