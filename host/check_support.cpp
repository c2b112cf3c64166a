#include "check_support.h"

#include <cstdio>
#include <random>

#include "fault_report.h"
#include "plugin_file.h"

namespace cvhost {

namespace {

// Longer parameters are named by what they hold rather than shown.
constexpr size_t kShownBytes = 40;

Parameter Named(const std::string& bytes, const std::string& what = std::string()) {
  const std::string size = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
  if (bytes.empty()) return {bytes, "the empty parameter"};
  if (what.empty() || bytes.size() <= kShownBytes) {
    return {bytes, "the parameter \"" + Printable(bytes) + "\" (" + size + ")"};
  }
  return {bytes, what + " (" + size + ")"};
}

// Whether a command line carries these bytes to cvhost's argv unchanged, in every code page.
bool FitsACommandLine(const std::string& bytes) {
  if (bytes.size() > 200) return false;
  for (unsigned char c : bytes) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::string ChangedByte(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                        size_t allowedFrom, size_t allowedTo) {
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i] == after[i] || (i >= allowedFrom && i < allowedTo)) continue;
    char text[64];
    std::snprintf(text, sizeof text, "byte %u of the call block (0x%02x to 0x%02x)",
                  static_cast<unsigned>(i), before[i], after[i]);
    return text;
  }
  return std::string();
}

std::vector<Parameter> ValidationParameters(const ValidateOptions& options) {
  std::vector<Parameter> list = {Named("")};
  for (const char* digits : {"0", "1", "7", "250", "2000", "2001", "65535", "4294967295",
                             "4294967296", "-5", "+5", "0000000250"}) {
    list.push_back(Named(digits));
  }
  for (const char* text : {"abc", "Hello, world", " 250 ms", "\t\r\n", "%s%n%x", "\"quoted\""}) {
    list.push_back(Named(text));
  }
  for (int byte = 0; byte < 256; ++byte) list.push_back(Named(std::string(1, char(byte))));
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  list.push_back(Named(every, "a parameter of every byte 0x00 to 0xFF, in order"));
  std::string digits;
  while (digits.size() < 4096) digits += "1234567890";
  list.push_back(
      Named(digits.substr(0, 4096), "a parameter of the digits 1234567890 again and again"));
  list.push_back(Named(std::string(65535, 'x'), "a parameter of the letter x again and again"));
  list.push_back(Named(std::string(65536, '9'), "a parameter of the digit 9 again and again"));

  std::mt19937_64 random(options.seed);
  for (int n = 1; n <= 16; ++n) {
    // Mostly short, now and then up to 64 KiB.
    const size_t length = n % 8 == 0 ? random() % 65537 : random() % 300;
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    list.push_back(Named(bytes, "the random parameter " + std::to_string(n) + " of seed " +
                                    std::to_string(options.seed)));
  }
  for (size_t n = 0; n < options.userParameters.size(); ++n) {
    Parameter own = Named(options.userParameters[n], "your parameter " + std::to_string(n + 1));
    if (own.label.compare(0, 4, "the ") == 0) own.label = "your " + own.label.substr(4);
    list.push_back(own);
  }
  return list;
}

int16_t RandomFailureCode(uint64_t seed) {
  std::mt19937_64 random(seed ^ 0x5EEDC0DEull);
  for (;;) {
    const auto code = static_cast<int16_t>(random());
    if (code != 0 && code != kMemFullError) return code;
  }
}

bool LoadForCheck(const ValidateOptions& options, bool initialise, LoadedPlugin* plugin,
                  CheckResult* failure) {
  plugin->host = std::make_unique<EmulatedHost>();
  std::string error;
  if (plugin->host->Load(options.plugin, &error) != EmulatedHost::LoadResult::Loaded) {
    *failure = CheckResult::Fail(error);
    return false;
  }
  plugin->names = FunctionNames(plugin->host->module());
  if (options.functions.empty()) {
    for (uint32_t i = 0; i < plugin->names.size(); ++i) plugin->selected.push_back(i);
  }
  for (const std::string& name : options.functions) {
    uint32_t index = 0;
    while (index < plugin->names.size() && plugin->names[index] != name) ++index;
    if (index == plugin->names.size()) {
      *failure = CheckResult::Fail("the plug-in has no function named \"" + name + "\"");
      return false;
    }
    plugin->selected.push_back(index);
  }
  // A pause takes no time, and a plug-in that waits by watching the counter sees it move.
  plugin->host->SetClock(ClockMode::Fake, FakeClockSettings{1000000, 0, 1});
  if (initialise) {
    EmulatedHost& host = *plugin->host;
    host.PrepareBlock(kCallInit);
    PutField(host.Block(), kOffsetInterfaceVersion, options.hostVersion);
    int32_t noise;
    std::memcpy(&noise, host.Block() + kOffsetResult, sizeof noise);
    const std::string version = std::to_string(options.hostVersion);
    SetCallNote("in CallInit, announcing host interface version " + version);
    plugin->initRegisters = host.Call();
    SetCallNote("");
    plugin->initialised = true;
    std::memcpy(&plugin->initReply, host.Block() + kOffsetResult, sizeof plugin->initReply);
    if (plugin->initReply == noise) {
      *failure = CheckResult::Skip(
          "the plug-in wrote no reply to CallInit announcing host "
          "interface version " +
          version + " (see init-reply), so no host would call it");
      return false;
    }
    if (plugin->initReply < 1 || plugin->initReply > options.hostVersion) {
      *failure = CheckResult::Skip("the plug-in does not take host interface version " + version +
                                   " (it answered " + std::to_string(plugin->initReply) +
                                   " to CallInit; see init-reply), so no host would call it");
      return false;
    }
  }
  return true;
}

std::string QuoteArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped; elsewhere they stay.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

std::string RepeatCommand(const ValidateOptions& options, const std::string& callOptions,
                          const std::string& function, const Parameter& parameter) {
  std::string command = "cvhost call ";
  if (options.hostVersion != kHostInterfaceVersion) {
    command += "--host-version " + std::to_string(options.hostVersion) + " ";
  }
  if (!callOptions.empty()) command += callOptions + " ";
  const bool inAFile = !parameter.bytes.empty() && !FitsACommandLine(parameter.bytes);
  if (inAFile) command += "--param-file FILE ";
  command += QuoteArgument(options.plugin) + " " + QuoteArgument(function);
  if (inAFile) return command + ", FILE holding the bytes of " + parameter.label;
  if (!parameter.bytes.empty()) command += " " + QuoteArgument(parameter.bytes);
  return command;
}

}  // namespace cvhost
