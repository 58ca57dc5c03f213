// Injected readings and faulty reads of the simulated libraries.
#include <gtest/gtest.h>
#include <sim_sensors/control.h>

#include <cerrno>

namespace vesk::host::sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each test starts from a fresh Reset with the ALS and range objects at hand. The flicker object
// is made only by the test that reads it, yet TearDown destroys all three, so Destroy has to
// tolerate a missing object.
class InjectionTest : public testing::Test {
 protected:
  void SetUp() override {
    Reset();
    SetAllReadLatencies(milliseconds(0));
    als_ = AmbientLightSensor::Create();
    range_ = hux::RangeSensor::Create();
  }
  void TearDown() override {
    AmbientLightSensor::Destroy();
    FlickerSensor::Destroy();
    hux::RangeSensor::Destroy();
    Reset();
  }
  static Reading Parsed(const std::string& line) {
    Reading reading;
    std::string error;
    EXPECT_TRUE(ParseReading(line, &reading, &error)) << line << ": " << error;
    return reading;
  }
  // Expects the read to return 0, so a test of kError calls ReadSingleShot itself.
  ALSResult ReadAls() {
    ALSResult out{};
    EXPECT_EQ(0, als_->ReadSingleShot(&out, true, 30));
    return out;
  }
  // The same clock as the due times given to Inject, so a stamp can be bracketed between two
  // calls.
  static int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }

  AmbientLightSensor* als_ = nullptr;
  hux::RangeSensor* range_ = nullptr;
};

constexpr char kAlsLine[] =
    R"({"mode":"als","tag":9,"scale_a":100,"scale_b":16,"values":[10,20,30,40,50]})";

TEST_F(InjectionTest, AReadingDueNowIsTakenOnceStampedWhenTaken) {
  Inject(Parsed(kAlsLine), Clock::now());
  // Taken between Inject and the read, so a stamp made at injection instead of at the read would
  // fall before it.
  const int64_t before = NowNs();
  const ALSResult injected = ReadAls();
  EXPECT_EQ(9, injected.tag);
  EXPECT_TRUE(injected.valid);
  EXPECT_EQ(20.0f, injected.channel[1]);
  EXPECT_EQ(40.0f, injected.channel[4]);  // the event's order: channel 4 before 3
  EXPECT_GE(injected.timestamp, before);
  EXPECT_LE(injected.timestamp, NowNs());
  EXPECT_NE(9, ReadAls().tag);  // then the scene again
}

TEST_F(InjectionTest, AReadingDueLaterWaitsForTheFirstReadAtItsTime) {
  // The first read has to finish within these 200 ms, or the reading would already be due.
  const Clock::time_point due = Clock::now() + milliseconds(200);
  Inject(Parsed(kAlsLine), due);
  Inject(Parsed(R"({"mode":"als","tag":10,"values":[1,2,3,4,5]})"), due);
  EXPECT_NE(9, ReadAls().tag);  // not yet: the scene, and the reading stays queued
  while (Clock::now() < due) {
  }
  EXPECT_EQ(9, ReadAls().tag);
  EXPECT_EQ(10, ReadAls().tag);  // in the order injected
}

TEST_F(InjectionTest, RangeReadingsAreStampedInMilliseconds) {
  // values[8] is the zone count of 1 and the zone's own values start at values[10], so 777 at
  // values[13] lands in its dword_1. The recorded timestamp of 5 is replaced when the reading is
  // taken.
  Inject(Parsed(R"({"mode":"range","values":[5,1,0,0,0,0,0,0,1,0,)"
                R"(0,0,0,777,0,0,0,0,0,0,0]})"),
         Clock::now());
  hux::MultiRangingData got{};
  EXPECT_EQ(0, range_->Process(3, &got));
  EXPECT_EQ(777u, got.zones[0].dword_1);
  EXPECT_NEAR(static_cast<double>(static_cast<uint32_t>(NowNs() / 1000000)),
              static_cast<double>(got.timestamp), 1000.0);
}

