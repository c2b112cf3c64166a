#include "check_support.h"

#include <algorithm>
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
  Parameter parameter;
  parameter.bytes = bytes;
  // FNV-1a, once for all the calls that take the parameter.
  parameter.hash = 0xCBF29CE484222325ull;
  for (unsigned char c : bytes) parameter.hash = (parameter.hash ^ c) * 0x100000001B3ull;
  if (bytes.empty()) {
    parameter.label = "the empty parameter";
  } else if (what.empty() || bytes.size() <= kShownBytes) {
    parameter.label = "the parameter \"" + Printable(bytes) + "\" (" + size + ")";
  } else {
    parameter.label = what + " (" + size + ")";
  }
  return parameter;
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

namespace {

uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The list of a level before --parameter and the user's own.
std::vector<Parameter> GeneratedParameters(Level level, uint64_t seed) {
  std::vector<Parameter> list = {Named("")};
  std::set<std::string> numbers;
  auto number = [&](const std::string& text) {
    if (numbers.insert(text).second) list.push_back(Named(text));
  };
  auto text = [&](const std::string& bytes) { list.push_back(Named(bytes)); };
  const bool quick = level == Level::Quick;
  if (quick) {
    // A few of each kind: digits, the edges of the pause and of 32 bits, the forms of numbers,
    // texts, the bytes at the edges of ASCII, all bytes, a long one.
    for (const char* digits : {"0", "1", "-1", "250", "2000", "2001", "4294967295", "4294967296",
                               " 42", "4.2", "1e3", "+5"}) {
      number(digits);
    }
    for (const char* words : {"abc", "\t\r\n", "\"quoted\""}) text(words);
    for (int byte : {0x00, 0x7F, 0x80, 0xFF}) text(std::string(1, static_cast<char>(byte)));
  } else {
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
    for (const char* words : {"abc", "Hello, world", " 250 ms", "\t\r\n", "%s%n%x", "\"quoted\""}) {
      text(words);
    }
    for (int byte = 0; byte < 256; ++byte) text(std::string(1, static_cast<char>(byte)));
  }
  std::string every;
  for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);
  list.push_back(Named(every, "a parameter of every byte 0x00 to 0xFF, in order"));
  std::string digits;
  while (digits.size() < 4096) digits += "1234567890";
  list.push_back(
      Named(digits.substr(0, 4096), "a parameter of the digits 1234567890 again and again"));
  if (!quick) {
    list.push_back(Named(std::string(65535, 'x'), "a parameter of the letter x again and again"));
  }
  list.push_back(Named(std::string(65536, '9'), "a parameter of the digit 9 again and again"));

  std::mt19937_64 random(seed);
  const int count = quick ? 4 : level == Level::Standard ? 16 : 64;
  for (int n = 1; n <= count; ++n) {
    // Mostly short, now and then up to 64 KiB.
    const size_t length = n % 8 == 0 ? random() % 65537 : random() % 300;
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    list.push_back(Named(
        bytes, "the random parameter " + std::to_string(n) + " of seed " + std::to_string(seed)));
  }
  return list;
}

std::vector<Parameter> AllParameters(const ValidateOptions& options) {
  std::vector<Parameter> list;
  if (!options.onlyUserParameters) list = GeneratedParameters(options.level, options.seed);
  for (size_t n = 0; n < options.userParameters.size(); ++n) {
    Parameter own = Named(options.userParameters[n], "your parameter " + std::to_string(n + 1));
    if (own.label.compare(0, 4, "the ") == 0) own.label = "your " + own.label.substr(4);
    own.own = true;
    if (n < options.userParameterFiles.size()) own.file = options.userParameterFiles[n];
    list.push_back(own);
  }
  for (size_t n = 0; n < list.size(); ++n) list[n].number = static_cast<uint32_t>(n + 1);
  return list;
}

ParameterMark* gParameterMark = nullptr;

}  // namespace

std::vector<Parameter> ValidationParameters(const ValidateOptions& options) {
  std::vector<Parameter> list = AllParameters(options);
  if (options.parameterNumber == 0) return list;
  if (options.parameterNumber > list.size()) return {};
  return {list[options.parameterNumber - 1]};
}

size_t ParameterCount(ValidateOptions options) {
  options.parameterNumber = 0;
  return AllParameters(options).size();
}

int16_t RandomFailureCode(uint64_t seed) {
  std::mt19937_64 random(seed ^ 0x5EEDC0DEull);
  for (;;) {
    const auto code = static_cast<int16_t>(random());
    if (code != 0 && code != kMemFullError) return code;
  }
}

