#include "tool/reports.h"

#include <windows.h>

#include <cstdio>

#include "tool/fixed_point.h"

namespace cvhost {

namespace {

// ANSI text as UTF-8.
std::string Utf8(const std::string& ansi) {
  if (ansi.empty()) return std::string();
  const int wide =
      MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  std::wstring characters(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), characters.data(),
                      wide);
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

std::string Seconds(double seconds) { return FixedPoint(seconds, 3); }

size_t Count(const std::vector<ReportedCheck>& checks, Verdict verdict) {
  size_t count = 0;
  for (const ReportedCheck& check : checks) count += check.result.verdict == verdict;
  return count;
}

}  // namespace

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
  xml += "<testsuites name=\"cvhost validate\"" + counts + ">\n";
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
    xml += "    <testcase classname=\"cvhost.validate\" name=\"" + XmlText(check.name) +
           "\" time=\"" + Seconds(check.seconds) + "\"" +
           (body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n");
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

std::string JsonReport(const RunFacts& run, const std::vector<ReportedCheck>& checks) {
  std::string json = "{\n";
  json += "  \"cvhost\": " + JsonText(run.version) + ",\n";
  json += "  \"plugin\": " + JsonText(run.plugin) + ",\n";
  json += "  \"seed\": " + std::to_string(run.seed) + ",\n";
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
    json +=
        std::string(i == 0 ? "" : ",") + "\n    {\"name\": " + JsonText(check.name) +
        ", \"verdict\": \"" + VerdictName(check.result.verdict) +
        "\", \"message\": " + JsonText(check.result.message) +
        ", \"seconds\": " + Seconds(check.seconds) + ", \"calls\": " + std::to_string(check.calls) +
        ", \"repeat\": " + (check.repeat.empty() ? std::string("null") : JsonText(check.repeat)) +
        ", \"peakMemoryBytes\": " + std::to_string(check.result.peakMemory) + "}";
  }
  json += "\n  ]\n}\n";
  return json;
}

}  // namespace cvhost
