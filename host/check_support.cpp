#include "check_support.h"

#include <cstdio>
#include <random>
#include <set>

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
  std::set<std::string> numbers;
  auto number = [&](const std::string& text) {
    if (numbers.insert(text).second) list.push_back(Named(text));
  };
  for (const char* digits : {"0", "1", "7", "250", "2000", "2001", "65535", "4294967295",
                             "4294967296", "-5", "+5", "0000000250"}) {
    number(digits);
  }
  for (int n = -1; n <= 100; ++n) number(std::to_string(n));
  // The edges of 8, 16, 32 and 64 bits, signed and unsigned, and one beyond each.
  for (const char* edge : {"127",
                           "128",
                           "-128",
                           "-129",
                           "255",
                           "256",
                           "32767",
                           "32768",
                           "-32768",
                           "-32769",
                           "65536",
                           "2147483647",
                           "2147483648",
                           "-2147483648",
                           "-2147483649",
                           "9223372036854775807",
                           "9223372036854775808",
                           "-9223372036854775808",
                           "-9223372036854775809",
                           "18446744073709551615",
                           "18446744073709551616"}) {
    number(edge);
  }
  // Numbers as text has them: leading zeros, signs, blanks, a decimal point, an exponent.
  for (const char* form : {"00", "007", "-0", "+0", "+42", "-042", " 42", "42 ", "\t42", "4 2",
                           "4.2", "42.", ".5", "-.5", "1e3", "4.2E1", "1e-3", "0x10", "1,000"}) {
    number(form);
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

LoadedPlugin::~LoadedPlugin() {
  if (host != nullptr && !waitedForThreads) WaitForThreads();
}

std::vector<PluginThread> LoadedPlugin::WaitForThreads() {
  waitedForThreads = true;
  return ThreadsStillRunning(threadMark, kThreadGraceMs);
}

bool LoadForCheck(const ValidateOptions& options, bool initialise, LoadedPlugin* plugin,
                  CheckResult* failure) {
  plugin->host = std::make_unique<EmulatedHost>();
  std::string error;
  SetCallNote("while the system loaded the plug-in (in its DllMain)");
  const EmulatedHost::LoadResult loaded = plugin->host->Load(options.plugin, &error);
  SetCallNote("");
  plugin->threadMark = ThreadMark();
  if (loaded != EmulatedHost::LoadResult::Loaded) {
    *failure = CheckResult::Fail(error);
    return false;
  }
  plugin->names = plugin->host->file().FunctionNames();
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
    if (plugin->initReply == -1) {
      *failure = CheckResult::Skip("the plug-in refuses host interface version " + version +
                                   " (it answered -1 to CallInit; see init-reply), so no host of "
                                   "that version calls it");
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

const Condition kPlainHost = {"on a plain host", ""};

std::string Where(const ValidateOptions& options, const LoadedPlugin& plugin, uint32_t index,
                  const Parameter& parameter, const Condition& condition) {
  return "in the call of function " + std::to_string(index) + " \"" +
         Printable(plugin.names[index]) + "\" with " + parameter.label + ", " + condition.words +
         " (handle #1 is the parameter, #2 the answer); repeat with: " +
         RepeatCommand(options, condition.callOptions, plugin.names[index], parameter);
}

CallRecord MakeCall(const ValidateOptions& options, LoadedPlugin& plugin, uint32_t index,
                    const Parameter& parameter, const Condition& condition,
                    const std::string& earlierAnswer, uint64_t noiseSeed) {
  EmulatedHost& host = *plugin.host;
  CallRecord record;
  record.where = Where(options, plugin, index, parameter, condition);
  host.ReleaseHandles();
  host.OpenBlock();
  SetCallNote(record.where);
  HostHandle parameterHandle = host.NewHandle(parameter.bytes);
  HostHandle result = host.NewHandle(earlierAnswer);
  if (parameterHandle == nullptr || result == nullptr) {
    HostFailure("it has no memory left for the handles of a call (" +
                std::to_string(parameter.bytes.size()) + " bytes of parameter and " +
                std::to_string(earlierAnswer.size()) + " of answer)");
  }
  host.PrepareBlock(kCallExternal, noiseSeed);
  PutField(host.Block(), kOffsetFunctionIndex, index);
  PutField(host.Block(), kOffsetParameter, parameterHandle);
  PutField(host.Block(), kOffsetResult, result);
  record.blockBefore.assign(host.Block(), host.Block() + kBlockSize);
  host.ClearLog();
  record.registers = host.Call();
  SetCallNote("");
  record.blockAfter.assign(host.Block(), host.Block() + kBlockSize);
  record.changedBeforeBlock = host.ChangedBeforeBlock();
  record.changedPointer = host.ChangedHandlePointer();
  record.answer = host.Contents(result);
  record.parameterAfter = host.Contents(parameterHandle);
  record.log = host.Log();
  if (condition.endMemoryOnReturn) {
    host.SetEndReleasedData(true);
    host.ReleaseHandles();
    host.CloseBlock();
  }
  return record;
}

Prepare Always(const Condition& condition, const std::function<void(EmulatedHost&)>& ready) {
  return [condition, ready](EmulatedHost& host, uint64_t) {
    if (ready) ready(host);
    return condition;
  };
}

CheckResult EveryCall(const ValidateOptions& options, const Prepare& prepare, const Judge& judge,
                      const std::string& earlierAnswer, LoadedPlugin* loaded) {
  LoadedPlugin own;
  LoadedPlugin& plugin = loaded != nullptr ? *loaded : own;
  CheckResult failure;
  if (loaded == nullptr && !LoadForCheck(options, true, &plugin, &failure)) return failure;
  const std::vector<Parameter> parameters = ValidationParameters(options);
  uint64_t calls = 0;
  for (uint32_t index : plugin.selected) {
    for (const Parameter& parameter : parameters) {
      ++calls;
      const Condition condition = prepare(*plugin.host, calls);
      const CallRecord record = MakeCall(options, plugin, index, parameter, condition,
                                         earlierAnswer, options.seed + calls);
      const std::string broken = judge ? judge(record, index, parameter) : std::string();
      if (!broken.empty()) return CheckResult::Fail(broken + ", " + record.where);
    }
  }
  return CheckResult::Pass();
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
