/*
 * Exercises the static reader TrySlurpInfo on real files and the ordering of Info on values built
 * in memory; no listener or thread of its own is started. Most reader tests write a small list to
 * a temporary path, start a log capture, read the path back and compare both the returned entries
 * and the ERROR lines. Reads that could block or run long go through a helper with a time limit,
 * so a regression shows as a failure. The ordering is tested directly because the returned set
 * relies on it for its sequence and for dropping duplicates.
 */
#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "apex_update_listener.h"
#include "info_list_fixture.h"

namespace android::apex {
namespace {

using Info = ApexUpdateListener::Info;
using apex_test::TempDir;
using apex_test::WriteFile;

// Must equal the LOG_TAG of the reader's source. With another tag the refusal tests would find no
// line, and the checks for no errors would pass whatever was logged.
constexpr char kTag[] = "apex_update_listener";
// The XML literals below and kNoEntry spell this name out again, so a change here has to be made
// there too.
constexpr char kPackage[] = "com.example.camera";
constexpr char kNoEntry[] = "XML did not contain any apex-info about com.example.camera";

// Fields not given keep Info's defaults, which is also what the reader leaves for absent
// attributes. So MakeInfo(3, true) equals the entry read from versionCode="3" isActive="true" with
// no paths and no version name.
Info MakeInfo(int64_t code, bool active = false, const std::string& name = "") {
  Info info;
  info.module_name = kPackage;
  info.version_code = code;
  info.version_name = name;
  info.is_active = active;
  return info;
}

// The children go in verbatim, unescaped, so a case can pass malformed or odd markup through
// unchanged.
std::string List(const std::string& children) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<apex-info-list>\n" + children +
         "</apex-info-list>\n";
}

// Returns the texts in order, so comparing with a one-element vector checks the wording and also
// that nothing else was logged. A record of another priority fails the test here but is still
// returned.
std::vector<std::string> TaggedTexts(const vesk::host::LogCapture& logs) {
  std::vector<std::string> texts;
  for (const auto& record : logs.RecordsWithTag(kTag)) {
    EXPECT_EQ(record.priority, ANDROID_LOG_ERROR) << record.text;
    texts.push_back(record.text);
  }
  return texts;
}

// Exactly one of expected and error is set in each case. When expected has no value, error must
// not be null, since the test builds a std::string from it.
struct ReadCase {
  const char* name;
  std::optional<std::string> content;         // no value: the file does not exist
  std::optional<std::vector<Info>> expected;  // in iteration order
  const char* error;                          // the one ERROR line when nothing is expected
};

TEST(TrySlurpInfo, ReadsThePackageEntriesOrRefuses) {
  // Each field differs from its default, so an attribute the reader dropped or mixed up would
  // show. The version name holds a plain ampersand because the parser resolves the &amp; in the
  // file.
  Info full;
  full.module_name = kPackage;
  full.module_path = "/data/apex/active/cam@7.apex";
  full.preinstalled_module_path = "/vendor/apex/cam.apex";
  full.version_code = 7;
  full.version_name = "7 & up";
  full.is_factory = true;
  full.is_active = true;

  // The numbers in the error texts are tinyxml2's XMLError values: 3 is file not found, 6 a
  // failure parsing an element, 13 an empty document. They would have to follow if the library
  // renumbered its enum.
  const std::vector<ReadCase> cases = {
      {"missing file", std::nullopt, std::nullopt, "XML parsing failed: 3"},
      {"not well-formed", "<apex-info-list><apex-info moduleName=\"com.example.camera\"",
       std::nullopt, "XML parsing failed: 6"},
      {"empty file", "", std::nullopt, "XML parsing failed: 13"},
      {"another root", "<apex-infos><apex-info moduleName=\"com.example.camera\"/></apex-infos>",
       std::nullopt, "XML did not contain apex-info-list"},
      {"empty list", List(""), std::nullopt, kNoEntry},
      {"other packages, case and trailing-space mismatches",
       List("<apex-info moduleName=\"com.example.other\"/>"
            "<apex-info moduleName=\"com.example.Camera\"/>"
            "<apex-info moduleName=\"com.example.camera \"/>"),
       std::nullopt, kNoEntry},
      {"entry nested one level deeper",
       List("<group><apex-info moduleName=\"com.example.camera\"/></group>"), std::nullopt,
       kNoEntry},
      {"only moduleName", List("<apex-info moduleName=\"com.example.camera\"/>"),
       std::vector<Info>{MakeInfo(0)}, nullptr},
      {"every attribute, entities resolved, others ignored",
       List("<apex-info moduleName=\"com.example.camera\" modulePath=\"/data/apex/active/"
            "cam@7.apex\" preinstalledModulePath=\"/vendor/apex/cam.apex\" versionCode=\"7\" "
            "versionName=\"7 &amp; up\" isFactory=\"true\" isActive=\"true\" "
            "lastUpdateMillis=\"99\">text<child versionCode=\"8\"/></apex-info>"
            "<apex-info moduleName=\"com.example.other\" versionCode=\"9\"/>"),
       std::vector<Info>{full}, nullptr},
      {"differing only in isActive, inactive first",
       List("<apex-info moduleName=\"com.example.camera\" versionCode=\"3\" isActive=\"true\"/>"
            "<apex-info moduleName=\"com.example.camera\" versionCode=\"3\"/>"),
       std::vector<Info>{MakeInfo(3, false), MakeInfo(3, true)}, nullptr},
      {"duplicates collapsed",
       List("<apex-info moduleName=\"com.example.camera\" versionCode=\"3\"/>"
            "<apex-info moduleName=\"com.example.camera\" versionCode=\"3\"/>"),
       std::vector<Info>{MakeInfo(3)}, nullptr},
      {"negative code before positive",
       List("<apex-info moduleName=\"com.example.camera\" versionCode=\"5\"/>"
            "<apex-info moduleName=\"com.example.camera\" versionCode=\"-3\"/>"),
       std::vector<Info>{MakeInfo(-3), MakeInfo(5)}, nullptr},
      {"other children skipped",
       List("<note/><apex-info moduleName=\"com.example.camera\" versionCode=\"1\"/>"
            "<note/><apex-info moduleName=\"com.example.camera\" versionCode=\"2\"/>"),
       std::vector<Info>{MakeInfo(1), MakeInfo(2)}, nullptr},
  };

  TempDir dir;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the table gives each case a path of its own. The missing-file case relies on
    // this: it is first, so it reads list0, which no case writes.
    std::string path = dir.Path(std::string("list") + std::to_string(&c - cases.data()));
    if (c.content.has_value()) WriteFile(path, *c.content);
    vesk::host::LogCapture logs;

    std::optional<ApexUpdateListener::Infos> infos =
        ApexUpdateListener::TrySlurpInfo(kPackage, path);

    if (c.expected.has_value()) {
      // Must be an ASSERT, because the next line dereferences the optional. A failure here ends
      // the whole test, and later cases do not run.
      ASSERT_TRUE(infos.has_value());
      // Copying the set into a vector makes its order and its size part of the check: codes 5 and
      // -3 in the file must come back as -3, 5, and two identical entries as one.
      EXPECT_EQ(std::vector<Info>(infos->begin(), infos->end()), *c.expected);
      EXPECT_TRUE(TaggedTexts(logs).empty());
    } else {
      EXPECT_FALSE(infos.has_value());
      EXPECT_EQ(TaggedTexts(logs), std::vector<std::string>{c.error});
    }
  }
}