TEST_F(InjectionTest, ReadingsParseOrSayWhatIsWrong) {
  Reading invalid = Parsed(R"({"mode":"flicker","valid":false})");
  EXPECT_EQ(Sensor::kFlicker, invalid.mode);
  EXPECT_FALSE(invalid.flicker.valid);
  EXPECT_FALSE(Parsed(R"({"mode":"als","valid":false,"values":[1,2,3,4,5]})").als.valid);
  // Each expected text is only a part of the message. The last case has 10 values with a zone
  // count of 5 at values[8], so the limit on zones is reported rather than the wrong length.
  const std::pair<const char*, const char*> wrong[] = {
      {"lux", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"mode":"torch"})", "\"mode\" must be"},
      {R"({"mode":"als","valid":"no"})", "\"valid\" must be true or false"},
      {R"({"mode":"als","values":[1,2]})", "holds 2 numbers, not 5"},
      {R"({"mode":"range","values":[1,0,0,0,0,0,0,0,5,0]})", "at most 4 zones"},
  };
  for (const auto& [line, expected] : wrong) {
    Reading reading;
    std::string error;
    EXPECT_FALSE(ParseReading(line, &reading, &error)) << line;
    EXPECT_NE(std::string::npos, error.find(expected)) << line << ": " << error;
  }
}

TEST_F(InjectionTest, AFailedReadLeavesTheRecordAndCountsOff) {
  SetReadFault(Read::kAls, ReadFault::kError, 2);
  ALSResult record{};
  // These marks show whether a failed read wrote anything to the caller's record.
  record.tag = 42;
  record.valid = true;
  EXPECT_EQ(-EIO, als_->ReadSingleShot(&record, true, 30));
  EXPECT_EQ(-EIO, als_->ReadSingleShot(&record, true, 30));
  EXPECT_EQ(42, record.tag);
  EXPECT_TRUE(record.valid);
  // Two reads have used up the two faults, so the third one succeeds and overwrites the 42.
  EXPECT_EQ(0, als_->ReadSingleShot(&record, true, 30));
  EXPECT_NE(42, record.tag);
}

TEST_F(InjectionTest, InvalidReadsLeaveInjectedReadingsForLater) {
  Inject(Parsed(kAlsLine), Clock::now());
  SetReadFault(Read::kAls, ReadFault::kInvalid, kEveryRead);
  // An invalid read still returns 0, unlike kError, and must not pop the queued reading with tag
  // 9.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ReadAls().valid);
  SetReadFault(Read::kAls, ReadFault::kNone, 0);
  EXPECT_EQ(9, ReadAls().tag);

  SetReadFault(Read::kFlickerRaw, ReadFault::kInvalid, 1);
  std::vector<int> buffer(16);
  SpectralSensorDevice::FlickerDataDescr descr{};
  EXPECT_EQ(0, FlickerSensor::Create()->ReadFLKData(0, buffer.data(), buffer.size(), descr));
  // Raw samples show the fault as a successful read of no samples, with the zeroed buffer left
  // alone.
  EXPECT_EQ(0u, descr.sample_count);
  EXPECT_EQ(0, buffer[3]);
}

TEST_F(InjectionTest, ResetDropsInjectedReadingsAndFaults) {
  Inject(Parsed(kAlsLine), Clock::now());
  SetReadFault(Read::kRange, ReadFault::kError, kEveryRead);
  Reset();
  SetAllReadLatencies(milliseconds(0));
  // The objects from SetUp are used again here, so Reset must not destroy them.
  EXPECT_NE(9, ReadAls().tag);
  hux::MultiRangingData got{};
  EXPECT_EQ(0, range_->Process(3, &got));
}

TEST_F(InjectionTest, CallsAreNumberedSinceReset) {
  ReadAls();
  ReadAls();
  const std::vector<Call> calls = Calls();
  // At least 2, because the Create calls in SetUp are recorded too.
  ASSERT_GE(calls.size(), 2u);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(i, calls[i].seq);
}

}  // namespace
}  // namespace vesk::host::sim
