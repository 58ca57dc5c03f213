/*
 * Checks the property API end to end: each test writes a property file through ScopedPropertyFile,
 * or points the variable elsewhere, and then reads through property_get or property_get_bool.
 * Because the file and variable are read anew on each call, a test can change the source between
 * two reads. The last test captures the log to check when the source is reported.
 */
#include <cutils/properties.h>
#include <cutils/property_file.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <stdlib.h>

namespace vesk::host {
namespace {

constexpr char kKey[] = "persist.vendor.camera.vesk_supported";

// One property value and the results expected under each of the two defaults.
struct BoolCase {
  const char* value;
  int expected_with_default_false;
  int expected_with_default_true;
};

class PropertyGetBool : public testing::TestWithParam<BoolCase> {};

// Reading with both defaults tells a recognised word from a fallback: "off" gives 0 both times,
// while "2" gives 0 and then 1, whatever default was passed.
TEST_P(PropertyGetBool, ParsesLikeLibcutils) {
  ScopedPropertyFile props({{kKey, GetParam().value}});
  EXPECT_EQ(GetParam().expected_with_default_false, property_get_bool(kKey, 0));
  EXPECT_EQ(GetParam().expected_with_default_true, property_get_bool(kKey, 1));
}

INSTANTIATE_TEST_SUITE_P(Values, PropertyGetBool,
                         testing::Values(BoolCase{"1", 1, 1}, BoolCase{"y", 1, 1},
                                         BoolCase{"yes", 1, 1}, BoolCase{"on", 1, 1},
                                         BoolCase{"true", 1, 1}, BoolCase{"0", 0, 0},
                                         BoolCase{"n", 0, 0}, BoolCase{"no", 0, 0},
                                         BoolCase{"off", 0, 0}, BoolCase{"false", 0, 0},
                                         // Junk and near misses fall back to the default.
                                         BoolCase{"TRUE", 0, 1}, BoolCase{"2", 0, 1},
                                         BoolCase{"", 0, 1}, BoolCase{"truex", 0, 1}),
                         [](const testing::TestParamInfo<BoolCase>& info) {
                           // googletest does not accept an empty test name, so the empty value
                           // needs a word of its own.
                           return *info.param.value != '\0' ? info.param.value : "Empty";
                         });

// The commented line is skipped, the padded one is trimmed and read as false, and the later "yes"
// replaces it, so the key gives 1. The line without '=' is passed over and does not disturb the
// others.
TEST(PropertyFile, CommentsBlanksAndLastValueWins) {
  ScopedPropertyFile props(
      ScopedPropertyFile::Text{"# persist.vendor.camera.vesk_supported=true\n"
                               "\n"
                               "  persist.vendor.camera.vesk_supported = false \n"
                               "other=1\n"
                               "persist.vendor.camera.vesk_supported=yes\n"
                               "not a property line\n"});
  EXPECT_EQ(1, property_get_bool(kKey, 0));
  EXPECT_EQ(1, property_get_bool("other", 0));
}

TEST(PropertyFile, CommentedOutKeyIsAbsent) {
  ScopedPropertyFile props(
      ScopedPropertyFile::Text{"#persist.vendor.camera.vesk_supported=true\n"});
  EXPECT_EQ(0, property_get_bool(kKey, 0));
}

TEST(PropertyFile, AbsentKeyGivesDefault) {
  ScopedPropertyFile props({{"something.else", "true"}});
  EXPECT_EQ(0, property_get_bool(kKey, 0));
  EXPECT_EQ(1, property_get_bool(kKey, 1));
}

TEST(PropertyFile, AbsentFileOrVariableGivesDefault) {
  {
    ScopedPropertyFile props({{kKey, "true"}});
    // The guard saved the earlier variable when it was built, so its destructor still restores
    // that and deletes its own file, although the variable now points elsewhere.
    setenv(kPropertyFileEnv, "/nonexistent/vesk.prop", 1);
    EXPECT_EQ(0, property_get_bool(kKey, 0));
  }
  unsetenv(kPropertyFileEnv);
  EXPECT_EQ(1, property_get_bool(kKey, 1));
}

// The returned length leaves out the terminating null: 4 for "vesk", 3 for "def".
TEST(PropertyGet, CopiesValueOrDefault) {
  ScopedPropertyFile props({{"ro.name", "vesk"}});
  char value[PROPERTY_VALUE_MAX];
  EXPECT_EQ(4, property_get("ro.name", value, "x"));
  EXPECT_STREQ("vesk", value);
  EXPECT_EQ(3, property_get("ro.absent", value, "def"));
  EXPECT_STREQ("def", value);
}

// A process that reads its two properties at start logs one line naming the
// file and its values; a missing file or an unset variable is said too.
TEST(PropertySource, SaidOnceForEachSource) {
  LogCapture logs;
  {
    // The temporary path is new, so this source line differs from whatever an earlier test in the
    // same process logged last.
    ScopedPropertyFile props({{kKey, "true"}, {"persist.other", "false"}});
    property_get_bool(kKey, 0);
    property_get_bool("persist.other", 1);
    EXPECT_EQ(
        logs.Count(ANDROID_LOG_INFO, "libcutils",
                   "properties from " + props.path() + ": " + kKey + "=true persist.other=false"),
        1u);
    setenv(kPropertyFileEnv, "/nonexistent/vesk.prop", 1);
    property_get_bool(kKey, 0);
    // The second read of the same missing file yields the same line, which is not logged again.
    property_get_bool(kKey, 0);
  }
  EXPECT_EQ(logs.Count(ANDROID_LOG_WARN, "libcutils",
                       "property file /nonexistent/vesk.prop ($VESK_PROPERTY_FILE) cannot be read: "
                       "No such file or directory; every property has its default"),
            1u);
  unsetenv(kPropertyFileEnv);
  property_get_bool(kKey, 0);
  EXPECT_TRUE(logs.Contains(ANDROID_LOG_INFO, "libcutils",
                            "no property file ($VESK_PROPERTY_FILE is not set): every property "
                            "has its default"));
  // Five reads from three sources leave three records.
  EXPECT_EQ(logs.Records().size(), 3u);
}

}  // namespace
}  // namespace vesk::host
