/*
 * Finds the control service by asking the service manager repeatedly until a deadline. One table
 * maps read names to ISimControl constants in both directions, so a new read needs only one new
 * row. Two small helpers copy texts to and from the interface's byte arrays.
 */
#include <android/binder_manager.h>
#include <sim_control/client.h>

#include <thread>

namespace vesk::sim_control {
namespace {

using aidl::vesk::sim::ISimControl;

constexpr std::chrono::milliseconds kLookupInterval{20};

struct NamedRead {
  const char* name;
  int read;
};

constexpr NamedRead kReads[] = {
    {"als", ISimControl::READ_ALS},
    {"flicker", ISimControl::READ_FLICKER},
    {"flicker_raw", ISimControl::READ_FLICKER_RAW},
    {"range", ISimControl::READ_RANGE},
};

}  // namespace

std::shared_ptr<ISimControl> Connect(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    ndk::SpAIBinder binder(AServiceManager_checkService(kServiceName));
    if (binder.get() != nullptr) return ISimControl::fromBinder(binder);
    // The deadline is tested after a lookup, so a wait of 0 still looks once. The last sleep may
    // overrun the deadline by up to one interval, and another lookup follows it.
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(kLookupInterval);
  }
}

int ReadByName(const std::string& name) {
  for (const NamedRead& read : kReads) {
    if (name == read.name) return read.read;
  }
  return -1;
}

const char* ReadName(int read) {
  for (const NamedRead& named : kReads) {
    if (read == named.read) return named.name;
  }
  return "";
}

}  // namespace vesk::sim_control

namespace vesk::sim_control {

std::vector<int8_t> Bytes(const std::string& text) {
  return std::vector<int8_t>(text.begin(), text.end());
}

std::string Text(const std::vector<int8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace vesk::sim_control
