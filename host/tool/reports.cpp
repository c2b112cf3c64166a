#include "tool/reports.h"

#include <windows.h>

#include <cstdio>

#include "checks/repeat_lines.h"
#include "tool/fixed_point.h"

namespace cvhost {

namespace {

// ANSI text as UTF-8.
std::string Utf8(const std::string& ansi) {
  // The Windows conversion treats a length of 0 as an error, so empty text never gets that far.
  if (ansi.empty()) return std::string();
  // The call without a buffer measures, the next one converts. The length is passed explicitly, so
  // no terminator is counted and a zero byte inside the text is converted like the rest.
  const int wide =
      MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  std::wstring characters(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), characters.data(),
                      wide);
  // For CP_UTF8 the last two arguments must be null, or the call fails.
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, characters.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, characters.data(), wide, text.data(), bytes, nullptr, nullptr);
  return text;
}

// ANSI text in an XML attribute or element: markup escaped, control characters that XML 1.0
// cannot hold written out as \xNN.
std::string XmlText(const std::string& ansi) {
  std::string xml;
  // The bytes are taken as unsigned, so that the parts of a multi-byte UTF-8 character, which are
  // 0x80 and up, don't count as control characters below 0x20. None of them equals a markup
  // character either, so escaping after the conversion cannot split a character.
  for (unsigned char c : Utf8(ansi)) {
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
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          // Byte 0x01 becomes the four characters \x01, which fit the 8 with their terminator.
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02X", c);
          xml += escape;
        } else {
          xml += static_cast<char>(c);
        }
    }
  }
  return xml;
}

// ANSI text as a JSON string, quotes included.
std::string JsonText(const std::string& ansi) {
  // The quotes belong to the result, so callers must add none of their own.
  std::string json = "\"";
  for (unsigned char c : Utf8(ansi)) {
    if (c == '"' || c == '\\') {
      json += '\\';
      json += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      json += escape;
    } else {
      json += static_cast<char>(c);
    }
  }
  return json + "\"";
}

// Both documents write their times through this, so that a time reads the same in either.
std::string Seconds(double seconds) { return FixedPoint(seconds, 3); }

// A 64-bit number as a JSON string, which a reader that takes numbers as doubles keeps whole.
std::string JsonNumberText(uint64_t number) { return "\"" + std::to_string(number) + "\""; }

std::string JsonTextOrNull(const std::string& ansi) {
  return ansi.empty() ? std::string("null") : JsonText(ansi);
}

std::string JsonFlagged(bool known, uint64_t number) {
  return known ? std::to_string(number) : std::string("null");
}

// Bytes in hexadecimal, two lower-case digits each.
std::string Hexadecimal(const std::string& bytes) {
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }
  return hex;
}

// The plug-in's file name, without its folder, as a JUnit class name's last part: every full
// stop made an underscore, since CI systems take what comes before a class name's last full stop
// for its package.
std::string ClassName(const std::string& plugin) {
  std::string name = plugin.substr(
      plugin.find_last_of("\\/:") == std::string::npos ? 0 : plugin.find_last_of("\\/:") + 1);
  for (char& c : name) c = c == '.' ? '_' : c;
  return "cvhost.validate." + name;
}

// A finding's fields, null where the check knows none.
std::string JsonFinding(const ReportedCheck& check, const RunFacts& run) {
  const Finding& f = check.result.finding;
  if (f.rule == Rule::None) return "null";
  std::string json = "{\"rule\": \"" + std::string(RuleName(f.rule)) + "\", \"kind\": \"" +
                     RuleKindName(KindOfRule(f.rule)) + "\", \"phase\": ";
  json +=
      f.phase == Phase::None ? std::string("null") : "\"" + std::string(PhaseName(f.phase)) + "\"";
  json += ", \"callKind\": " + JsonFlagged(f.phase == Phase::Call, f.callKind);
  json += ", \"function\": ";
  if (f.NamesFunction()) {
    json += "{\"index\": " + std::to_string(f.function) + ", \"name\": " +
            (f.function < run.functionNames.size() ? JsonText(run.functionNames[f.function])
                                                   : std::string("null")) +
            "}";
  } else {
    json += "null";
  }
  json += ", \"condition\": " + JsonTextOrNull(f.condition);
  const ReportedParameter& p = check.parameter;
  json += ", \"parameter\": ";
  if (p.known) {
    json += "{\"number\": " + std::to_string(p.number) + ", \"seed\": " + JsonNumberText(p.seed) +
            ", \"label\": " + JsonText(p.label) + ", \"size\": " + std::to_string(p.size) +
            ", \"bytes\": " + (p.shown ? "\"" + Hexadecimal(p.bytes) + "\"" : std::string("null")) +
            ", \"file\": " + JsonTextOrNull(p.file) + "}";
  } else {
    json += "null";
  }
  json += ", \"access\": " + (f.access == Access::None
                                  ? std::string("null")
                                  : "\"" + std::string(AccessName(f.access)) + "\"");
  json += ", \"address\": " + JsonFlagged(f.Has(FaultFacts::kAddress), f.address);
  json += ", \"instruction\": ";
  if (f.Has(FaultFacts::kInstruction)) {
    const bool placed = f.Has(FaultFacts::kInPlugin) || f.Has(FaultFacts::kModule);
    json +=
        "{\"address\": " + std::to_string(f.instruction) +
        ", \"inPlugin\": " + (f.Has(FaultFacts::kInPlugin) ? "true" : "false") + ", \"module\": " +
        (f.Has(FaultFacts::kModule) ? JsonTextOrNull(f.module) : std::string("null")) +
        ", \"offset\": " + JsonFlagged(placed, f.offset) +
        ", \"calledFromOffset\": " + JsonFlagged(f.Has(FaultFacts::kCaller), f.callerOffset) + "}";
  } else {
    json += "null";
  }
  json += ", \"handle\": " + JsonFlagged(f.Has(FaultFacts::kHandle), f.handle);
  json += ", \"exception\": " + JsonFlagged(f.Has(FaultFacts::kException), f.exception);
  json += ", \"detail\": " + JsonTextOrNull(f.detail) + "}";
  return json;
}

