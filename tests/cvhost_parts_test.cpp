// cvhost's parts on their own, given values the test sets: the reports' documents (every field,
// every escape, each verdict's element, all 64 bits of the seed, the start's fields in order),
// the record that a check's process shares with validate at its limits and the verdicts taken
// from it, the patterns of --only and --skip at their edges, and the stand-in for GetTickCount64
// that cvhost.exe links in place of the system's.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <io.h>

#include "checks/check_support.h"
#include "checks/finding.h"
#include "checks/parameters.h"
#include "checks/registry.h"
#include "checks/repeat_lines.h"
#include "emulation/exit_codes.h"
#include "emulation/fault_report.h"
#include "json_report.h"
#include "test_support.h"
#include "tool/check_process.h"
#include "tool/child_process.h"
#include "tool/repeat_proof.h"
#include "tool/reports.h"
#include "tool/run_results.h"
#include "tool/tick_count64.h"

namespace {

using cvhost::CheckResult;
using cvhost::ReportedCheck;
using cvhost::RunFacts;
using cvhost::Verdict;

SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME time = {};
  time.wYear = year;
  time.wMonth = month;
  time.wDayOfWeek = 3;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = 654;
  return time;
}

// Each field where it belongs, with two digits (four for the year) whatever its value.
TEST(CvhostReportParts, WritesTheStartFieldByField) {
  EXPECT_EQ(cvhost::Iso8601(Time(2031, 12, 9, 23, 58, 7)), "2031-12-09T23:58:07Z");
  EXPECT_EQ(cvhost::Iso8601(Time(2001, 2, 3, 4, 5, 6)), "2001-02-03T04:05:06Z");
  EXPECT_EQ(cvhost::Iso8601(Time(1999, 10, 31, 0, 0, 59)), "1999-10-31T00:00:59Z");
}

// Every byte from 0x00 to 0x7F, then é (0xE9 in code page 1252).
std::string EveryEscape() {
  std::string text;
  for (int c = 0; c < 0x80; ++c) text += static_cast<char>(c);
  return text + "\xE9";
}

// The same as XML writes it: markup as entities, control characters that XML 1.0 cannot hold as
// \xNN (tab, line feed and carriage return as they are), é in UTF-8.
std::string AsXml() {
  std::string xml;
  for (int c = 0; c < 0x80; ++c) {
    switch (c) {
      case '&':
        xml += "&amp;";
        break;
      case '<':
        xml += "&lt;";
        break;
      case '>':
        xml += "&gt;";
        break;
      case '"':
        xml += "&quot;";
        break;
      case '\t':
      case '\n':
      case '\r':
        xml += static_cast<char>(c);
        break;
      default:
        if (c < 0x20) {
          const char digits[] = "0123456789ABCDEF";
          xml += std::string("\\x") + digits[c >> 4] + digits[c & 15];
        } else {
          xml += static_cast<char>(c);
        }
    }
  }
  return xml + "\xC3\xA9";
}

// The same as a JSON string, quotes around it: the quote and the backslash after a backslash,
// every control character as \u00nn, é in UTF-8.
std::string AsJson() {
  std::string json = "\"";
  for (int c = 0; c < 0x80; ++c) {
    if (c == '"' || c == '\\') {
      json += std::string("\\") + static_cast<char>(c);
    } else if (c < 0x20) {
      const char digits[] = "0123456789abcdef";
      json += std::string("\\u00") + digits[c >> 4] + digits[c & 15];
    } else {
      json += static_cast<char>(c);
    }
  }
  return json + "\xC3\xA9\"";
}

ReportedCheck Reported(const std::string& name, Verdict verdict, const std::string& message,
                       double seconds, int64_t calls, uint64_t peak,
                       const std::string& repeat = std::string()) {
  ReportedCheck check;
  check.name = name;
  check.description = "what " + name + " checks";
  check.result.verdict = verdict;
  check.result.message = message;
  check.result.peakMemory = peak;
  check.seconds = seconds;
  check.calls = calls;
  check.repeat = repeat;
  return check;
}

// A run of one check of each verdict, every text of it holding every escape.
struct SampleRun {
  RunFacts facts;
  std::vector<ReportedCheck> checks;
};

SampleRun Sample() {
  const std::string text = EveryEscape();
  SampleRun run;
  run.facts.plugin = text;
  run.facts.seed = 0x8000000000000001ull;
  run.facts.roundSeeds = {0x8000000000000001ull, 18446744073709551615ull};
  run.facts.level = "standard";
  run.facts.hostVersion = 4;
  run.facts.timeoutSeconds = 10;
  run.facts.jobs = 3;
  run.facts.strict = true;
  run.facts.started = cvhost::Iso8601(Time(2031, 12, 9, 23, 58, 7));
  run.facts.hostname = text;
  run.facts.version = "1.0";
  run.facts.seconds = 1.5;
  run.facts.exitCode = 8;
  run.facts.exitReason = text;
  run.checks = {
      Reported("passes", Verdict::Passed, "", 0.25, 3, 0),
      Reported("fails", Verdict::Failed, text, 0.5, 7, 2097152, text),
      Reported("skips", Verdict::Skipped, text, 0, 0, 0),
      Reported("warns", Verdict::Warned, text, 0.125, 11, 4096),
      Reported(text, Verdict::Error, text, 2, 1, 0),
  };
  return run;
}

TEST(CvhostReportParts, JUnitHoldsEveryFieldEscaped) {
  ASSERT_EQ(GetACP(), 1252u) << "the sample's é is code page 1252's";
  const SampleRun run = Sample();
  const std::string e = AsXml();
  // The plug-in's file name: what follows its last \\, / or :, its full stops as underscores
  // (the sample's name, every byte, holds none after its backslash).
  std::string cls = "cvhost.validate.";
  for (int c = '\\' + 1; c < 0x80; ++c) cls += static_cast<char>(c);
  cls += "\xC3\xA9";
  const std::string counts =
      " tests=\"5\" failures=\"1\" errors=\"1\" skipped=\"1\" time=\"1.500\"";
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites name=\"cvhost validate\"" +
      counts +
      ">\n"
      "  <testsuite name=\"" +
      e + "\"" + counts + " timestamp=\"2031-12-09T23:58:07Z\" hostname=\"" + e +
      "\">\n"
      "    <properties>\n"
      "      <property name=\"seed\" value=\"9223372036854775809\"/>\n"
      "      <property name=\"level\" value=\"standard\"/>\n"
      "      <property name=\"host-version\" value=\"4\"/>\n"
      "      <property name=\"cvhost-version\" value=\"1.0\"/>\n"
      "      <property name=\"exit-code\" value=\"8\"/>\n"
      "      <property name=\"exit-reason\" value=\"" +
      e +
      "\"/>\n"
      "    </properties>\n"
      "    <testcase classname=\"" +
      cls +
      "\" name=\"passes\" time=\"0.250\"/>\n"
      "    <testcase classname=\"" +
      cls +
      "\" name=\"fails\" time=\"0.500\">\n"
      "      <properties>\n"
      "        <property name=\"peak-memory-bytes\" value=\"2097152\"/>\n"
      "      </properties>\n"
      "      <failure message=\"" +
      e + "\">" + e +
      "</failure>\n"
      "    </testcase>\n"
      "    <testcase classname=\"" +
      cls +
      "\" name=\"skips\" time=\"0.000\">\n"
      "      <skipped message=\"" +
      e +
      "\"/>\n"
      "    </testcase>\n"
      "    <testcase classname=\"" +
      cls +
      "\" name=\"warns\" time=\"0.125\">\n"
      "      <properties>\n"
      "        <property name=\"peak-memory-bytes\" value=\"4096\"/>\n"
      "        <property name=\"warning\" value=\"" +
      e +
      "\"/>\n"
      "      </properties>\n"
      "      <system-out>warning: " +
      e +
      "</system-out>\n"
      "    </testcase>\n"
      "    <testcase classname=\"" +
      cls + "\" name=\"" + e +
      "\" time=\"2.000\">\n"
      "      <error message=\"" +
      e + "\">" + e +
      "</error>\n"
      "    </testcase>\n"
      "  </testsuite>\n"
      "</testsuites>\n";
  EXPECT_EQ(cvhost::JUnitXml(run.facts, run.checks), expected);
}

