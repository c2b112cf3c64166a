#include "checks/repeat_lines.h"

#include <cstring>

#include "emulation/emulated_host.h"
#include "file/printable.h"

namespace cvhost {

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

// Whether an argument would be taken for an option where it stands before "--".
bool Dashed(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }

// A word of a repeat line: as all three shells take it where one form does, else as cmd.exe does.
// A control character no shell takes from a line that was printed (a line end ends the command,
// a terminal shows a tab as blanks), and the printed line shows it as \xNN: such a word, a
// function's name from the plug-in's file, repeats nothing, and the proof of the line goes on to
// a wider one.
std::string Word(const std::string& argument) {
  const std::string word = ShellWord(argument);
  return word.empty() ? QuoteArgument(PrintableWord(argument)) : word;
}

// "cvhost call --check NAME --seed S [--level L] [--host-version N] [--timeout T]": what every
// repeat starts with. The level is there whenever it is not the default, also where a line's
// parameter is its text, so that each line says the run it comes from.
std::string RepeatStart(const ValidateOptions& options, const std::string& check) {
  std::string command = "cvhost call --check " + check + " --seed " + std::to_string(options.seed);
  if (options.level != Level::Standard) {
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
  std::string start;       // RepeatStart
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
    words.start = RepeatStart(options, check);
    words.pluginWord = Word(options.plugin);
    words.made = true;
  }
  return words;
}

// Two lower-case hexadecimal digits a byte, as --param-hex takes them.
std::string HexDigits(const std::string& bytes) {
  std::string digits;
  digits.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    digits += "0123456789abcdef"[c >> 4];
    digits += "0123456789abcdef"[c & 15];
  }
  return digits;
}

}  // namespace

std::string RepeatCommand(const ValidateOptions& options, const std::string& function,
                          const Parameter& parameter, uint32_t calls) {
  // The parameter: its text; the file it came from; for one of the user's, its bytes in
  // hexadecimal; the file it is saved to; its number.
  std::string text, file, hex;
  bool numbered = false;
  if (parameter.bytes.empty()) {
  } else if (!ShellWord(parameter.bytes).empty()) {
    text = ShellWord(parameter.bytes);
  } else if (parameter.own && !parameter.file.empty() && parameter.file != "-") {
    file = parameter.file;
  } else if (parameter.own && parameter.bytes.size() <= kMostHexBytes) {
    hex = HexDigits(parameter.bytes);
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
  command += shared.start;
  if (numbered) command.append(" --parameter ").append(std::to_string(parameter.number));
  if (!file.empty()) command.append(" --param-file ").append(Word(file));
  if (!hex.empty()) command.append(" --param-hex ").append(hex);
  if (calls > 1) command.append(" --calls ").append(std::to_string(calls));
  // After "--" a word that starts with "-" is the file, the name or the text, not an option.
  if (Dashed(options.plugin) || Dashed(function) || (!text.empty() && Dashed(parameter.bytes))) {
    command.append(" --");
  }
  command.append(" ").append(shared.pluginWord).append(" ").append(Word(function));
  if (!text.empty()) command.append(" ").append(text);
  return command;
}

std::string SmallestRepeatCommand(const ValidateOptions& options, const std::string& function,
                                  const std::string& bytes, const std::string& savedFile,
                                  uint32_t calls) {
  // An option before the plug-in, or the text after the function.
  std::string option, text;
  if (bytes.empty()) return std::string();
  if (!ShellWord(bytes).empty()) {
    text = " " + ShellWord(bytes);
  } else if (bytes.size() <= kMostHexBytes) {
    option = " --param-hex " + HexDigits(bytes);
  } else if (!savedFile.empty()) {
    option = " --param-file " + Word(savedFile);
  } else {
    return std::string();
  }
  const SharedWords& shared = SharedRepeatWords(options, options.checkName);
  std::string command = shared.start + option;
  if (calls > 1) command.append(" --calls ").append(std::to_string(calls));
  return command.append(" ").append(shared.pluginWord).append(" ").append(Word(function)) + text;
}

std::string RepeatCheckCommand(const ValidateOptions& options, const std::string& check) {
  const SharedWords& shared = SharedRepeatWords(options, check);
  std::string command = shared.start;
  // The check as the run made it: each call so many times in a row as its --calls asked.
  if (options.callsPerParameter > 1) {
    command.append(" --calls ").append(std::to_string(options.callsPerParameter));
  }
  const bool named = options.functions.size() == 1;
  if (Dashed(options.plugin) || (named && Dashed(options.functions.front()))) command += " --";
  command += " " + shared.pluginWord;
  if (named) command += " " + Word(options.functions.front());
  return command;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == n) return words;
    std::string word;
    bool quoted = false;
    while (i < n) {
      size_t backslashes = 0;
      while (i < n && line[i] == '\\') ++backslashes, ++i;
      if (i < n && line[i] == '"') {
        word.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          word += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      word.append(backslashes, '\\');
      if (i == n || (!quoted && (line[i] == ' ' || line[i] == '\t'))) break;
      word += line[i++];
    }
    words.push_back(word);
  }
}

