// AStatus and ScopedAStatus, and the status header that carries one in a reply.
#include <android/binder_auto_utils.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Each row gives the four values that one way of building a status must yield. The exception and
// the transport status depend on each other: a transport error such as STATUS_DEAD_OBJECT reports
// EX_TRANSACTION_FAILED, and that exception given without a transport status reports
// STATUS_FAILED_TRANSACTION. Other exceptions leave the transport status at STATUS_OK.
TEST(Status, ConstructorsGiveTheDocumentedFields) {
  struct Case {
    const char* name;
    ndk::ScopedAStatus status;
    bool ok;
    binder_exception_t exception;
    int32_t service_specific;
    binder_status_t transport;
  };
  Case cases[] = {
      {"default", ndk::ScopedAStatus(), true, EX_NONE, 0, STATUS_OK},
      {"ok", ndk::ScopedAStatus::ok(), true, EX_NONE, 0, STATUS_OK},
      {"fromStatus OK", ndk::ScopedAStatus::fromStatus(STATUS_OK), true, EX_NONE, 0, STATUS_OK},
      {"fromStatus dead", ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT), false,
       EX_TRANSACTION_FAILED, 0, STATUS_DEAD_OBJECT},
      {"exception", ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE), false,
       EX_ILLEGAL_STATE, 0, STATUS_OK},
      {"exception transaction failed", ndk::ScopedAStatus::fromExceptionCode(EX_TRANSACTION_FAILED),
       false, EX_TRANSACTION_FAILED, 0, STATUS_FAILED_TRANSACTION},
      {"service specific", ndk::ScopedAStatus::fromServiceSpecificError(-22), false,
       EX_SERVICE_SPECIFIC, -22, STATUS_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.isOk(), c.ok);
    EXPECT_EQ(c.status.getExceptionCode(), c.exception);
    EXPECT_EQ(c.status.getServiceSpecificError(), c.service_specific);
    EXPECT_EQ(c.status.getStatus(), c.transport);
  }
  // AStatus_newOk returns a status the caller owns; the temporary wrapper deletes it once the
  // check is done.
  EXPECT_TRUE(AStatus_isOk(ndk::ScopedAStatus(AStatus_newOk()).get()));
}

// Only fragments of the description are checked, so its wording and order may change as long as
// the exception name, the code and the message stay in it.
TEST(Status, DescriptionNamesExceptionAndMessage) {
  auto status = ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-61, "no data");
  EXPECT_STREQ(status.getMessage(), "no data");
  std::string description = status.getDescription();
  EXPECT_NE(description.find("EX_SERVICE_SPECIFIC"), std::string::npos) << description;
  EXPECT_NE(description.find("-61"), std::string::npos) << description;
  EXPECT_NE(description.find("no data"), std::string::npos) << description;
}

TEST(StatusHeader, RoundTripsExceptionsAndMessages) {
  ndk::ScopedAStatus statuses[] = {
      ndk::ScopedAStatus::ok(),
      ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "bad arg"),
      ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-38, "nosys"),
      ndk::ScopedAStatus::fromServiceSpecificError(7),
  };
  // Writer and reader are checked as a pair: the fields must survive, whatever the bytes between
  // them look like.
  for (const ndk::ScopedAStatus& status : statuses) {
    SCOPED_TRACE(status.getDescription());
    ndk::ScopedAParcel parcel(AParcel_create());
    ASSERT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), STATUS_OK);
    // A value placed right behind the header. Reading 99 back at the end shows that the reader
    // consumed exactly what the writer produced, with and without a message; one field too many or
    // too few would shift it.
    ASSERT_EQ(AParcel_writeInt32(parcel.get(), 99), STATUS_OK);
    // Reading continues from the position that writing moved, so it has to go back to the start
    // first.
    ASSERT_EQ(AParcel_setDataPosition(parcel.get(), 0), STATUS_OK);
    ndk::ScopedAStatus read;
    ASSERT_EQ(AParcel_readStatusHeader(parcel.get(), read.getR()), STATUS_OK);
    EXPECT_EQ(read.getExceptionCode(), status.getExceptionCode());
    EXPECT_EQ(read.getServiceSpecificError(), status.getServiceSpecificError());
    // Compares contents, so for the rows built without a message both sides must agree on how a
    // missing one reads.
    EXPECT_STREQ(read.getMessage(), status.getMessage());
    int32_t trailer = 0;
    ASSERT_EQ(AParcel_readInt32(parcel.get(), &trailer), STATUS_OK);
    EXPECT_EQ(trailer, 99);
  }
}

// A transport error has no form inside a reply. The writer hands it back as its own result and
// leaves the parcel at size 0, so a caller must check that result before adding anything behind
// the header.
TEST(StatusHeader, TransportStatusIsReturnedNotWritten) {
  ndk::ScopedAParcel parcel(AParcel_create());
  auto status = ndk::ScopedAStatus::fromStatus(STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_writeStatusHeader(parcel.get(), status.get()), STATUS_UNEXPECTED_NULL);
  EXPECT_EQ(AParcel_getDataSize(parcel.get()), 0);
}

}  // namespace