// Goes through the whole list for one verdict; the comparison adds 1 or 0.
size_t Count(const std::vector<ReportedCheck>& checks, Verdict verdict) {
  size_t count = 0;
  for (const ReportedCheck& check : checks) count += check.result.verdict == verdict;
  return count;
}

}  // namespace

// The words are keys and values of the JSON report and begin the printed result lines, so changing
// one changes what programs read. The switch has no default, which lets a compiler point out a
// verdict added later; a value outside the enumeration gives "?". The strings are literals and
// need no freeing.
const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Passed:
      return "pass";
    case Verdict::Failed:
      return "fail";
    case Verdict::Skipped:
      return "skip";
    case Verdict::Warned:
      return "warn";
    case Verdict::Error:
      return "error";
  }
  return "?";
}

std::string Iso8601(const SYSTEMTIME& time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", time.wYear, time.wMonth,
                time.wDay, time.wHour, time.wMinute, time.wSecond);
  return text;
}

std::string JUnitXml(const RunFacts& run, const std::vector<ReportedCheck>& checks) {
  const std::string counts = " tests=\"" + std::to_string(checks.size()) + "\" failures=\"" +
                             std::to_string(Count(checks, Verdict::Failed)) + "\" errors=\"" +
                             std::to_string(Count(checks, Verdict::Error)) + "\" skipped=\"" +
                             std::to_string(Count(checks, Verdict::Skipped)) + "\" time=\"" +
                             Seconds(run.seconds) + "\"";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites name=\"" + XmlText(run.command) + "\"" + counts + ">\n";
  xml += "  <testsuite name=\"" + XmlText(run.plugin) + "\"" + counts + " timestamp=\"" +
         run.started + "\" hostname=\"" + XmlText(run.hostname) + "\">\n";
  xml += "    <properties>\n";
  auto property = [&xml](const std::string& name, const std::string& value) {
    xml += "      <property name=\"" + name + "\" value=\"" + XmlText(value) + "\"/>\n";
  };
  property("seed", std::to_string(run.seed));
  property("level", run.level);
  property("host-version", std::to_string(run.hostVersion));
  property("cvhost-version", run.version);
  property("exit-code", std::to_string(run.exitCode));
  property("exit-reason", run.exitReason);
  if (run.fuzz.present) {
    property("fuzz-runs", std::to_string(run.fuzz.runs));
    property("fuzz-batches", std::to_string(run.fuzz.batches));
    property("fuzz-calls", std::to_string(run.fuzz.calls));
  }
  xml += "    </properties>\n";
  for (const ReportedCheck& check : checks) {
    const CheckResult& result = check.result;
    std::string body;
    if (result.peakMemory != 0 || result.verdict == Verdict::Warned) {
      body += "      <properties>\n";
      if (result.peakMemory != 0) {
        body += "        <property name=\"peak-memory-bytes\" value=\"" +
                std::to_string(result.peakMemory) + "\"/>\n";
      }
      if (result.verdict == Verdict::Warned) {
        body += "        <property name=\"warning\" value=\"" + XmlText(result.message) + "\"/>\n";
      }
      body += "      </properties>\n";
    }
    switch (result.verdict) {
      case Verdict::Passed:
        break;
      case Verdict::Failed:
        body += "      <failure message=\"" + XmlText(result.message) + "\">" +
                XmlText(result.message) + "</failure>\n";
        break;
      case Verdict::Error:
        body += "      <error message=\"" + XmlText(result.message) + "\">" +
                XmlText(result.message) + "</error>\n";
        break;
      case Verdict::Skipped:
        body += "      <skipped message=\"" + XmlText(result.message) + "\"/>\n";
        break;
      // Passed, as CI systems count it, with the warning where their reports show a test's
      // output too.
      case Verdict::Warned:
        body += "      <system-out>warning: " + XmlText(result.message) + "</system-out>\n";
        break;
    }
    xml += "    <testcase classname=\"" + XmlText(ClassName(run.plugin)) + "\" name=\"" +
           XmlText(check.name) + "\" time=\"" + Seconds(check.seconds) + "\"" +
           (body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n");
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

std::string JsonReport(const RunFacts& run, const std::vector<ReportedCheck>& checks) {
  std::string json = "{\n";
  json += "  \"formatVersion\": " + std::to_string(kJsonFormatVersion) + ",\n";
  json += "  \"cvhost\": " + JsonText(run.version) + ",\n";
  json += "  \"plugin\": " + JsonText(run.plugin) + ",\n";
  json += "  \"seed\": " + std::to_string(run.seed) + ",\n";
  json += "  \"seedText\": " + JsonNumberText(run.seed) + ",\n";
  json += "  \"roundSeeds\": [";
  for (size_t i = 0; i < run.roundSeeds.size(); ++i) {
    json += (i == 0 ? "" : ", ") + JsonNumberText(run.roundSeeds[i]);
  }
  json += "],\n";
  json += "  \"level\": " + JsonText(run.level) + ",\n";
  json += "  \"hostVersion\": " + std::to_string(run.hostVersion) + ",\n";
  json += "  \"timeoutSeconds\": " + std::to_string(run.timeoutSeconds) + ",\n";
  json += "  \"jobs\": " + std::to_string(run.jobs) + ",\n";
  json += std::string("  \"strict\": ") + (run.strict ? "true" : "false") + ",\n";
  json += "  \"started\": " + JsonText(run.started) + ",\n";
  json += "  \"hostname\": " + JsonText(run.hostname) + ",\n";
  json += "  \"seconds\": " + Seconds(run.seconds) + ",\n";
  json += "  \"exitCode\": " + std::to_string(run.exitCode) + ",\n";
  json += "  \"exitReason\": " + JsonText(run.exitReason) + ",\n";
  if (run.fuzz.present) {
    json += "  \"fuzz\": {\"runs\": " + std::to_string(run.fuzz.runs) +
            ", \"batches\": " + std::to_string(run.fuzz.batches) +
            ", \"calls\": " + std::to_string(run.fuzz.calls) + ", \"findings\": [";
    for (size_t i = 0; i < run.fuzz.findings.size(); ++i) {
      json += std::string(i == 0 ? "" : ", ") +
              "{\"run\": " + std::to_string(run.fuzz.findings[i].first) +
              ", \"file\": " + JsonText(run.fuzz.findings[i].second) + "}";
    }
    json += "]},\n";
  }
  json += "  \"summary\": {";
  const Verdict verdicts[] = {Verdict::Passed, Verdict::Failed, Verdict::Error, Verdict::Warned,
                              Verdict::Skipped};
  for (Verdict verdict : verdicts) {
    json += std::string(verdict == Verdict::Passed ? "" : ", ") + "\"" + VerdictName(verdict) +
            "\": " + std::to_string(Count(checks, verdict));
  }
  json += "},\n  \"checks\": [";
  for (size_t i = 0; i < checks.size(); ++i) {
    const ReportedCheck& check = checks[i];
    // The message without its repeat line, which "repeat" gives.
    json +=
        std::string(i == 0 ? "" : ",") + "\n    {\"name\": " + JsonText(check.name) +
        ", \"description\": " + JsonText(check.description) + ", \"verdict\": \"" +
        VerdictName(check.result.verdict) +
        "\", \"message\": " + JsonText(WithoutRepeatLine(check.result.message)) +
        ", \"seconds\": " + Seconds(check.seconds) + ", \"calls\": " + std::to_string(check.calls) +
        ", \"repeat\": " + (check.repeat.empty() ? std::string("null") : JsonText(check.repeat)) +
        ", \"sameFaultAs\": " + JsonTextOrNull(check.sameFaultAs) +
        ", \"peakMemoryBytes\": " + std::to_string(check.result.peakMemory) +
        ",\n     \"finding\": " + JsonFinding(check, run) + "}";
  }
  json += "\n  ]\n}\n";
  return json;
}

}  // namespace cvhost