uint64_t CallSeed(uint64_t seed, uint32_t index, const Parameter& parameter) {
  return Mix(Mix(seed ^ parameter.hash) + index);
}

uint64_t RoundSeed(uint64_t seed, unsigned round) {
  return round == 0 ? seed : Mix(seed + 0x9E3779B97F4A7C15ull * round) % 1000000000000ull;
}

std::string SavedParameterPath(const ValidateOptions& options, const std::string& check,
                               uint32_t number) {
  std::string dir = options.saveParamsDir;
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + check + "-" + std::to_string(options.seed) + "-" + std::to_string(number) + ".bin";
}

void SetParameterMark(ParameterMark* mark) { gParameterMark = mark; }

LoadedPlugin::~LoadedPlugin() {
  if (host != nullptr && !waitedForThreads) WaitForThreads();
  EmulatedHost::End(std::move(host));
}

std::vector<PluginThread> LoadedPlugin::WaitForThreads() {
  waitedForThreads = true;
  // The last call's handles go as a host lets them go once the call has returned, so that a
  // thread of the plug-in's that still uses them faults in the time it gets.
  if (host != nullptr) host->ReleaseHandles();
  return ThreadsStillRunning(threadMark, kThreadGraceMs);
}

bool LoadForCheck(const ValidateOptions& options, bool initialise, LoadedPlugin* plugin,
                  CheckResult* failure, bool guardCheck) {
  plugin->host = std::make_unique<EmulatedHost>();
  plugin->host->SetGuardCheck(guardCheck);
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
    const int64_t index = plugin->host->file().FunctionIndex(name);
    if (index < 0) {
      *failure =
          CheckResult::Fail(NoSuchFunctionMessage(options.plugin, plugin->host->file(), name));
      return false;
    }
    plugin->selected.push_back(static_cast<uint32_t>(index));
  }
  // A pause takes no time, and a plug-in that waits by watching the counter sees it move.
  plugin->host->SetClock(ClockMode::Fake, FakeClockSettings{1000000, 0, 1});
  if (initialise) {
    const std::string version = std::to_string(options.hostVersion);
    SetCallNote("in CallInit, announcing host interface version " + version);
    const EmulatedHost::InitResult init = plugin->host->Initialise(options.hostVersion);
    SetCallNote("");
    plugin->initRegisters = init.registers;
    plugin->initialised = true;
    plugin->initReply = init.reply;
    if (!init.replied) {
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

const Condition kPlainHost = {"on a plain host"};

std::string Where(const ValidateOptions& options, const LoadedPlugin& plugin, uint32_t index,
                  const Parameter& parameter, const Condition& condition) {
  const uint32_t calls = std::max(options.callsPerParameter, condition.repeatCalls);
  std::string where;
  where.reserve(512);
  where.append("in the call of function ")
      .append(std::to_string(index))
      .append(" \"")
      .append(Printable(plugin.names[index]))
      .append("\" with ")
      .append(parameter.label)
      .append(", ")
      .append(condition.words)
      .append(" (handle #1 is the parameter, #2 the answer); repeat with: ")
      .append(condition.repeatCalls == 0
                  ? RepeatCheckCommand(options, options.checkName)
                  : RepeatCommand(options, plugin.names[index], parameter, calls));
  return where;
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
  if (gParameterMark != nullptr) {
    gParameterMark->number = parameter.number;
    gParameterMark->seedLow = static_cast<uint32_t>(options.seed);
    gParameterMark->seedHigh = static_cast<uint32_t>(options.seed >> 32);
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
  for (uint32_t index : plugin.selected) {
    for (const Parameter& parameter : parameters) {
      const uint64_t seed = CallSeed(options.seed, index, parameter);
      for (uint32_t call = 0; call < options.callsPerParameter; ++call) {
        const Condition condition = prepare(*plugin.host, seed);
        const CallRecord record =
            MakeCall(options, plugin, index, parameter, condition, earlierAnswer, seed + call);
        const std::string broken = judge ? judge(record, index, parameter) : std::string();
        if (!broken.empty()) return CheckResult::Fail(broken + ", " + record.where);
      }
    }
  }
  return CheckResult::Pass();
}

namespace {

// What no shell changes in double quotes: printable ASCII but for the five that some shell
// expands or ends the quotes at.
bool Quotable(unsigned char c) {
  return c >= 0x20 && c <= 0x7E && c != '"' && c != '$' && c != '`' && c != '%' && c != '!';
}

// What every shell takes as it is without quotes. ASCII by value, not the C runtime's
// classification, which asks after the thread's locale for every character.
bool Plain(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '.' || c == ':' || c == '/' || c == '-';
}

}  // namespace

std::string ShellWord(const std::string& argument) {
  if (argument.empty() || argument.size() > 200) return std::string();
  bool plain = argument[0] != '-';
  for (size_t i = 0; i < argument.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(argument[i]);
    if (!Quotable(c)) return std::string();
    // A backslash is itself in double quotes in all three, but before another one (a POSIX
    // shell takes the pair for one), or before the closing quote (Windows takes it for a quote).
    if (c == '\\' && (i + 1 == argument.size() || argument[i + 1] == '\\')) return std::string();
    plain = plain && Plain(c);
  }
  return plain ? argument : "\"" + argument + "\"";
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

namespace {

// A word of a repeat line: as all three shells take it where one form does, else as cmd.exe does.
std::string Word(const std::string& argument) {
  const std::string word = ShellWord(argument);
  return word.empty() ? QuoteArgument(argument) : word;
}

// "cvhost call --check NAME --seed S [--level L] [--host-version N]": what every repeat starts
// with; the level where the parameters are named by number.
std::string RepeatStart(const ValidateOptions& options, const std::string& check, bool level) {
  std::string command = "cvhost call --check " + check + " --seed " + std::to_string(options.seed);
  if (level && options.level != Level::Standard) {
    command += std::string(" --level ") + LevelName(options.level);
  }
  if (options.hostVersion != kHostInterfaceVersion) {
    command += " --host-version " + std::to_string(options.hostVersion);
  }
  if (options.timeoutMs != 10000)
    command += " --timeout " + std::to_string(options.timeoutMs / 1000);
  return command;
}

// The words that the repeat lines of one check share, made anew only when what they are made of
// changes: every call of a check has its repeat line made before the call, whether it fails or
// not. The checks run on one thread.
struct SharedWords {
  bool made = false;
  std::string plugin, check;  // what they are made of
  uint64_t seed = 0;
  Level level = Level::Standard;
  int16_t hostVersion = 0;
  uint32_t timeoutMs = 0;
  std::string start[2];    // RepeatStart without the level, and with it
  std::string pluginWord;  // the plug-in's path as a word
};
SharedWords gSharedWords;

const SharedWords& SharedRepeatWords(const ValidateOptions& options, const std::string& check) {
  SharedWords& words = gSharedWords;
  if (!words.made || words.plugin != options.plugin || words.check != check ||
      words.seed != options.seed || words.level != options.level ||
      words.hostVersion != options.hostVersion || words.timeoutMs != options.timeoutMs) {
    words.plugin = options.plugin;
    words.check = check;
    words.seed = options.seed;
    words.level = options.level;
    words.hostVersion = options.hostVersion;
    words.timeoutMs = options.timeoutMs;
    words.start[0] = RepeatStart(options, check, false);
    words.start[1] = RepeatStart(options, check, true);
    words.pluginWord = Word(options.plugin);
    words.made = true;
  }
  return words;
}

}  // namespace

std::string RepeatCommand(const ValidateOptions& options, const std::string& function,
                          const Parameter& parameter, uint32_t calls) {
  // The parameter: its text; the file it came from; the file it is saved to; its number.
  std::string text, file;
  bool numbered = false;
  if (parameter.bytes.empty()) {
  } else if (!ShellWord(parameter.bytes).empty()) {
    text = ShellWord(parameter.bytes);
  } else if (parameter.own && !parameter.file.empty() && parameter.file != "-") {
    file = parameter.file;
  } else if (!options.saveParamsDir.empty()) {
    file = SavedParameterPath(options, options.checkName, parameter.number);
  } else if (!parameter.own) {
    numbered = true;
  } else {
    text = QuoteArgument(parameter.bytes);
  }
  const SharedWords& shared = SharedRepeatWords(options, options.checkName);
  std::string command;
  command.reserve(256);
  command += shared.start[numbered ? 1 : 0];
  if (numbered) command.append(" --parameter ").append(std::to_string(parameter.number));
  if (!file.empty()) command.append(" --param-file ").append(Word(file));
  if (calls > 1) command.append(" --calls ").append(std::to_string(calls));
  command.append(" ").append(shared.pluginWord).append(" ").append(Word(function));
  if (!text.empty()) command.append(" ").append(text);
  return command;
}

std::string RepeatCheckCommand(const ValidateOptions& options, const std::string& check) {
  const SharedWords& shared = SharedRepeatWords(options, check);
  std::string command = shared.start[0] + " " + shared.pluginWord;
  if (options.functions.size() == 1) command += " " + Word(options.functions.front());
  return command;
}

}  // namespace cvhost