TEST(CvhostReportParts, JsonHoldsEveryFieldEscaped) {
  ASSERT_EQ(GetACP(), 1252u) << "the sample's é is code page 1252's";
  const SampleRun run = Sample();
  const std::string j = AsJson();
  const std::string expected =
      "{\n"
      "  \"formatVersion\": 1,\n"
      "  \"cvhost\": \"1.0\",\n"
      "  \"plugin\": " +
      j +
      ",\n"
      "  \"seed\": 9223372036854775809,\n"
      "  \"seedText\": \"9223372036854775809\",\n"
      "  \"roundSeeds\": [\"9223372036854775809\", \"18446744073709551615\"],\n"
      "  \"level\": \"standard\",\n"
      "  \"hostVersion\": 4,\n"
      "  \"timeoutSeconds\": 10,\n"
      "  \"jobs\": 3,\n"
      "  \"strict\": true,\n"
      "  \"started\": \"2031-12-09T23:58:07Z\",\n"
      "  \"hostname\": " +
      j +
      ",\n"
      "  \"seconds\": 1.500,\n"
      "  \"exitCode\": 8,\n"
      "  \"exitReason\": " +
      j +
      ",\n"
      "  \"summary\": {\"pass\": 1, \"fail\": 1, \"error\": 1, \"warn\": 1, \"skip\": 1},\n"
      "  \"checks\": [\n"
      "    {\"name\": \"passes\", \"description\": \"what passes checks\", \"verdict\": \"pass\", "
      "\"message\": \"\", \"seconds\": 0.250, \"calls\": 3, \"repeat\": null, \"sameFaultAs\": "
      "null, "
      "\"peakMemoryBytes\": 0,\n     \"finding\": null},\n"
      "    {\"name\": \"fails\", \"description\": \"what fails checks\", \"verdict\": \"fail\", "
      "\"message\": " +
      j + ", \"seconds\": 0.500, \"calls\": 7, \"repeat\": " + j +
      ", \"sameFaultAs\": null, \"peakMemoryBytes\": 2097152,\n     \"finding\": null},\n"
      "    {\"name\": \"skips\", \"description\": \"what skips checks\", \"verdict\": \"skip\", "
      "\"message\": " +
      j +
      ", \"seconds\": 0.000, \"calls\": 0, \"repeat\": null, \"sameFaultAs\": null, "
      "\"peakMemoryBytes\": 0,\n     \"finding\": null},\n"
      "    {\"name\": \"warns\", \"description\": \"what warns checks\", \"verdict\": \"warn\", "
      "\"message\": " +
      j +
      ", \"seconds\": 0.125, \"calls\": 11, \"repeat\": null, \"sameFaultAs\": null, "
      "\"peakMemoryBytes\": 4096,\n     \"finding\": null},\n"
      "    {\"name\": " +
      j + ", \"description\": \"what " + j.substr(1, j.size() - 2) +
      " checks\", \"verdict\": \"error\", \"message\": " + j +
      ", \"seconds\": 2.000, \"calls\": 1, \"repeat\": null, \"sameFaultAs\": null, "
      "\"peakMemoryBytes\": 0,\n     \"finding\": null}\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(cvhost::JsonReport(run.facts, run.checks), expected);
}

// The seed with every bit set, and a run that is not strict; each verdict counted apart, by
// counts that all differ.
TEST(CvhostReportParts, CountsEachVerdictAndWritesTheWholeSeed) {
  RunFacts facts;
  facts.seed = 18446744073709551615ull;
  facts.level = "quick";
  facts.strict = false;
  std::vector<ReportedCheck> checks;
  const std::pair<Verdict, int> counts[] = {{Verdict::Passed, 1},
                                            {Verdict::Failed, 2},
                                            {Verdict::Error, 3},
                                            {Verdict::Warned, 4},
                                            {Verdict::Skipped, 5}};
  for (const auto& [verdict, count] : counts) {
    for (int n = 0; n < count; ++n) {
      checks.push_back(Reported("c" + std::to_string(checks.size()), verdict, "m", 0, 0, 0));
    }
  }
  const std::string json = cvhost::JsonReport(facts, checks);
  for (const char* line : {"\n  \"seed\": 18446744073709551615,\n", "\n  \"strict\": false,\n",
                           "\n  \"summary\": {\"pass\": 1, \"fail\": 2, \"error\": 3, \"warn\": 4, "
                           "\"skip\": 5},\n"}) {
    EXPECT_NE(json.find(line), std::string::npos) << "no line [" << line << "] in\n" << json;
  }
  const std::string xml = cvhost::JUnitXml(facts, checks);
  for (const char* part : {"<property name=\"seed\" value=\"18446744073709551615\"/>",
                           " tests=\"15\" failures=\"2\" errors=\"3\" skipped=\"5\" "}) {
    EXPECT_NE(xml.find(part), std::string::npos) << "no [" << part << "] in\n" << xml;
  }
}

// ---------------------------------------------------------------------------------------------
// The record a check's process shares with validate.

std::unique_ptr<cvhost::ChildRecord> EmptyRecord() {
  return std::unique_ptr<cvhost::ChildRecord>(new cvhost::ChildRecord());
}

constexpr size_t kHolds = sizeof(cvhost::ChildRecord{}.message);

// A message of this many bytes, none of them zero, each other than its neighbours.
std::string Message(size_t length) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// The message the record claims: one that fills it is read whole; a longer claim is no record
// of the host's, whatever it holds, and only what the record holds is read of it.
TEST(CvhostRecordParts, ReadsAMessageThatFillsTheRecordWhole) {
  ASSERT_EQ(kHolds, 16384u);
  struct Case {
    uint32_t claimed;
    std::string broken;
  };
  for (const Case& c :
       {Case{kHolds - 1, ""}, Case{kHolds, ""},
        Case{kHolds + 1, "a message of 16385 bytes in a record that holds 16384"},
        Case{0xFFFFFFFFu, "a message of 4294967295 bytes in a record that holds 16384"}}) {
    auto record = EmptyRecord();
    const std::string held = Message(kHolds);
    std::copy(held.begin(), held.end(), record->message);
    record->messageLength = c.claimed;
    const cvhost::ChildProcess::Report report = cvhost::ChildProcess::ReadRecord(*record);
    EXPECT_EQ(report.broken, c.broken) << c.claimed << " bytes claimed";
    EXPECT_EQ(report.message, held.substr(0, c.claimed)) << c.claimed << " bytes claimed";
  }
  auto record = EmptyRecord();
  record->messageLength = 3;
  record->message[0] = 'a';
  record->message[2] = 'c';
  EXPECT_EQ(cvhost::ChildProcess::ReadRecord(*record).broken, "a message with a zero byte in it");
}

