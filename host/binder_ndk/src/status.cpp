// AStatus: an exception code with its service-specific error or transport
// status and an optional message.
#include <android/binder_status.h>

#include <cstring>
#include <new>
#include <string>

// `exception` says which other field counts: service_specific only with EX_SERVICE_SPECIFIC,
// status only with EX_TRANSACTION_FAILED. The getters give 0 or STATUS_OK in the other cases.
struct AStatus {
  binder_exception_t exception = EX_NONE;
  int32_t service_specific = 0;
  binder_status_t status = STATUS_OK;
  std::string message;
};

namespace {

AStatus* Make(binder_exception_t exception, int32_t service_specific, binder_status_t status,
              const char* message) {
  AStatus* result = new (std::nothrow) AStatus;
  if (result == nullptr) return nullptr;
  result->exception = exception;
  result->service_specific = service_specific;
  result->status = status;
  if (message != nullptr) result->message = message;
  return result;
}

const char* ExceptionName(binder_exception_t exception) {
  switch (exception) {
    case EX_NONE:
      return "EX_NONE";
    case EX_SECURITY:
      return "EX_SECURITY";
    case EX_BAD_PARCELABLE:
      return "EX_BAD_PARCELABLE";
    case EX_ILLEGAL_ARGUMENT:
      return "EX_ILLEGAL_ARGUMENT";
    case EX_NULL_POINTER:
      return "EX_NULL_POINTER";
    case EX_ILLEGAL_STATE:
      return "EX_ILLEGAL_STATE";
    case EX_NETWORK_MAIN_THREAD:
      return "EX_NETWORK_MAIN_THREAD";
    case EX_UNSUPPORTED_OPERATION:
      return "EX_UNSUPPORTED_OPERATION";
    case EX_SERVICE_SPECIFIC:
      return "EX_SERVICE_SPECIFIC";
    case EX_PARCELABLE:
      return "EX_PARCELABLE";
    case EX_TRANSACTION_FAILED:
      return "EX_TRANSACTION_FAILED";
    default:
      return "EX_UNKNOWN";
  }
}

// Every successful call makes and drops an ok status: one shared, never
// changed, never freed object serves them all.
AStatus* OkStatus() {
  // Allocated rather than a static object, so no destructor runs at exit while other threads may
  // still use it.
  static AStatus* ok = new AStatus;
  return ok;
}

}  // namespace

AStatus* AStatus_newOk() { return OkStatus(); }

AStatus* AStatus_fromExceptionCode(binder_exception_t exception) {
  return AStatus_fromExceptionCodeWithMessage(exception, nullptr);
}

AStatus* AStatus_fromExceptionCodeWithMessage(binder_exception_t exception, const char* message) {
  // AStatus_getStatus reads the stored status for this exception, so it needs a failure code;
  // STATUS_OK there would hide the failure.
  if (exception == EX_TRANSACTION_FAILED) {
    return Make(exception, 0, STATUS_FAILED_TRANSACTION, message);
  }
  // EX_NONE drops the message, and the result is a fresh object that AStatus_delete frees, unlike
  // the shared one from AStatus_newOk.
  return Make(exception, 0, STATUS_OK, exception == EX_NONE ? nullptr : message);
}

AStatus* AStatus_fromServiceSpecificError(int32_t service_specific) {
  return AStatus_fromServiceSpecificErrorWithMessage(service_specific, nullptr);
}

AStatus* AStatus_fromServiceSpecificErrorWithMessage(int32_t service_specific,
                                                     const char* message) {
  // A service_specific of 0 is still an error here, since AStatus_isOk looks only at the
  // exception.
  return Make(EX_SERVICE_SPECIFIC, service_specific, STATUS_OK, message);
}

AStatus* AStatus_fromStatus(binder_status_t status) {
  if (status == STATUS_OK) return AStatus_newOk();
  return Make(EX_TRANSACTION_FAILED, 0, status, nullptr);
}

bool AStatus_isOk(const AStatus* status) { return status->exception == EX_NONE; }

binder_exception_t AStatus_getExceptionCode(const AStatus* status) { return status->exception; }

int32_t AStatus_getServiceSpecificError(const AStatus* status) {
  return status->exception == EX_SERVICE_SPECIFIC ? status->service_specific : 0;
}

binder_status_t AStatus_getStatus(const AStatus* status) {
  return status->exception == EX_TRANSACTION_FAILED ? status->status : STATUS_OK;
}

// The text belongs to the status and ends with it; without a message it is an empty string, not
// null.
const char* AStatus_getMessage(const AStatus* status) { return status->message.c_str(); }

// For example service-specific error 7 with message "busy" reads: Status(-8, EX_SERVICE_SPECIFIC):
// 7: 'busy'. The message part is added even when empty.
const char* AStatus_getDescription(const AStatus* status) {
  std::string text =
      "Status(" + std::to_string(status->exception) + ", " + ExceptionName(status->exception) + ")";
  if (status->exception == EX_SERVICE_SPECIFIC) {
    text += ": " + std::to_string(status->service_specific);
  } else if (status->exception == EX_TRANSACTION_FAILED) {
    // strerror takes positive errno values, while statuses that stand for system errors are
    // negated ones, hence the sign change.
    text += ": " + std::string(std::strerror(-status->status));
  }
  text += ": '" + status->message + "'";
  // The caller owns the copy, including its closing zero byte, and returns it through
  // AStatus_deleteDescription, whose delete[] matches this new[].
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void AStatus_deleteDescription(const char* description) { delete[] description; }

void AStatus_delete(AStatus* status) {
  // Without this test the first call to drop an ok status would free the object that later ones
  // share.
  if (status != OkStatus()) delete status;
}
