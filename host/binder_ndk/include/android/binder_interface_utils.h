// The NDK's C++ class layer: shared objects, interfaces, native and proxy bases.
//
//   class Foo : public BnFoo { ... };                       // generated BnFoo
//   std::shared_ptr<Foo> foo = ndk::SharedRefBase::make<Foo>();
//   ndk::SpAIBinder binder = foo->asBinder();               // same binder while it lives
//   std::shared_ptr<IFoo> proxy = IFoo::fromBinder(binder); // local: foo itself
//
// A native object's binder holds a shared reference to the object, and the
// object holds its binder only weakly: the object lives while either a shared
// reference or a binder reference exists. All members are thread-safe.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <memory>
#include <mutex>
#include <utility>

namespace ndk {

// Base of objects under shared ownership that can hand out shared references
// to themselves. Create them with make() (or new, then ref() at once).
class SharedRefBase {
 public:
  SharedRefBase() = default;
  virtual ~SharedRefBase() = default;
  SharedRefBase(const SharedRefBase&) = delete;
  SharedRefBase& operator=(const SharedRefBase&) = delete;

  // The first call takes ownership; later calls share it. Null once the last
  // reference has gone (the object is being destroyed).
  std::shared_ptr<SharedRefBase> ref() {
    std::lock_guard<std::mutex> lock(this_mutex_);
    std::shared_ptr<SharedRefBase> thiz = this_.lock();
    if (!thiz && !owned_) {
      owned_ = true;
      thiz = std::shared_ptr<SharedRefBase>(this, [](SharedRefBase* p) { delete p; });
      this_ = thiz;
    }
    return thiz;
  }
  template <typename CAST>
  std::shared_ptr<CAST> ref() {
    return std::static_pointer_cast<CAST>(ref());
  }

  template <typename T, typename... Args>
  static std::shared_ptr<T> make(Args&&... args) {
    T* t = new T(std::forward<Args>(args)...);
    return t->template ref<T>();
  }

 private:
  std::mutex this_mutex_;
  std::weak_ptr<SharedRefBase> this_;  // guarded by this_mutex_
  bool owned_ = false;                 // guarded by this_mutex_
};

// Base of every interface, native or proxy.
class ICInterface : public SharedRefBase {
 public:
  ICInterface() = default;
  ~ICInterface() override = default;

  virtual SpAIBinder asBinder() = 0;
  virtual bool isRemote() = 0;
  virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) {
    return STATUS_OK;
  }
  virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/,
                                             const char** /*argv*/, uint32_t /*argc*/) {
    return STATUS_OK;
  }

  // The native object behind a local binder made by defineClass's class;
  // null for a proxy or null binder.
  static std::shared_ptr<ICInterface> asInterface(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    void* data = AIBinder_getUserData(binder);
    if (data == nullptr) return nullptr;
    return static_cast<ICInterfaceData*>(data)->interface;
  }

  // A class whose binders keep their ICInterface alive; its dump
  // transaction runs the interface's dump().
  static AIBinder_Class* defineClass(const char* interfaceDescriptor,
                                     AIBinder_Class_onTransact onTransact) {
    AIBinder_Class* clazz = AIBinder_Class_define(interfaceDescriptor, ICInterfaceData::OnCreate,
                                                  ICInterfaceData::OnDestroy, onTransact);
    AIBinder_Class_setOnDump(clazz, ICInterfaceData::OnDump);
    return clazz;
  }

 private:
  struct ICInterfaceData {
    std::shared_ptr<ICInterface> interface;

    static void* OnCreate(void* args) {
      return new ICInterfaceData{static_cast<ICInterface*>(args)->ref<ICInterface>()};
    }
    static void OnDestroy(void* user_data) { delete static_cast<ICInterfaceData*>(user_data); }
    static binder_status_t OnDump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
      std::shared_ptr<ICInterface> interface = asInterface(binder);
      if (interface == nullptr) return STATUS_OK;
      return interface->dump(fd, args, numArgs);
    }
  };
};

// Base of a native (served here) implementation of INTERFACE.
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
 public:
  BnCInterface() = default;
  ~BnCInterface() override = default;

  // Makes the binder through createBinder on first use and whenever the
  // earlier one has gone; otherwise returns the same binder.
  SpAIBinder asBinder() override {
    std::lock_guard<std::mutex> lock(binder_mutex_);
    SpAIBinder binder;
    if (weak_binder_.get() != nullptr) binder = weak_binder_.promote();
    if (binder.get() == nullptr) {
      binder = createBinder();
      weak_binder_ = ScopedAIBinder_Weak(AIBinder_Weak_new(binder.get()));
    }
    return binder;
  }
  bool isRemote() override { return false; }

 protected:
  virtual SpAIBinder createBinder() = 0;

 private:
  std::mutex binder_mutex_;
  ScopedAIBinder_Weak weak_binder_;  // guarded by binder_mutex_
};

// Base of a proxy for INTERFACE over a binder.
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
 public:
  explicit BpCInterface(const SpAIBinder& binder) : binder_(binder) {}
  ~BpCInterface() override = default;

  SpAIBinder asBinder() override { return binder_; }
  bool isRemote() override { return AIBinder_isRemote(binder_.get()); }
  // Asks the object behind the binder for its dump (AIBinder_dump).
  binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
    return AIBinder_dump(binder_.get(), fd, args, numArgs);
  }

 private:
  const SpAIBinder binder_;
};

}  // namespace ndk