// Leading white space and one sign are accepted, digits are read up to the first other character,
// and no digits give 0, so "12abc" is 12 and "- 5" is 0. Values beyond 64 bits clamp:
// 12345678901234567890 becomes INT64_MAX. An unusable code still yields an entry, not a refusal.
TEST(TrySlurpInfo, VersionCodeFollowsStrtolRules) {
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"42", 42},
      {"  42", 42},
      {"\t\n 42", 42},
      {"+7", 7},
      {"-1", -1},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"9223372036854775807", INT64_MAX},
      {"12345678901234567890", INT64_MAX},
      {"-12345678901234567890", INT64_MIN},
  };
  TempDir dir;
  std::string path = dir.Path("list");
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(std::string("versionCode=\"") + text + "\"");
    WriteFile(path,
              List(std::string("<apex-info moduleName=\"com.example.camera\" versionCode=\"") +
                   text + "\"/>"));
    auto infos = ApexUpdateListener::TrySlurpInfo(kPackage, path);
    ASSERT_TRUE(infos.has_value());
    ASSERT_EQ(infos->size(), 1u);
    EXPECT_EQ(infos->begin()->version_code, code);
  }
}

// Each text is tried on both flags at once, in two entries: the one with code 0 carries isActive,
// the one with code 1 isFactory. Without the differing codes, a text that reads as false would
// make the entries equal, and the set would hold one instead of two.
TEST(TrySlurpInfo, FlagsAreTrueOnlyForExactlyTrue) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"true", true},   {"TRUE", false},  {"True", false}, {"1", false},
      {" true", false}, {"true ", false}, {"", false},     {"yes", false},
  };
  TempDir dir;
  std::string path = dir.Path("list");
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    WriteFile(path,
              List(std::string("<apex-info moduleName=\"com.example.camera\" isActive=\"") + text +
                   "\"/><apex-info moduleName=\"com.example.camera\" versionCode=\"1\" "
                   "isFactory=\"" +
                   text + "\"/>"));
    auto infos = ApexUpdateListener::TrySlurpInfo(kPackage, path);
    ASSERT_TRUE(infos.has_value());
    ASSERT_EQ(infos->size(), 2u);
    // Entries are told apart by code, not position, because the order changes with the value: for
    // "true" the active entry sorts last despite its lower code, while for "TRUE" code 0 comes
    // first.
    for (const Info& info : *infos) {
      EXPECT_EQ(info.version_code == 0 ? info.is_active : info.is_factory, value);
      // The flag an entry does not mention must stay false, which catches a reader that sets one
      // flag from the other's attribute.
      EXPECT_FALSE(info.version_code == 0 ? info.is_factory : info.is_active);
    }
  }
}

