// The peer process of the transport tests.
//   serve <name> [nofile]  serves <name> (IVESKService) and <name>_ctl
//                    (ITestService), with at most `nofile` descriptors if given
//   register <name>  tries to register ITestService as <name>; prints ok/refused
//   client <name>    holds a callback in the ITestService <name>, then waits
//   forking-client <name>  as client, with its pool started, then forks a child
//                    that lives on (60 s at most) without binder; prints
//                    "ready <child pid>"
// Prints one line when ready, then serves until killed.
#include <android/binder_manager.h>
#include <android/binder_process.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_services.h"

using vesk::binder::test::TestCallback;
using vesk::binder::test::TestControl;
using vesk::binder::test::TestVeskService;

namespace {

void Ready(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  std::string mode = argv[1];
  std::string name = argv[2];
  if (argc == 4) {
    rlim_t nofile = std::strtoul(argv[3], nullptr, 10);
    struct rlimit limit {
      nofile, nofile
    };
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  }
  if (mode == "serve") {
    auto service = ndk::SharedRefBase::make<TestVeskService>();
    auto control = ndk::SharedRefBase::make<TestControl>();
    if (AServiceManager_addService(service->asBinder().get(), name.c_str()) != EX_NONE ||
        AServiceManager_addService(control->asBinder().get(), (name + "_ctl").c_str()) != EX_NONE) {
      return 1;
    }
    Ready("ready");
  } else if (mode == "register") {
    auto control = ndk::SharedRefBase::make<TestControl>();
    bool ok = AServiceManager_addService(control->asBinder().get(), name.c_str()) == EX_NONE;
    Ready(ok ? "ok" : "refused");
  } else if (mode == "client" || mode == "forking-client") {
    ndk::SpAIBinder binder(AServiceManager_waitForService(name.c_str()));
    auto service = aidl::vesk::test::ITestService::fromBinder(binder);
    static auto callback = ndk::SharedRefBase::make<TestCallback>();
    if (!service || !service->Hold(callback).isOk()) return 1;
    if (mode == "client") {
      Ready("ready");
    } else {
      ABinderProcess_startThreadPool();
      const pid_t child = fork();
      if (child < 0) return 1;
      if (child == 0) {
        alarm(60);  // ends it should the test that kills it fail first
        for (;;) pause();
      }
      Ready(("ready " + std::to_string(child)).c_str());
    }
  } else {
    return 2;
  }
  ABinderProcess_startThreadPool();
  ABinderProcess_joinThreadPool();
  return 0;
}