// A record's name says nothing that another process could work out before it is made: 128
// random bits, so that two names made one after the other differ in most of their 32 digits; and
// a name that something else has taken already is refused, since whoever made it would share the
// record.
TEST(CvhostRecordParts, NamesEachRecordUnforeseeablyAndRefusesANameTaken) {
  const std::string stem = "Local\\cvhost-run-check-";
  std::string last;
  std::set<std::string> names;
  for (int n = 0; n < 64; ++n) {
    const std::string name = cvhost::NewRecordName("run-check");
    ASSERT_EQ(name.compare(0, stem.size(), stem), 0) << name;
    const std::string digits = name.substr(stem.size());
    ASSERT_EQ(digits.size(), 32u) << name;
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_TRUE(names.insert(name).second) << "made twice: " << name;
    if (!last.empty()) {
      size_t differ = 0;
      for (size_t i = 0; i < digits.size(); ++i) differ += digits[i] != last[i];
      EXPECT_GE(differ, 16u) << "after " << last << ": " << digits;
    }
    last = digits;
  }
  const std::string name = cvhost::NewRecordName("run-check");
  HANDLE taken =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(taken, nullptr);
  HANDLE again = cvhost::NewRecordMapping(name, 4096);
  EXPECT_EQ(again, nullptr) << "a name that was taken, taken again";
  if (again != nullptr) CloseHandle(again);
  CloseHandle(taken);
  HANDLE fresh = cvhost::NewRecordMapping(cvhost::NewRecordName("run-check"), 4096);
  EXPECT_NE(fresh, nullptr) << "a new name refused";
  if (fresh != nullptr) CloseHandle(fresh);
}

// The note of the call under way ends at its first zero byte, or with the record's room for it.
TEST(CvhostRecordParts, ReadsANoteThatFillsItsRoom) {
  auto record = EmptyRecord();
  const size_t room = sizeof record->note;
  const std::string note = Message(room);
  std::copy(note.begin(), note.end(), record->note);
  EXPECT_EQ(cvhost::ChildProcess::ReadRecord(*record).note, note);
  record->note[room - 1] = '\0';
  EXPECT_EQ(cvhost::ChildProcess::ReadRecord(*record).note, note.substr(0, room - 1));
}

// The child's result: a message that fills the record goes in whole, a longer one is cut to it.
TEST(CvhostRecordParts, WritesAMessageCutToTheRecord) {
  for (const size_t length : {kHolds - 1, kHolds, kHolds + 1}) {
    auto record = EmptyRecord();
    const std::string message = Message(length);
    cvhost::WriteResult(record.get(), 6, 3, message);
    const cvhost::ChildProcess::Report report = cvhost::ChildProcess::ReadRecord(*record);
    EXPECT_TRUE(report.done) << length;
    EXPECT_EQ(report.exitCode, 6u) << length;
    EXPECT_EQ(report.verdict, 3u) << length;
    EXPECT_EQ(report.broken, "") << length;
    EXPECT_EQ(report.message, message.substr(0, kHolds)) << length;
  }
}