// A tag of the package's entry with `count` attributes in all.
std::string EntryWithAttributes(size_t count) {
  std::string entry = "<apex-info moduleName=\"com.example.camera\"";
  // Starts at 1 because moduleName is the first attribute: a count of 3 gives moduleName, a1 and
  // a2. The numbered names keep them distinct, since the parser rejects a repeated attribute.
  for (size_t i = 1; i < count; ++i) entry += " a" + std::to_string(i) + "=''";
  return entry + "/>";
}

// Runs TrySlurpInfo on another thread and fails, rather than hangs, when it
// does not return within a generous bound.
std::optional<ApexUpdateListener::Infos> SlurpWithin(std::chrono::seconds bound,
                                                     const std::string& path) {
  // The explicit launch policy matters: a deferred task would not start until it was waited for
  // without a limit, and wait_for would never report it ready.
  auto read = std::async(std::launch::async,
                         [&] { return ApexUpdateListener::TrySlurpInfo(kPackage, path); });
  if (read.wait_for(bound) == std::future_status::ready) return read.get();
  ADD_FAILURE() << "TrySlurpInfo(" << path << ") still running after " << bound.count() << " s";
  // A reader blocked on a FIFO returns once a writer has come and gone.
  android::base::unique_fd(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).reset();
  // The task holds path by reference, so it has to finish before this function returns. Its late
  // result is dropped; the failure is already recorded.
  read.wait();
  return std::nullopt;
}

