#include "checks/parameters.h"

#include <random>
#include <set>

#include "emulation/emulated_host.h"
#include "file/printable.h"

namespace cvhost {

namespace {

// The description in what replaces the bytes in the label when it is given and the parameter has
// more than 40 bytes; a random one of 12 bytes is still shown in full.
Parameter Named(const std::string& bytes, const std::string& what = std::string()) {
  const std::string size = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
  Parameter parameter;
  parameter.bytes = bytes;
  // FNV-1a, once for all the calls that take the parameter.
  parameter.hash = 0xCBF29CE484222325ull;
  // The unsigned type matters: a signed 0xFF would widen to 64 set bits and flip the whole hash,
  // not just its low byte.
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

// The final steps of SplitMix64. Each can be undone, so different inputs give different results; 0
// stays 0.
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
    // A number already in the list keeps its first place: "7" comes from the first digits, and the
    // run from -1 to 100 then passes over it. The text lambda makes no such test, so the single
    // byte 0x37 adds "7" again.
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
    // Built with a length, since a C string of the byte 0x00 would come out empty.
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
  // The loop stops at 4100 digits, after 410 rounds of ten, hence the cut to 4096.
  list.push_back(
      Named(digits.substr(0, 4096), "a parameter of the digits 1234567890 again and again"));
  if (!quick) {
    list.push_back(Named(std::string(65535, 'x'), "a parameter of the letter x again and again"));
  }
  // One more than the 65535 that a 16-bit length can hold; the other levels also take the length
  // just below.
  list.push_back(Named(std::string(65536, '9'), "a parameter of the digit 9 again and again"));

  // The standard fixes the output of this engine, so a seed gives the same bytes with any library;
  // the standard distributions do not promise that. Another draw added in the loop would change
  // the parameters after it.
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
    // Turns "the empty parameter" into "your empty parameter". A label made from the description
    // already starts with "your" and stays.
    if (own.label.compare(0, 4, "the ") == 0) own.label = "your " + own.label.substr(4);
    own.own = true;
    if (n < options.userParameterFiles.size()) own.file = options.userParameterFiles[n];
    list.push_back(own);
  }
  // Numbered from 1 after the lists are joined, which leaves 0 free to mean that no single
  // parameter is asked for.
  for (size_t n = 0; n < list.size(); ++n) list[n].number = static_cast<uint32_t>(n + 1);
  return list;
}

ParameterMark* gParameterMark = nullptr;

}  // namespace

std::vector<Parameter> ValidationParameters(const ValidateOptions& options) {
  std::vector<Parameter> list = AllParameters(options);
  if (options.parameterNumber == 0) return list;
  if (options.parameterNumber > list.size()) return {};
  // The parameter keeps its number from the full list, so number 17 taken alone is still marked as
  // 17.
  return {list[options.parameterNumber - 1]};
}

size_t ParameterCount(ValidateOptions options) {
  options.parameterNumber = 0;
  return AllParameters(options).size();
}

Parameter CheckParameter(const std::string& bytes) { return Named(bytes); }

int16_t RandomFailureCode(uint64_t seed) {
  std::mt19937_64 random(seed ^ 0x5EEDC0DEull);
  for (;;) {
    // Takes the low 16 bits of a draw and draws again for the two excluded values.
    const auto code = static_cast<int16_t>(random());
    if (code != 0 && code != kMemFullError) return code;
  }
}

uint64_t CallSeed(uint64_t seed, uint32_t index, const Parameter& parameter) {
  // Takes the hash of the bytes, not the number, so a parameter read back from a file gets the
  // same seed wherever it stands in the list.
  return Mix(Mix(seed ^ parameter.hash) + index);
}

uint64_t RoundSeed(uint64_t seed, unsigned round) {
  // Round 0 keeps the run's seed, so it equals a run without rounds. The remainder holds the
  // derived seeds to at most 12 digits.
  return round == 0 ? seed : Mix(seed + 0x9E3779B97F4A7C15ull * round) % 1000000000000ull;
}

std::string SavedParameterPath(const ValidateOptions& options, const std::string& check,
                               uint32_t number) {
  std::string dir = options.saveParamsDir;
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir + check + "-" + std::to_string(options.seed) + "-" + std::to_string(number) + ".bin";
}

std::string SmallestParameterPath(const ValidateOptions& options, const std::string& check,
                                  uint32_t number) {
  std::string path = SavedParameterPath(options, check, number);
  return path.insert(path.size() - 4, "-smallest");
}

Parameter SmallestParameter(const std::string& bytes) {
  return Named(bytes, "the smallest parameter");
}

// The mark is not owned here; it must stay valid until another or null is set.
void SetParameterMark(ParameterMark* mark) { gParameterMark = mark; }

void MarkParameter(const Parameter& parameter, uint64_t seed) {
  if (gParameterMark == nullptr) return;
  gParameterMark->number = parameter.number;
  gParameterMark->seedLow = static_cast<uint32_t>(seed);
  gParameterMark->seedHigh = static_cast<uint32_t>(seed >> 32);
  gParameterMark->callsSinceLoad = gParameterMark->callsSinceLoad + 1;
}

void MarkPluginLoaded() {
  if (gParameterMark != nullptr) gParameterMark->callsSinceLoad = 0;
}

}  // namespace cvhost
