// Raw-socket peers sending malformed frames to a service of this process:
// each costs its own connection (closed, one log line), nothing else.
#include <android/binder_manager.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ibinder.h"
#include "parcel.h"
#include "peers.h"
#include "test_services.h"
#include "wire_format.h"

namespace {

using namespace vesk::binder;
using namespace vesk::binder::test;

// Registers one service for the whole process and gives each test its name, so every test can open
// its own raw connections to it.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "raw" + std::to_string(getpid());
    // The static initializer runs in the first test only, so the service is registered once. Later
    // fixtures rebuild the same name_, since the pid has not changed. The shared_ptr is on the
    // heap and never deleted, which keeps the service alive through every test.
    static auto* control = [this] {
      auto* c =
          new std::shared_ptr<test::TestControl>(ndk::SharedRefBase::make<test::TestControl>());
      EXPECT_EQ(AServiceManager_addService((*c)->asBinder().get(), name_.c_str()), EX_NONE);
      return c;
    }();
    (void)control;
  }
  std::string name_;
};

// Proves the service still answers by pinging it over a fresh connection. A failed ASSERT leaves
// only this function; the calling test goes on.
void ExpectPingAnswered(const std::string& name) {
  RawPeer peer(name);
  ASSERT_TRUE(peer.connected());
  // The call id is nonzero because 0 marks a one-way call; the reply must carry the same 7.
  ASSERT_TRUE(peer.Send(Frame(Header(kTransaction, kRootObjectId, 7, kPingTransaction))));
  std::vector<uint8_t> bytes = peer.Receive(sizeof(FrameHeader));
  ASSERT_EQ(bytes.size(), sizeof(FrameHeader));
  FrameHeader reply;
  std::memcpy(&reply, bytes.data(), sizeof(reply));
  EXPECT_EQ(reply.type, kReply);
  EXPECT_EQ(reply.call_id, 7u);
  EXPECT_EQ(static_cast<int32_t>(reply.code), STATUS_OK);
}

TEST_F(BadInput, MalformedFramesCloseOnlyTheirConnectionWithOneLogLine) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool end_writes;
  };
  FrameHeader bad_magic = Header(kTransaction, kRootObjectId, 1, FIRST_CALL_TRANSACTION);
  bad_magic.magic = 0xdeadbeef;
  // Cut to 24 of the header's 48 bytes.
  std::vector<uint8_t> header_half = Frame(Header(kTransaction, kRootObjectId, 1, 1));
  header_half.resize(sizeof(FrameHeader) / 2);
  // The header announces 100 data bytes but only 10 follow.
  std::vector<uint8_t> body_short = Frame(Header(kTransaction, kRootObjectId, 1, 1, 100));
  body_short.resize(sizeof(FrameHeader) + 10);
  // Each frame breaks one rule. For example, the object outside the parcel has offset 64 in 8
  // bytes of data, and the one-way call has id 5 where 0 is required.
  const std::vector<Case> cases = {
      {"bad magic", Frame(bad_magic), false},
      {"unknown frame type", Frame(Header(9, kRootObjectId, 1, 1)), false},
      {"absurd length", Frame(Header(kTransaction, kRootObjectId, 1, 1, 0xffffffffu)), false},
      // Refused on its header alone: nothing of it is waited for or held.
      {"data one past the cap", Frame(Header(kTransaction, kRootObjectId, 1, 1, kMaxFrameData + 1)),
       false},
      {"absurd object count", Frame(Header(kTransaction, kRootObjectId, 1, 1, 0, 1u << 30)), false},
      {"truncated header", header_half, true},
      {"truncated body", body_short, true},
      {"unknown target object", Frame(Header(kTransaction, 999, 1, FIRST_CALL_TRANSACTION)), false},
      {"reply to nothing", Frame(Header(kReply, 0, 77, 0)), false},
      {"object outside the parcel",
       Frame(Header(kTransaction, kRootObjectId, 1, 1, 8, 1), {{64, kSenderObject, 5}},
             FlatBinderData()),
       false},
      {"unknown object sent back",
       Frame(Header(kTransaction, kRootObjectId, 1, 1, 8, 1), {{0, kReceiverObject, 12345}},
             FlatBinderData()),
       false},
      {"release of an object never sent", Frame(Header(kRelease, 999, 0, 1)), false},
      {"one-way with a call id",
       Frame(Header(kTransaction, kRootObjectId, 5, 1, 0, 0, FLAG_ONEWAY)), false},
  };
  vesk::host::LogCapture logs;
  size_t expected_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(name_);
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.Send(c.bytes));
    // A truncated frame is only known to be malformed once the stream ends; until then the rest
    // could still arrive.
    if (c.end_writes) peer.EndWrites();
    EXPECT_TRUE(peer.ClosedByPeer());
    ++expected_lines;
    // The count runs over all cases so far, so the third case needs exactly 3 error lines; a case
    // that logs twice overshoots and fails.
    EXPECT_TRUE(logs.WaitUntil([&](const std::vector<vesk::host::LogRecord>& records) {
      size_t lines = 0;
      for (const auto& r : records)
        lines += r.tag == "binder_ndk" && r.priority == ANDROID_LOG_ERROR;
      return lines == expected_lines;
    }));
  }
  ExpectPingAnswered(name_);
  // Checked again after the ping, which must have added no line of its own.
  EXPECT_EQ(logs.RecordsWithTag("binder_ndk").size(), cases.size());
}

// This peer leaves without sending a byte, so no frame is cut short, unlike in the truncated cases
// above, and nothing may be logged.
TEST_F(BadInput, PeerClosingMidCallIsNotAnError) {
  vesk::host::LogCapture logs;
  {
    RawPeer peer(name_);
    ASSERT_TRUE(peer.connected());
  }
  ExpectPingAnswered(name_);
  EXPECT_TRUE(logs.RecordsWithTag("binder_ndk").empty());
}

}  // namespace