struct RefusalCase {
  const char* name;
  std::string path;
  std::string error;
};

// The path may name anything: none of it is waited on, and nothing larger or
// more costly to parse than a real list by far is read.
TEST(TrySlurpInfo, RefusesWhatNoRealListIsAtOnce) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  // The FIFO has no writer, so a plain blocking open for reading would wait here indefinitely.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir.Path("directory");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  const std::string oversized = dir.Path("oversized");
  WriteFile(oversized, List(EntryWithAttributes(1)));
  // Lengthens the file to 1048577 bytes, one over the limit. It still begins with a well-formed
  // list naming the package, so size is the ground for refusing it, found from fstat before
  // anything is read.
  ASSERT_EQ(truncate(oversized.c_str(), (1 << 20) + 1), 0);
  const std::string crowded = dir.Path("crowded");
  // One past the limit: moduleName and a1 to a64. The next test reads a tag with exactly 64, so
  // the two pin the boundary from both sides.
  WriteFile(crowded, List(EntryWithAttributes(65)));
  const std::string hostile = dir.Path("hostile");
  // Each added attribute takes at most 10 bytes, as in " a99999=''", so the file stays near
  // 1,000,000 bytes. It passes the size check, and the attribute count has to stop it before the
  // parser runs.
  WriteFile(hostile, List(EntryWithAttributes(100000)));  // under 1 MiB; a minute unchecked
  const std::vector<RefusalCase> cases = {
      {"FIFO", fifo, "Refusing " + fifo + ": not a regular file"},
      {"directory", directory, "Refusing " + directory + ": not a regular file"},
      {"one byte over 1 MiB", oversized, "Refusing " + oversized + ": larger than 1048576 bytes"},
      {"65 attributes in a tag", crowded,
       "Refusing " + crowded + ": a tag with more than 64 attributes"},
      {"100,000 attributes in a tag", hostile,
       "Refusing " + hostile + ": a tag with more than 64 attributes"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::host::LogCapture logs;

    EXPECT_FALSE(SlurpWithin(std::chrono::seconds(10), c.path).has_value());

    EXPECT_EQ(TaggedTexts(logs), std::vector<std::string>{c.error});
  }
}

// What the parser reads as text or as a quoted value holds no attributes; a
// real list, however long, reads in one pass.
TEST(TrySlurpInfo, ReadsWhatIsWithinTheBounds) {
  // 200 is well over the limit of 64, so miscounting the signs in any single place below is enough
  // to have the list refused.
  const std::string eq(200, '=');
  // The declaration, comment, DOCTYPE and CDATA are each skipped up to their end marker, and the
  // loose text by the search for the next '<'. Only the entry's tag has signs to count, one each
  // for moduleName and versionName; those inside the quotes are passed over, so the maximum is 2.
  const std::string markup = "<?xml version=\"1.0\" x=\"" + eq + "\"?><!-- " + eq + " -->" +
                             "<!DOCTYPE d " + eq + ">\n<apex-info-list>" + eq + "<![CDATA[" + eq +
                             "]]><apex-info moduleName=\"com.example.camera\" versionName='" + eq +
                             "&gt;'/></apex-info-list>";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"64 attributes in a tag", List(EntryWithAttributes(64))},
      {"equals signs in values, comments, CDATA, declarations and text", markup},
  };
  TempDir dir;
  const std::string path = dir.Path("list");
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    WriteFile(path, content);
    vesk::host::LogCapture logs;
    EXPECT_TRUE(ApexUpdateListener::TrySlurpInfo(kPackage, path).has_value());
    EXPECT_TRUE(TaggedTexts(logs).empty());
  }

  // Close to the size bound: some 5,000 entries of real shape.
  std::string entries;
  // Stops once the entries reach 1048276 bytes. The last entry's overshoot, the package's own
  // entry and the wrapper from List must fit in the 300 bytes left, or the file is refused for its
  // size.
  for (int i = 0; entries.size() < (1 << 20) - 300; ++i) {
    entries += "<apex-info moduleName=\"com.example.m" + std::to_string(i) +
               "\" modulePath=\"/system/apex/m.apex\" preinstalledModulePath=\"/system/apex/"
               "m.apex\" versionCode=\"340000000\" versionName=\"\" isFactory=\"true\" "
               "isActive=\"true\" lastUpdateMillis=\"1230768000\"/>\n";
  }
  // The package's entry comes last, so the reader has to walk past every other one to find it.
  WriteFile(path, List(entries + "<apex-info moduleName=\"com.example.camera\"/>"));
  auto infos = SlurpWithin(std::chrono::seconds(30), path);
  ASSERT_TRUE(infos.has_value());
  EXPECT_EQ(std::vector<Info>(infos->begin(), infos->end()), std::vector<Info>{MakeInfo(0)});
}