// The request a check's process reads from its record: a number takes 8 bytes, a text its length
// and then as many bytes; one that the bytes left hold is read to their last, one byte more is not.
TEST(CvhostRecordParts, UnpacksARequestToItsLastByte) {
  const std::string packed = cvhost::Packer().Number(0xFFFFFFFFFFFFFFFFull).Text("abc").bytes();
  ASSERT_EQ(packed.size(), 8u + 8u + 3u);
  {
    cvhost::Unpacker in(packed);
    EXPECT_EQ(in.Number(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(in.Text(), "abc");
    EXPECT_TRUE(in.ok());
    in.Number();
    EXPECT_FALSE(in.ok()) << "a number read past the request's end";
  }
  {
    cvhost::Unpacker in(packed.substr(0, packed.size() - 1));
    in.Number();
    EXPECT_EQ(in.Text(), "");
    EXPECT_FALSE(in.ok()) << "a text one byte longer than the request holds";
  }
  {
    cvhost::Unpacker in(packed.substr(0, 7));
    EXPECT_EQ(in.Number(), 0u);
    EXPECT_FALSE(in.ok()) << "a number of 7 bytes";
  }
  {
    cvhost::Unpacker in(packed.substr(0, 8));
    EXPECT_EQ(in.Number(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_TRUE(in.ok()) << "a number of 8 bytes";
  }
}

cvhost::ChildProcess::Report Done(uint32_t verdict, uint32_t exitCode = 0) {
  cvhost::ChildProcess::Report report;
  report.running = true;
  report.done = true;
  report.verdict = verdict;
  report.exitCode = exitCode;
  report.message = "as sent";
  return report;
}

// Every verdict that a check has is taken as its process sent it, an error's too, and the
// refusal of the host's version with it, and with a failure the load that failed; anything past
// the last verdict, and any other exit code, or a failed load's with another verdict, is no
// result of the host's.
TEST(CvhostRecordParts, TakesTheVerdictsAChecksProcessMaySend) {
  const cvhost::ValidateOptions options;
  const auto result = [&options](const cvhost::ChildProcess::Report& report) {
    return cvhost::ResultOfRecord(report, 0, cvhost::ChildProcess::Ending::Ended, options);
  };
  for (const Verdict verdict :
       {Verdict::Passed, Verdict::Failed, Verdict::Skipped, Verdict::Warned, Verdict::Error}) {
    const CheckResult taken = result(Done(static_cast<uint32_t>(verdict)));
    EXPECT_EQ(taken.verdict, verdict) << static_cast<int>(verdict);
    EXPECT_EQ(taken.message, "as sent") << static_cast<int>(verdict);
    EXPECT_FALSE(taken.versionRefused) << static_cast<int>(verdict);
  }
  const CheckResult refused =
      result(Done(static_cast<uint32_t>(Verdict::Warned), cvhost::kExitRefused));
  EXPECT_EQ(refused.verdict, Verdict::Warned);
  EXPECT_TRUE(refused.versionRefused);
  EXPECT_EQ(refused.runExitCode, 0);
  for (const int code : {cvhost::kExitCannotLoad, cvhost::kExitNoEntry}) {
    const CheckResult failed = result(Done(static_cast<uint32_t>(Verdict::Failed), code));
    EXPECT_EQ(failed.verdict, Verdict::Failed) << code;
    EXPECT_EQ(failed.runExitCode, code);
    EXPECT_FALSE(failed.versionRefused) << code;
  }
  const std::string wrote = "the check's process wrote no valid result (";
  const std::string over = "): code of the plug-in's wrote over the host's record";
  cvhost::ChildProcess::Report broken = Done(0);
  broken.broken = "a message of 16385 bytes in a record that holds 16384";
  struct Case {
    cvhost::ChildProcess::Report report;
    std::string why;
  };
  for (const Case& c :
       {Case{Done(5), "a verdict of 5"}, Case{Done(0xFFFFFFFFu), "a verdict of 4294967295"},
        Case{Done(0, 1), "an exit code of 1"},
        Case{Done(0, cvhost::kExitRefused + 1), "an exit code of 7"},
        Case{Done(static_cast<uint32_t>(Verdict::Error), cvhost::kExitHostFailure),
             "an exit code of 9"},
        Case{Done(static_cast<uint32_t>(Verdict::Passed), cvhost::kExitCannotLoad),
             "an exit code of 3 with a verdict of 0"},
        Case{Done(static_cast<uint32_t>(Verdict::Error), cvhost::kExitNoEntry),
             "an exit code of 4 with a verdict of 4"},
        Case{broken, broken.broken}}) {
    const CheckResult taken = result(c.report);
    EXPECT_EQ(taken.verdict, Verdict::Error) << c.why;
    EXPECT_EQ(taken.message, wrote + c.why + over) << c.why;
  }
}

// The run's exit code comes from the results, whatever order they came in: a check that could
// not load the plug-in or find its entry point (file-format, entry-point, or any check in a run
// without them) before a failure of the plug-in's, that before the host's own failure, that
// before a refused host version.
TEST(CvhostRunParts, EndsWithTheCodeOfTheResultThatDecides) {
  using cvhost::kExitCannotLoad;
  using cvhost::kExitChecksFailed;
  using cvhost::kExitHostFailure;
  using cvhost::kExitNoEntry;
  const CheckResult fails = CheckResult::Fail("broke a rule");
  const CheckResult crashed = CheckResult::Error("plug-in fault");
  const CheckResult cannotLoad = fails.EndingRunWith(kExitCannotLoad);
  const CheckResult noEntry = fails.EndingRunWith(kExitNoEntry);
  const CheckResult hostFailed =
      CheckResult::Error("the host failed").EndingRunWith(kExitHostFailure);
  const CheckResult refused = CheckResult::Skip("refused").Refused();
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, CheckResult>> results;
    int exitCode;
  };
  const Case cases[] = {
      {"every check passed", {{"memory-bounds", CheckResult::Pass()}}, 0},
      {"a pass that names a code", {{"memory-bounds", CheckResult::Pass().EndingRunWith(3)}}, 0},
      {"a failure", {{"memory-bounds", fails}, {"answer-written", CheckResult::Pass()}}, 8},
      {"a crash", {{"memory-bounds", crashed}}, 8},
      {"file-format failed", {{"file-format", fails}}, kExitCannotLoad},
      {"entry-point failed", {{"entry-point", fails}}, kExitNoEntry},
      {"a load that failed in a check", {{"memory-bounds", cannotLoad}}, kExitCannotLoad},
      {"before another failure", {{"memory-bounds", fails}, {"answer-written", cannotLoad}}, 3},
      {"the first in the registry's order",
       {{"memory-bounds", noEntry}, {"answer-written", cannotLoad}},
       kExitNoEntry},
      {"the host's failure", {{"memory-bounds", hostFailed}}, kExitHostFailure},
      {"the host's failure and the plug-in's",
       {{"memory-bounds", hostFailed}, {"answer-written", crashed}},
       kExitChecksFailed},
      {"a refusal", {{"init-reply", refused}, {"memory-bounds", CheckResult::Pass()}}, 6},
      {"a refusal and the host's failure",
       {{"init-reply", refused}, {"memory-bounds", hostFailed}},
       kExitHostFailure},
  };
  for (const Case& c : cases) {
    for (const bool reversed : {false, true}) {
      cvhost::ValidateOptions options;
      options.quiet = true;
      std::vector<const cvhost::Check*> checks;
      for (const auto& [name, result] : c.results) checks.push_back(cvhost::FindCheck(name));
      // In the registry's order, as a run has them: the registry is one array.
      std::sort(checks.begin(), checks.end());
      cvhost::RunResults results(options, checks);
      std::vector<size_t> order;
      for (size_t n = 0; n < c.results.size(); ++n) order.push_back(n);
      if (reversed) std::reverse(order.begin(), order.end());
      for (const size_t i : order) {
        const cvhost::Check* check = cvhost::FindCheck(c.results[i].first);
        const size_t n =
            static_cast<size_t>(std::find(checks.begin(), checks.end(), check) - checks.begin());
        results.Begin(n);
        results.Settle(n, c.results[i].second);
      }
      EXPECT_EQ(results.ExitCode(), c.exitCode)
          << c.what << (reversed ? ", settled last first" : "") << ": " << results.ExitReason();
    }
  }
}

// A repeat line, taken as call --check takes its words, is the call it was made for: the file,
// the function and the text, each of which may start with "-", after "--" then.
TEST(CvhostRepeatParts, ALineNamesItsWordsWhateverTheyStartWith) {
  struct Case {
    std::string plugin;
    std::string function;
    std::string text;  // "" for the whole check's line
    bool dashes;       // whether the line has "--"
  };
  const Case cases[] = {
      {"a.CVX", "Fn", "250", false}, {"a.CVX", "Fn", "-5", true},
      {"a.CVX", "Fn", "-", false},   {"a.CVX", "-Fn", "250", true},
      {"-a.CVX", "Fn", "250", true}, {"a.CVX", "Fn", "--seed 1", true},
      {"a.CVX", "Fn", "", false},    {"-a.CVX", "Fn", "", true},
      {"a.CVX", "-Fn", "", true},    {"dir/-a.CVX", "Fn", "-x", true},
  };
  for (const Case& c : cases) {
    cvhost::ValidateOptions options;
    options.plugin = c.plugin;
    options.seed = 7;
    options.checkName = "memory-bounds";
    options.functions = {c.function};
    cvhost::Parameter parameter;
    parameter.bytes = c.text;
    parameter.number = 1;
    const std::string line = c.text.empty() ? cvhost::RepeatCheckCommand(options, "memory-bounds")
                                            : cvhost::RepeatCommand(options, c.function, parameter);
    const std::string what = c.plugin + " " + c.function + " [" + c.text + "]: " + line;
    EXPECT_EQ(line.find(" -- ") != std::string::npos, c.dashes) << what;
    cvhost::ValidateOptions run;
    ASSERT_TRUE(cvhost::RunOfRepeatLine(line, "memory-bounds", &run)) << what;
    EXPECT_EQ(run.plugin, c.plugin) << what;
    EXPECT_EQ(run.functions, std::vector<std::string>{c.function}) << what;
    EXPECT_EQ(run.userParameters,
              c.text.empty() ? std::vector<std::string>() : std::vector<std::string>{c.text})
        << what;
    EXPECT_EQ(run.seed, 7u) << what;
  }
  // A control character, which no line that was printed carries, shows as \xNN: a name from
  // the plug-in's file.
  cvhost::ValidateOptions options;
  options.plugin = "a.CVX";
  options.seed = 7;
  options.checkName = "memory-bounds";
  cvhost::Parameter parameter;
  parameter.bytes = "250";
  const std::string line = cvhost::RepeatCommand(options, "Fb\rAvg\x1b", parameter);
  EXPECT_NE(line.find(" a.CVX Fb\\x0DAvg\\x1B 250"), std::string::npos) << cvhost::Printable(line);
  EXPECT_EQ(line.find_first_of("\r\x1b"), std::string::npos) << cvhost::Printable(line);
}

// ---------------------------------------------------------------------------------------------
// Findings as data: in the record, in the JSON report, and the same fault told apart from
// another.

using cvhost::Access;
using cvhost::FaultFacts;
using cvhost::Finding;
using cvhost::Phase;
using cvhost::Rule;

// A write past the end of handle #2 by the instruction at offset 0x1085 of the plug-in's image,
// in the call of function 0 with the run's third parameter of seed 5, on a plain host.
Finding InImage() {
  Finding f;
  f.rule = Rule::HandleEnd;
  f.phase = Phase::Call;
  f.callKind = cvhost::kExternalCallKind;
  f.function = 0;
  f.condition = "on a plain host";
  f.parameterNumber = 3;
  f.parameterSeed = 5;
  f.access = Access::Write;
  f.flags =
      FaultFacts::kAddress | FaultFacts::kInstruction | FaultFacts::kInPlugin | FaultFacts::kHandle;
  f.address = 0x01501000;
  f.instruction = 0x10001085;
  f.offset = 0x1085;
  f.handle = 2;
  return f;
}

// A read by the instruction at offset 0x1234 of msvcrt.dll, called from offset 0x100a of the
// plug-in's image, an access violation nobody handled.
Finding InModule() {
  Finding f = InImage();
  f.rule = Rule::AccessViolation;
  f.access = Access::Read;
  f.flags = FaultFacts::kAddress | FaultFacts::kInstruction | FaultFacts::kModule |
            FaultFacts::kCaller | FaultFacts::kException;
  f.address = 0;
  f.instruction = 0x77001234;
  f.offset = 0x1234;
  f.module = "msvcrt.dll";
  f.callerOffset = 0x100a;
  f.handle = 0;
  f.exception = 0xC0000005;
  return f;
}

// EDI left changed by function 0, which no instruction places.
Finding Convention() {
  Finding f;
  f.rule = Rule::CallingConvention;
  f.phase = Phase::Call;
  f.callKind = cvhost::kExternalCallKind;
  f.function = 0;
  f.condition = "on a plain host";
  f.parameterNumber = 1;
  f.parameterSeed = 5;
  f.detail = "EDI";
  return f;
}

// The call of function 0 with the run's parameter 7 that did not return.
Finding Hang() {
  Finding f = Convention();
  f.rule = Rule::Timeout;
  f.detail.clear();
  f.parameterNumber = 7;
  return f;
}

template <typename Change>
Finding With(Finding f, Change change) {
  change(f);
  return f;
}

TEST(CvhostFindingParts, TellsTheSameFaultOnlyWhereItIsPlacedAlike) {
  struct Case {
    const char* what;
    Finding a, b;
    bool same;
  };
  const Case cases[] = {
      // An instruction in the plug-in's image places it: the host's condition, the parameter,
      // the data's address and where the system put the image do not count.
      {"the same write", InImage(), InImage(), true},
      {"under another host condition", InImage(),
       With(InImage(), [](Finding& f) { f.condition = "the host moving a handle's data"; }), true},
      {"with another parameter", InImage(),
       With(InImage(), [](Finding& f) { f.parameterNumber = 9, f.parameterSeed = 6; }), true},
      {"at another data address", InImage(),
       With(InImage(), [](Finding& f) { f.address = 0x02801000; }), true},
      {"the image elsewhere", InImage(),
       With(InImage(), [](Finding& f) { f.instruction = 0x00401085; }), true},
      {"by another instruction", InImage(), With(InImage(), [](Finding& f) { f.offset = 0x1086; }),
       false},
      {"of another function", InImage(), With(InImage(), [](Finding& f) { f.function = 1; }),
       false},
      {"in CallInit", InImage(),
       With(InImage(), [](Finding& f) { f.phase = Phase::Init, f.callKind = 0; }), false},
      {"a read", InImage(), With(InImage(), [](Finding& f) { f.access = Access::Read; }), false},
      {"before the start", InImage(),
       With(InImage(), [](Finding& f) { f.rule = Rule::HandleStart; }), false},
      {"of the parameter's handle", InImage(), With(InImage(), [](Finding& f) { f.handle = 1; }),
       false},
      {"with no handle", InImage(),
       With(InImage(), [](Finding& f) { f.flags &= ~FaultFacts::kHandle; }), false},
      {"with another particular", InImage(),
       With(InImage(), [](Finding& f) { f.detail = "a resize"; }), false},
      // In another module, only with the plug-in's call into it.
      {"in a module, called alike", InModule(), InModule(), true},
      {"called from elsewhere", InModule(),
       With(InModule(), [](Finding& f) { f.callerOffset = 0x1010; }), false},
      {"in another module", InModule(),
       With(InModule(), [](Finding& f) { f.module = "ntdll.dll"; }), false},
      {"by another exception", InModule(),
       With(InModule(), [](Finding& f) { f.exception = 0xC0000096; }), false},
      {"called from nowhere known",
       With(InModule(), [](Finding& f) { f.flags &= ~FaultFacts::kCaller; }),
       With(InModule(), [](Finding& f) { f.flags &= ~FaultFacts::kCaller; }), false},
      {"in the plug-in and in a module at the same offset", InImage(),
       With(InImage(),
            [](Finding& f) {
              f.flags =
                  (f.flags & ~FaultFacts::kInPlugin) | FaultFacts::kModule | FaultFacts::kCaller;
              f.module = "echo.CVX";
            }),
       false},
      {"a crash that lies in no module",
       With(InModule(), [](Finding& f) { f.flags &= ~FaultFacts::kModule, f.module.clear(); }),
       With(InModule(), [](Finding& f) { f.flags &= ~FaultFacts::kModule, f.module.clear(); }),
       false},
      {"a crash with no instruction",
       With(InModule(), [](Finding& f) { f.flags = FaultFacts::kException; }),
       With(InModule(), [](Finding& f) { f.flags = FaultFacts::kException; }), false},
      // A rule broken by no one instruction: the rule, its particulars and the call.
      {"EDI left, under two conditions", Convention(),
       With(Convention(), [](Finding& f) { f.condition = "every resize failing with -108"; }),
       true},
      {"EDI left, with another parameter", Convention(),
       With(Convention(), [](Finding& f) { f.parameterNumber = 2; }), true},
      {"EBX left", Convention(), With(Convention(), [](Finding& f) { f.detail = "EBX"; }), false},
      {"EDI left by another function", Convention(),
       With(Convention(), [](Finding& f) { f.function = 1; }), false},
      {"EDI left in CallInit", Convention(),
       With(Convention(), [](Finding& f) { f.phase = Phase::Init, f.callKind = 0; }), false},
      {"EDI left in calls of two undefined kinds",
       With(Convention(), [](Finding& f) { f.callKind = 6; }),
       With(Convention(), [](Finding& f) { f.callKind = 7; }), false},
      {"EDI left in calls of one undefined kind",
       With(Convention(), [](Finding& f) { f.callKind = 6, f.function = 0; }),
       With(Convention(), [](Finding& f) { f.callKind = 6, f.function = 0; }), true},
      {"the float state, another rule", Convention(),
       With(Convention(), [](Finding& f) { f.rule = Rule::FloatState; }), false},
      // A call that did not return: the call itself, its parameter and its condition.
      {"the same call", Hang(), Hang(), true},
      {"the same call under another condition", Hang(),
       With(Hang(), [](Finding& f) { f.condition = "every resize failing with -108"; }), false},
      {"with another parameter", Hang(), With(Hang(), [](Finding& f) { f.parameterNumber = 8; }),
       false},
      {"of another seed's list", Hang(), With(Hang(), [](Finding& f) { f.parameterSeed = 6; }),
       false},
      {"with parameters of the checks' own",
       With(Hang(), [](Finding& f) { f.parameterNumber = 0; }),
       With(Hang(), [](Finding& f) { f.parameterNumber = 0; }), false},
      {"in DllMain", With(Hang(), [](Finding& f) { f.phase = Phase::Load, f.parameterNumber = 0; }),
       With(Hang(), [](Finding& f) { f.phase = Phase::Load, f.parameterNumber = 0; }), true},
      // A thread that ran on after its call: its instruction and its access, wherever the
      // access landed.
      {"a thread's write, landing elsewhere",
       With(InImage(), [](Finding& f) { f.phase = Phase::Thread, f.callKind = f.function = 0; }),
       With(InImage(),
            [](Finding& f) {
              f.phase = Phase::Thread, f.callKind = f.function = 0;
              f.rule = Rule::ThreadOutlivedCall, f.flags &= ~FaultFacts::kHandle;
              f.flags |= FaultFacts::kException, f.exception = 0xC0000005;
            }),
       true},
      {"a thread's write and read by one instruction",
       With(InImage(), [](Finding& f) { f.phase = Phase::Thread; }),
       With(InImage(), [](Finding& f) { f.phase = Phase::Thread, f.access = Access::Read; }),
       false},
      {"a thread's write by another instruction",
       With(InImage(), [](Finding& f) { f.phase = Phase::Thread; }),
       With(InImage(), [](Finding& f) { f.phase = Phase::Thread, f.offset = 0x1040; }), false},
      {"a thread's write and the call's", InImage(),
       With(InImage(), [](Finding& f) { f.phase = Phase::Thread; }), false},
      {"a thread's rule that no instruction places",
       With(Convention(), [](Finding& f) { f.phase = Phase::Thread; }),
       With(Convention(), [](Finding& f) { f.phase = Phase::Thread; }), false},
      // What nothing places.
      {"no rule", Finding(), Finding(), false},
      {"no rule and a rule", Finding(), InImage(), false},
      {"the host's failure", With(Finding(), [](Finding& f) { f.rule = Rule::HostFailure; }),
       With(Finding(), [](Finding& f) { f.rule = Rule::HostFailure; }), false},
      {"a record written over", With(Convention(), [](Finding& f) { f.rule = Rule::RecordBroken; }),
       With(Convention(), [](Finding& f) { f.rule = Rule::RecordBroken; }), false},
      {"a process that ended", With(Convention(), [](Finding& f) { f.rule = Rule::UnexpectedEnd; }),
       With(Convention(), [](Finding& f) { f.rule = Rule::UnexpectedEnd; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cvhost::SameFault(c.a, c.b), c.same) << c.what;
    EXPECT_EQ(cvhost::SameFault(c.b, c.a), c.same) << c.what << ", the other way round";
  }
}

// A finding as the child writes it and the parent reads it: every field comes back.
TEST(CvhostRecordParts, ReadsAFindingAsTheChildWroteIt) {
  for (const Finding& written : {InImage(), InModule(), Convention(), Hang()}) {
    auto record = EmptyRecord();
    cvhost::WriteResult(record.get(), 0, static_cast<uint32_t>(Verdict::Failed), "m", written);
    const cvhost::ChildProcess::Report report = cvhost::ChildProcess::ReadRecord(*record);
    const Finding& read = report.finding;
    const std::string what = cvhost::RuleName(written.rule);
    EXPECT_EQ(report.broken, "") << what;
    EXPECT_EQ(std::make_tuple(read.rule, read.phase, read.callKind, read.function, read.condition,
                              read.parameterNumber, read.parameterSeed, read.access, read.flags,
                              read.address, read.instruction, read.offset, read.callerOffset,
                              read.handle, read.exception, read.module, read.detail),
              std::make_tuple(written.rule, written.phase, written.callKind, written.function,
                              written.condition, written.parameterNumber, written.parameterSeed,
                              written.access, written.flags, written.address, written.instruction,
                              written.offset, written.callerOffset, written.handle,
                              written.exception, written.module, written.detail))
        << what;
  }
}

// A fault's report: its facts in the call under way, with that call's parameter; on a thread of
// the plug-in's, in no call. A call that validate ends is said in the call under way, unless the
// record holds none that a host wrote.
TEST(CvhostRecordParts, PlacesAFaultInTheCallUnderWay) {
  auto record = EmptyRecord();
  const cvhost::FindingFacts facts = cvhost::FactsOf(InImage());
  record->fault = facts.fault;
  record->call = facts.call;
  record->parameter.number = 3;
  record->parameter.seedLow = 5;
  const std::string line = "cvhost: plug-in fault: write\r\n";
  std::copy(line.begin(), line.end(), record->message);
  record->messageLength = static_cast<uint32_t>(line.size());
  record->faultKind = static_cast<LONG>(cvhost::FaultKind::Rule);
  cvhost::ChildProcess::Report report = cvhost::ChildProcess::ReadRecord(*record);
  EXPECT_EQ(report.broken, "");
  EXPECT_TRUE(cvhost::SameFault(report.finding, InImage())) << "the fault in its call";
  EXPECT_EQ(report.finding.parameterNumber, 3u);
  const cvhost::ValidateOptions options;
  const CheckResult taken =
      cvhost::ResultOfRecord(report, 7, cvhost::ChildProcess::Ending::Ended, options);
  EXPECT_EQ(taken.verdict, Verdict::Failed);
  EXPECT_EQ(taken.finding.rule, Rule::HandleEnd);
  record->fault.flags |= FaultFacts::kThread;
  report = cvhost::ChildProcess::ReadRecord(*record);
  EXPECT_EQ(report.finding.phase, Phase::Thread) << "a thread's fault";
  EXPECT_EQ(std::make_tuple(report.finding.function, report.finding.condition,
                            report.finding.parameterNumber),
            std::make_tuple(0u, std::string(), 0u))
      << "a thread's fault in the call under way";
  // A call that did not return.
  const CheckResult late =
      cvhost::ResultOfRecord(report, 7, cvhost::ChildProcess::Ending::CallTooLong, options);
  EXPECT_EQ(late.verdict, Verdict::Error);
  EXPECT_TRUE(cvhost::SameFault(late.finding, With(Hang(),
                                                   [](Finding& f) {
                                                     f.function = 0, f.parameterNumber = 3,
                                                     f.condition = "on a plain host";
                                                   })))
      << "the call under way, with its parameter";
  record->call.phase = 77;
  report = cvhost::ChildProcess::ReadRecord(*record);
  const CheckResult unplaced =
      cvhost::ResultOfRecord(report, 7, cvhost::ChildProcess::Ending::CallTooLong, options);
  EXPECT_EQ(unplaced.message.compare(0, 24, "did not return within 10"), 0) << unplaced.message;
  EXPECT_EQ(std::make_tuple(unplaced.finding.rule, unplaced.finding.phase),
            std::make_tuple(Rule::Timeout, Phase::None))
      << "a call under way that no host wrote";
}

// Anything in a finding that no host writes makes the record no host's: a value past the last,
// a flag without meaning, a text that runs past its field or holds what is no printable ASCII.
TEST(CvhostRecordParts, RefusesAFindingThatNoHostWrites) {
  struct Case {
    const char* what;
    void (*spoil)(cvhost::FindingFacts&);
    std::string broken;
  };
  const Case cases[] = {
      {"a rule past the last",
       [](cvhost::FindingFacts& f) { f.fault.rule = static_cast<uint32_t>(Rule::kCount); },
       "a finding of rule " + std::to_string(static_cast<uint32_t>(Rule::kCount))},
      {"every bit of the rule", [](cvhost::FindingFacts& f) { f.fault.rule = 0xFFFFFFFFu; },
       "a finding of rule 4294967295"},
      {"a phase past the last", [](cvhost::FindingFacts& f) { f.call.phase = 6; },
       "a finding of phase 6"},
      {"an access past the last", [](cvhost::FindingFacts& f) { f.fault.access = 4; },
       "a finding of access 4"},
      {"a flag without meaning", [](cvhost::FindingFacts& f) { f.fault.flags |= 256; },
       "a finding with the flags 279"},
      {"a call kind past a byte", [](cvhost::FindingFacts& f) { f.call.callKind = 256; },
       "a finding of call kind 256"},
      {"a module that fills its field",
       [](cvhost::FindingFacts& f) { std::fill(f.fault.module, f.fault.module + 64, 'a'); },
       "a finding's module that does not end within its 64 bytes"},
      {"a detail with a control character",
       [](cvhost::FindingFacts& f) {
         f.fault.detail[0] = 'a';
         f.fault.detail[1] = 7;
       },
       "a finding's detail with the byte 7 in it"},
      {"a condition with a byte past ASCII",
       [](cvhost::FindingFacts& f) { f.call.condition[0] = static_cast<char>(0xE9); },
       "a finding's host condition with the byte 233 in it"},
      {"a condition that fills its field",
       [](cvhost::FindingFacts& f) {
         std::fill(f.call.condition, f.call.condition + sizeof f.call.condition, 'x');
       },
       "a finding's host condition that does not end within its 320 bytes"},
      {"particulars without a rule", [](cvhost::FindingFacts& f) { f.fault.rule = 0; },
       "a finding's particulars without its rule"},
  };
  for (const Case& c : cases) {
    auto record = EmptyRecord();
    cvhost::WriteResult(record.get(), 0, static_cast<uint32_t>(Verdict::Failed), "m", InImage());
    c.spoil(record->finding);
    const cvhost::ChildProcess::Report report = cvhost::ChildProcess::ReadRecord(*record);
    EXPECT_EQ(report.broken, c.broken) << c.what;
    const CheckResult taken = cvhost::ResultOfRecord(report, 0, cvhost::ChildProcess::Ending::Ended,
                                                     cvhost::ValidateOptions());
    EXPECT_EQ(taken.verdict, Verdict::Error) << c.what;
    EXPECT_EQ(taken.finding.rule, Rule::RecordBroken) << c.what;
    // The same in a fault's report.
    auto faulted = EmptyRecord();
    faulted->fault = record->finding.fault;
    faulted->call = record->finding.call;
    faulted->message[0] = 'x';
    faulted->messageLength = 1;
    EXPECT_EQ(cvhost::ChildProcess::ReadRecord(*faulted).broken, c.broken) << c.what << ", a fault";
  }
}

// The finding of one check, in the JSON report: with the run's facts.
std::string FindingJson(const ReportedCheck& check, const RunFacts& facts) {
  const std::string json = cvhost::JsonReport(facts, {check});
  const std::string key = "\"finding\": ";
  const size_t at = json.find(key);
  return at == std::string::npos
             ? json
             : json.substr(at + key.size(), json.rfind("}\n  ]") - at - key.size());
}

// Each field of a finding where the report gives it, null where the check knows none.
TEST(CvhostReportParts, GivesAFindingInFieldsOfItsOwn) {
  RunFacts facts;
  facts.functionNames = {"Echo-Text", "Echo-Wait"};
  ReportedCheck inImage = Reported("c", Verdict::Failed, "m", 0, 0, 0);
  inImage.result.finding = InImage();
  inImage.parameter = {true, 3,    18446744073709551615ull, "the parameter \"\\x01\" (1 byte)",
                       1,    true, std::string("\x01", 1),  ""};
  ReportedCheck inModule = Reported("c", Verdict::Error, "m", 0, 0, 0);
  inModule.result.finding =
      With(InModule(), [](Finding& f) { f.phase = Phase::Thread, f.flags |= FaultFacts::kThread; });
  ReportedCheck init = Reported("c", Verdict::Failed, "m", 0, 0, 0);
  init.result.finding = With(Convention(), [](Finding& f) {
    f.phase = Phase::Init, f.callKind = 0, f.condition.clear(), f.parameterNumber = 0;
  });
  ReportedCheck unregistered = Reported("c", Verdict::Failed, "m", 0, 0, 0);
  unregistered.result.finding = With(Convention(), [](Finding& f) { f.function = 2; });
  unregistered.parameter = {true, 400, 5, "64 KiB of 9", 65536, false, "", "C:\\p\\c-5-400.bin"};
  ReportedCheck kind = Reported("c", Verdict::Failed, "m", 0, 0, 0);
  kind.result.finding = With(Convention(), [](Finding& f) { f.callKind = 6, f.function = 0; });
  struct Case {
    const char* what;
    ReportedCheck check;
    std::string json;
  };
  const Case cases[] = {
      {"in the plug-in's image", inImage,
       "{\"rule\": \"past-handle-end\", \"kind\": \"rule\", \"phase\": \"call\", \"callKind\": 3, "
       "\"function\": {\"index\": 0, \"name\": \"Echo-Text\"}, \"condition\": \"on a plain host\", "
       "\"parameter\": {\"number\": 3, \"seed\": \"18446744073709551615\", \"label\": \"the "
       "parameter \\\"\\\\x01\\\" (1 byte)\", \"size\": 1, \"bytes\": \"01\", \"file\": null}, "
       "\"access\": \"write\", \"address\": 22024192, \"instruction\": {\"address\": 268439685, "
       "\"inPlugin\": true, \"module\": null, \"offset\": 4229, \"calledFromOffset\": null}, "
       "\"handle\": 2, \"exception\": null, \"detail\": null}"},
      {"in a module, on a thread", inModule,
       "{\"rule\": \"access-violation\", \"kind\": \"crash\", \"phase\": \"thread\", \"callKind\": "
       "null, \"function\": null, \"condition\": \"on a plain host\", \"parameter\": null, "
       "\"access\": \"read\", \"address\": 0, \"instruction\": {\"address\": 1996493364, "
       "\"inPlugin\": false, \"module\": \"msvcrt.dll\", \"offset\": 4660, \"calledFromOffset\": "
       "4106}, \"handle\": null, \"exception\": 3221225477, \"detail\": null}"},
      {"in CallInit", init,
       "{\"rule\": \"calling-convention\", \"kind\": \"rule\", \"phase\": \"init\", \"callKind\": "
       "null, \"function\": null, \"condition\": null, \"parameter\": null, \"access\": null, "
       "\"address\": null, \"instruction\": null, \"handle\": null, \"exception\": null, "
       "\"detail\": \"EDI\"}"},
      {"of a function it does not register, with a saved parameter", unregistered,
       "{\"rule\": \"calling-convention\", \"kind\": \"rule\", \"phase\": \"call\", \"callKind\": "
       "3, "
       "\"function\": {\"index\": 2, \"name\": null}, \"condition\": \"on a plain host\", "
       "\"parameter\": {\"number\": 400, \"seed\": \"5\", \"label\": \"64 KiB of 9\", \"size\": "
       "65536, \"bytes\": null, \"file\": \"C:\\\\p\\\\c-5-400.bin\"}, \"access\": null, "
       "\"address\": null, \"instruction\": null, \"handle\": null, \"exception\": null, "
       "\"detail\": \"EDI\"}"},
      {"of a kind the host does not define", kind,
       "{\"rule\": \"calling-convention\", \"kind\": \"rule\", \"phase\": \"call\", \"callKind\": "
       "6, "
       "\"function\": null, \"condition\": \"on a plain host\", \"parameter\": null, \"access\": "
       "null, \"address\": null, \"instruction\": null, \"handle\": null, \"exception\": null, "
       "\"detail\": \"EDI\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(FindingJson(c.check, facts), c.json) << c.what;
}

// The rules the shipped schema names are the rules a report gives, each under its name.
TEST(CvhostReportParts, TheSchemaNamesEveryRule) {
  const nlohmann::json schema = nlohmann::json::parse(ReadWholeFile(REPORT_SCHEMA), nullptr, false);
  ASSERT_FALSE(schema.is_discarded()) << REPORT_SCHEMA;
  const nlohmann::json& named =
      Field(Field(Field(Field(Field(schema, "$defs"), "finding"), "properties"), "rule"), "enum");
  ASSERT_TRUE(named.is_array()) << "no enum of the finding's rules in " << REPORT_SCHEMA;
  std::vector<std::string> inSchema, inCvhost;
  for (const nlohmann::json& name : named)
    inSchema.push_back(name.is_string() ? name.get<std::string>() : "");
  for (uint32_t rule = 1; rule < static_cast<uint32_t>(Rule::kCount); ++rule) {
    inCvhost.push_back(cvhost::RuleName(static_cast<Rule>(rule)));
  }
  EXPECT_EQ(inSchema, inCvhost);
  EXPECT_EQ(cvhost::RuleName(Rule::kCount), nullptr);
}

// What a run prints of its checks' results, on standard output: run's printing captured in a
// file of its own.
class CapturedOutput {
 public:
  CapturedOutput() {
    char folder[MAX_PATH];
    GetTempPathA(sizeof folder, folder);
    path_ = std::string(folder) + "kvhush-parts-" + std::to_string(GetCurrentProcessId()) + ".txt";
    std::fflush(stdout);
    kept_ = _dup(1);
    const int file = _open(path_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
    _dup2(file, 1);
    _close(file);
  }
  ~CapturedOutput() {
    End();
    DeleteFileA(path_.c_str());
  }
  std::string End() {
    if (kept_ >= 0) {
      std::fflush(stdout);
      _dup2(kept_, 1);
      _close(kept_);
      kept_ = -1;
    }
    return ReadWholeFile(path_);
  }

 private:
  std::string path_;
  int kept_ = -1;
};

// Each fault in full once, in the registry's order whatever order the checks end in; each other
// check that found it in a short line that names the first, its own verdict kept; the reports
// with every check's verdict and whole message.
TEST(CvhostRunParts, TellsEachFaultOnceInTheRegistrysOrder) {
  const std::vector<const cvhost::Check*> checks = {
      cvhost::FindCheck("memory-bounds"),     cvhost::FindCheck("answer-written"),
      cvhost::FindCheck("answer-terminator"), cvhost::FindCheck("failed-resize"),
      cvhost::FindCheck("resize-moves"),      cvhost::FindCheck("size-query-moves")};
  for (const cvhost::Check* check : checks) ASSERT_NE(check, nullptr);
  cvhost::ValidateOptions options;
  const auto fail = [](Verdict verdict, const std::string& message, const Finding& found) {
    CheckResult result = CheckResult::Fail(message).Found(found);
    result.verdict = verdict;
    return result;
  };
  std::string printed;
  std::vector<ReportedCheck> reported;
  {
    CapturedOutput output;
    cvhost::RunResults results(options, checks);
    const Finding other = With(InImage(), [](Finding& f) { f.offset = 0x2000; });
    // The last first: nothing is printed before the checks before it are settled.
    results.Settle(5, fail(Verdict::Failed, "third write", InImage()));
    results.Settle(4, fail(Verdict::Error, "a crash there", InImage()));
    results.Settle(3, CheckResult::Pass());
    results.Settle(2, fail(Verdict::Failed, "another write", other));
    results.Settle(1, fail(Verdict::Failed, "second write", InImage()));
    results.Settle(0, fail(Verdict::Failed, "first write", InImage()));
    reported = results.Reported();
    printed = output.End();
  }
  EXPECT_EQ(printed,
            "FAIL  memory-bounds: first write\n"
            "FAIL  answer-written: the same fault as memory-bounds (see above)\n"
            "FAIL  answer-terminator: another write\n"
            "pass  failed-resize\n"
            "ERROR  resize-moves: a crash there\n"
            "FAIL  size-query-moves: the same fault as memory-bounds (see above)\n");
  const std::vector<std::string> sameAs = {"", "memory-bounds", "", "", "", "memory-bounds"};
  const std::vector<std::string> messages = {"first write",   "second write", "another write", "",
                                             "a crash there", "third write"};
  ASSERT_EQ(reported.size(), checks.size());
  for (size_t i = 0; i < reported.size(); ++i) {
    EXPECT_EQ(reported[i].sameFaultAs, sameAs[i]) << reported[i].name;
    EXPECT_EQ(reported[i].result.message, messages[i]) << reported[i].name;
    EXPECT_EQ(reported[i].description, checks[i]->description) << reported[i].name;
  }
}

// ---------------------------------------------------------------------------------------------
// The patterns of --only and --skip.

TEST(CvhostPatternParts, MatchesAtTheEdges) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  for (const Case& c : {
           Case{"memory-bounds", "memory-bounds", true},
           // A trailing * matches nothing, or anything.
           {"memory-bounds*", "memory-bounds", true},
           {"memory-bounds**", "memory-bounds", true},
           {"memory-*", "memory-bounds", true},
           {"*-bounds", "memory-bounds", true},
           {"*", "memory-bounds", true},
           {"m*s", "memory-bounds", true},
           {"memory-bounds*x", "memory-bounds", false},
           // ? is one character: at the end too, never none.
           {"memory-bound?", "memory-bounds", true},
           {"?emory-bounds", "memory-bounds", true},
           {"memory-bounds?", "memory-bounds", false},
           {"memory-bound??", "memory-bounds", false},
           {"?memory-bounds", "memory-bounds", false},
           {"memory-bound", "memory-bounds", false},
           {"memory-boundsx", "memory-bounds", false},
           // Letters of either case, ASCII only: not the characters around A to Z, nor other
           // code pages' capitals.
           {"MEMORY-BOUNDS", "memory-bounds", true},
           {"memory-bounds", "MEMORY-BOUNDS", true},
           {"Az", "aZ", true},
           {"@", "`", false},
           {"`", "@", false},
           {"[", "{", false},
           {"{", "[", false},
           {"\xC9", "\xE9", false},
           {"\xE9", "\xC9", false},
           {"\xC9", "\xC9", true},
       }) {
    EXPECT_EQ(cvhost::MatchesAny({c.pattern}, c.name), c.matches)
        << "pattern [" << c.pattern << "], name [" << c.name << "]";
  }
  EXPECT_FALSE(cvhost::MatchesAny({}, "memory-bounds"));
  EXPECT_TRUE(cvhost::MatchesAny({"init-*", "memory-bound?"}, "memory-bounds"));
}

// The comparison of the block before and after a call, to both of its ends and to both edges of
// the bytes a call may write: each byte changed alone.
TEST(CvhostBlockParts, ComparesTheBlockToItsEdges) {
  const std::vector<uint8_t> before(cvhost::kBlockSize, 0x5A);
  struct Case {
    size_t changed;
    size_t allowedFrom, allowedTo;  // the bytes the call may write, allowedTo excluded
    bool seen;
  };
  const size_t last = cvhost::kBlockSize - 1;
  const Case cases[] = {
      {0, 0, 0, true},     {last, 0, 0, true},  {23, 24, 28, true},
      {24, 24, 28, false}, {27, 24, 28, false}, {28, 24, 28, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> after = before;
    after[c.changed] ^= 1;
    const std::string said = cvhost::ChangedByte(before, after, c.allowedFrom, c.allowedTo);
    EXPECT_EQ(said.empty(), !c.seen) << "byte " << c.changed << " with " << c.allowedFrom << " to "
                                     << c.allowedTo << " allowed: [" << said << "]";
    if (c.seen) {
      EXPECT_EQ(said.find("byte " + std::to_string(c.changed) + " of the call block"), 0u) << said;
    }
  }
}

std::string Hex(ULONGLONG value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The stand-in for GetTickCount64 reads the library's GetTickCount64, all 64 bits of it, and
// where the library has none, the system's 32-bit GetTickCount. This program links the stand-in
// in place of its own import too: KERNEL32.dll's routine is read here by its address.
TEST(CvhostTickCountParts, ReadsTheLibrarysGetTickCount64OrElseGetTickCount) {
  HMODULE fixture = LoadLibraryA(TICK_ROUTINES_DLL);
  ASSERT_NE(fixture, nullptr) << "cannot load " << TICK_ROUTINES_DLL << ": error "
                              << GetLastError();
  const ULONGLONG fixtureCount = cvhost::TickCount64In(fixture);
  FreeLibrary(fixture);
  EXPECT_EQ(Hex(fixtureCount), "0x123456789abc") << "the stand-in on " TICK_ROUTINES_DLL
                                                    ", whose GetTickCount64 answers 0x123456789abc "
                                                    "and GetTickCount 0x9abc";

  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  using Routine = ULONGLONG(WINAPI*)();
  const auto system64 = reinterpret_cast<Routine>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTickCount64")));
  ASSERT_NE(system64, nullptr) << "KERNEL32.dll has no GetTickCount64";
  const ULONGLONG before64 = system64();
  const ULONGLONG count64 = cvhost::TickCount64In(kernel32);
  const ULONGLONG after64 = system64();
  EXPECT_TRUE(before64 <= count64 && count64 <= after64)
      << "the stand-in on KERNEL32.dll: expected KERNEL32.dll's GetTickCount64, from "
      << Hex(before64) << " to " << Hex(after64) << ", got " << Hex(count64);

  // This program exports nothing. The 32-bit count may wrap between the readings.
  const DWORD before = GetTickCount();
  const ULONGLONG count = cvhost::TickCount64In(GetModuleHandleA(nullptr));
  const DWORD after = GetTickCount();
  EXPECT_TRUE(count <= 0xFFFFFFFFu && static_cast<DWORD>(count) - before <= after - before)
      << "the stand-in on a library without GetTickCount64: expected GetTickCount's count, from "
      << Hex(before) << " to " << Hex(after) << ", got " << Hex(count);
}

}  // namespace