namespace {

constexpr char kRepeatMark[] = "repeat with: ";
// How a fault report names a thread of the plug-in's (fault_report.cpp).
constexpr char kLateThread[] = ", by a thread that the plug-in started ";

bool HexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string RepeatLineOf(const std::string& message) {
  const size_t at = message.find(kRepeatMark);
  return at == std::string::npos ? std::string() : message.substr(at + std::strlen(kRepeatMark));
}

std::string WithoutRepeatLine(const std::string& message) {
  std::string text = message.substr(0, message.find(kRepeatMark));
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "; ") == 0) text.resize(text.size() - 2);
  return text;
}

std::string FindingText(const std::string& message, const std::string& label) {
  std::string text = WithoutRepeatLine(message);
  if (!label.empty()) {
    const size_t at = text.find("with " + label);
    if (at != std::string::npos) text.replace(at, 5 + label.size(), "with the call's parameter");
  }
  ReplaceAll(text, "with your ", "with the ");
  for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2)) {
    size_t digits = 0;
    while (at + 2 + digits < text.size() && HexDigit(text[at + 2 + digits])) ++digits;
    if (digits == 8) text.replace(at + 2, 8, "????????");
  }
  // A thread that ran on after its call faults wherever its access landed, which depends on how
  // far the host had got with that call's memory meanwhile; and where several calls of the same
  // function with the same parameter started one (under a check's several host conditions),
  // which of them faults first depends on timing too. Its access and instruction, and the
  // function and parameter of the call that started it, are the finding.
  if (text.find(kLateThread) != std::string::npos) {
    ReplaceAll(text, "access violation: ", "");
    ReplaceAll(text, ", after the call that started the thread had returned", "");
    const size_t address = text.find(" at 0x????????");
    const size_t instruction = text.find(", by the instruction at ");
    if (address != std::string::npos && instruction != std::string::npos && address < instruction) {
      text.erase(address + 14, instruction - address - 14);
    }
    // Up to the end of the parameter's label: "the empty parameter", or "... (N bytes)".
    const size_t with = text.find(" with ", text.find(kLateThread));
    const std::string empty = " with the empty parameter";
    size_t end = std::string::npos;
    if (with != std::string::npos && text.compare(with, empty.size(), empty) == 0) {
      end = with + empty.size();
    } else if (with != std::string::npos) {
      end = text.find(')', text.find(" byte", with));
      if (end != std::string::npos) ++end;
    }
    if (end != std::string::npos) text.resize(end);
  }
  return text;
}

bool SameFinding(const CheckResult& found, const std::string& foundLabel, const CheckResult& again,
                 const std::string& againLabel) {
  return found.verdict == again.verdict && found.versionRefused == again.versionRefused &&
         FindingText(found.message, foundLabel) == FindingText(again.message, againLabel);
}

}  // namespace cvhost

namespace cvhost {

namespace {

bool WordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool EndsWith(const std::string& text, size_t end, const char* tail) {
  const size_t length = std::strlen(tail);
  return end >= length && text.compare(end - length, length, tail) == 0;
}

// The words before a number that name something, rather than measure the parameter.
bool NamingDecimal(const std::string& text, size_t at, size_t end) {
  for (const char* before : {"#", "function ", "ordinal ", "failing with ", "failing with -"}) {
    if (EndsWith(text, at, before)) return true;
  }
  return EndsWith(text, at, "byte ") && text.compare(end, 18, " of the call block") == 0;
}

}  // namespace

std::string FailureShape(const std::string& message, const std::string& label) {
  const std::string text = FindingText(message, label);
  std::string shape;
  shape.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool wordBefore = i > 0 && WordByte(text[i - 1]);
    if (!wordBefore && text.compare(i, 2, "0x") == 0 && i + 2 < text.size() &&
        (HexDigit(text[i + 2]) || text[i + 2] == '?')) {
      size_t end = i + 2;
      while (end < text.size() && (HexDigit(text[end]) || text[end] == '?')) ++end;
      const bool place = EndsWith(text, i, "offset ");
      shape += place ? text.substr(i, end - i) : "0x#";
      i = end;
    } else if (!wordBefore && text[i] >= '0' && text[i] <= '9') {
      size_t end = i;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      const bool word = end < text.size() && WordByte(text[end]);
      shape += word || NamingDecimal(text, i, end) ? text.substr(i, end - i) : "#";
      i = end;
    } else {
      shape += text[i++];
    }
  }
  return shape;
}

bool SameFailure(const CheckResult& found, const std::string& foundLabel, const CheckResult& again,
                 const std::string& againLabel) {
  return found.verdict == again.verdict && found.versionRefused == again.versionRefused &&
         FailureShape(found.message, foundLabel) == FailureShape(again.message, againLabel);
}

}  // namespace cvhost