// Each pair differs in one key field (plus, where it shows the key order, in
// fields of lower rank pulling the other way); the first is the lesser.
TEST(InfoOrdering, ComparesFlagsFirstAndModuleNameLast) {
  // Each call changes a fresh Info. The strings start non-empty so that a change can move a field
  // either way; nothing sorts below an empty string.
  auto with = [](auto change) {
    Info info = MakeInfo(5, false, "m");
    info.module_path = "p";
    info.preinstalled_module_path = "q";
    change(info);
    return info;
  };
  const Info base = with([](Info&) {});
  struct Pair {
    const char* name;
    Info less;
    Info more;
  };
  // In the first pair the lesser side has the higher code, 99 against -99, and is a factory entry,
  // yet the active flag alone decides. In the last, "z" is 0x7A and the other name starts with
  // 0xC3, which would sort first if bytes were compared as signed.
  const std::vector<Pair> pairs = {
      {"isActive before the rest", with([](Info& i) {
         i.is_factory = true;
         i.version_code = 99;
       }),
       with([](Info& i) {
         i.is_active = true;
         i.version_code = -99;
       })},
      {"isFactory before version code", with([](Info& i) { i.version_code = 99; }),
       with([](Info& i) { i.is_factory = true; })},
      {"version code is signed", with([](Info& i) { i.version_code = -1; }), base},
      {"version code before name", with([](Info& i) { i.version_name = "z"; }), with([](Info& i) {
         i.version_code = 6;
         i.version_name = "a";
       })},
      {"version name before module path", with([](Info& i) { i.module_path = "z"; }),
       with([](Info& i) {
         i.version_name = "n";
         i.module_path = "a";
       })},
      {"module path before preinstalled path",
       with([](Info& i) { i.preinstalled_module_path = "z"; }), with([](Info& i) {
         i.module_path = "pp";
         i.preinstalled_module_path = "a";
       })},
      {"preinstalled path before module name", with([](Info& i) { i.module_name = "z"; }),
       with([](Info& i) {
         i.preinstalled_module_path = "r";
         i.module_name = "a";
       })},
      {"module name decides last", base, with([](Info& i) { i.module_name += "x"; })},
      {"proper prefix is less", with([](Info& i) { i.version_name = "1.0"; }),
       with([](Info& i) { i.version_name = "1.0.1"; })},
      {"bytes compare unsigned", with([](Info& i) { i.version_name = "z"; }),
       with([](Info& i) { i.version_name = "\xc3\xa9"; })},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(p.less < p.more);
    // The reverse is checked too, since std::set needs a strict order: both directions true would
    // corrupt it.
    EXPECT_FALSE(p.more < p.less);
  }
  // Equal values must be unordered both ways; that is how the set recognises a duplicate and how
  // the listener decides that nothing changed.
  const Info copy = base;
  EXPECT_FALSE(base < copy);
  EXPECT_FALSE(copy < base);
}

}  // namespace
}  // namespace android::apex
