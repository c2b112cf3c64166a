/*
 * Builds the whole report as one string, going through the checks twice: first to count the failed
 * and skipped ones, because the counts stand in the opening tags, then to write a testcase for
 * each. Names and messages go through XmlText, which converts them to UTF-8 before escaping them.
 */
#include "junit_report.h"

#include <windows.h>

#include <cstdio>

namespace cvhost {

namespace {

// ANSI text as UTF-8 in an XML attribute or element: markup escaped, control characters that
// XML 1.0 cannot hold written out as \xNN.
std::string XmlText(const std::string& ansi) {
  std::string text;
  // The conversion calls treat a length of 0 as an error, so an empty text skips them. Otherwise
  // it goes through UTF-16, as Windows converts between code pages only by that route.
  if (!ansi.empty()) {
    const int wide =
        MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring characters(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), characters.data(),
                        wide);
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, characters.data(), wide, nullptr, 0, nullptr, nullptr);
    text.assign(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, characters.data(), wide, text.data(), bytes, nullptr, nullptr);
  }
  std::string xml;
  for (unsigned char c : text) {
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
        // This sees UTF-8 bytes, not characters. The bytes of a multi-byte character are 0x80 or
        // above and pass unchanged, as do tab and line ends, which XML 1.0 allows.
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

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

std::string JUnitXml(const std::string& plugin, uint64_t seed,
                     const std::vector<ReportedCheck>& checks, double seconds) {
  size_t failures = 0, skipped = 0;
  for (const ReportedCheck& check : checks) {
    // A comparison adds 0 or 1. A check that warned counts in neither sum, only in the total.
    failures += check.result.verdict == Verdict::Failed;
    skipped += check.result.verdict == Verdict::Skipped;
  }
  // The same attributes serve both the outer and the inner element, since the report holds a
  // single suite. Five checks with one failed and one skipped give tests="5" failures="1"
  // skipped="1".
  const std::string counts = " tests=\"" + std::to_string(checks.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
                             std::to_string(skipped) + "\" time=\"" + Seconds(seconds) + "\"";
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites name=\"cvhost validate\"" + counts + ">\n";
  xml += "  <testsuite name=\"" + XmlText(plugin) + "\"" + counts + ">\n";
  xml += "    <properties>\n      <property name=\"seed\" value=\"" + std::to_string(seed) +
         "\"/>\n    </properties>\n";
  for (const ReportedCheck& check : checks) {
    const CheckResult& result = check.result;
    std::string body;
    // The block is opened only when something goes into it, so no empty properties element is
    // written. A peak of 0 gets no property.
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
        // The message stands twice because XML readers turn line ends in an attribute into spaces,
        // while the element's text keeps them.
        body += "      <failure message=\"" + XmlText(result.message) + "\">" +
                XmlText(result.message) + "</failure>\n";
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
    // Without a body the tag closes itself; otherwise the body goes between an opening and a
    // closing tag.
    xml += "    <testcase classname=\"cvhost.validate\" name=\"" + XmlText(check.name) +
           "\" time=\"" + Seconds(check.seconds) + "\"" +
           (body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n");
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

}  // namespace cvhost
