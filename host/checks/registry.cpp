#include "checks/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "checks/parameters.h"

namespace cvhost {

namespace {

// A pattern's match of name from their starts: * any characters, ? one, letters of either case
// (ASCII only, whatever the locale). On a mismatch only the last * takes one more character,
// which is enough and keeps the work to the product of the two lengths, whatever the pattern.
bool Matches(const char* pattern, const char* name) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      // The star takes no characters at first; resume remembers where to start again if that
      // proves too few.
      star = pattern++;
      resume = name;
    } else if (*pattern != '\0' && (*pattern == '?' || fold(*pattern) == fold(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      // With "*ab" and "aab", the b fails on the second a; the pattern goes back to its a, the
      // name to its second character, and "ab" then matches.
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // The name is used up, so only stars may be left over: "init*" matches "init", "init?" does not.
  return *pattern == '\0';
}

// The text in lines of at most width characters, each after indent.
std::string Wrapped(const std::string& text, const std::string& indent, size_t width) {
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The 1 is the space before the word. At width 75 and indent 2, a line of 60 takes a word of
    // 12 but not of 13. A word too long for any line stays whole on its own.
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  if (!line.empty()) out += indent + line + "\n";
  return out;
}

}  // namespace

const std::vector<Check>& Checks() {
  static const std::vector<Check> all = [] {
    std::vector<Check> checks;
    for (const auto& group : {FileChecks(), RegistrationChecks(), InitChecks(), CallChecks(),
                              UnknownCallChecks(), ProcessStateChecks()}) {
      checks.insert(checks.end(), group.begin(), group.end());
    }
    return checks;
  }();
  return all;
}

const Check* FindCheck(const std::string& name) {
  for (const Check& check : Checks()) {
    if (name == check.name) return &check;
  }
  return nullptr;
}

bool MatchesAny(const std::vector<std::string>& patterns, const char* name) {
  for (const std::string& pattern : patterns) {
    if (Matches(pattern.c_str(), name)) return true;
  }
  return false;
}

std::vector<const Check*> SelectedChecks(const ValidateOptions& options) {
  std::vector<const Check*> selected;
  for (const Check& check : Checks()) {
    // A check of a higher level runs when --only names it, without a pattern.
    bool named = false;
    for (const std::string& only : options.only) {
      named = named ||
              (only.find_first_of("*?") == std::string::npos && Matches(only.c_str(), check.name));
    }
    if (!options.only.empty() && !MatchesAny(options.only, check.name)) continue;
    // A skip wins over --only, even over an exact name.
    if (MatchesAny(options.skip, check.name)) continue;
    if (check.level > options.level && !named) continue;
    selected.push_back(&check);
  }
  return selected;
}

void ListChecks(bool details, Level level) {
  std::vector<const Check*> listed;
  for (const Check& check : Checks()) {
    if (check.level <= level) listed.push_back(&check);
  }
  if (details) {
    for (const Check* check : listed) {
      std::printf("%s%s\n%s%s", check == listed.front() ? "" : "\n", check->name,
                  Wrapped(check->details, "  ", 75).c_str(),
                  Wrapped(std::string("Calls: ") + check->calls + ".", "  ", 75).c_str());
    }
    return;
  }
  size_t width = 0;
  for (const Check* check : listed) width = std::max(width, std::strlen(check->name));
  for (const Check* check : listed) {
    std::printf("%-*s  %s\n", static_cast<int>(width), check->name, check->description);
  }
}

CheckResult RunCheck(const Check& check, ValidateOptions options) {
  options.checkName = check.name;
  // A single parameter's number belongs to the list of one seed, and a run of just the user's
  // parameters has none that a new seed would change, so neither gets further rounds.
  const bool rounds = options.level == Level::Thorough && options.parameterNumber == 0 &&
                      !options.onlyUserParameters;
  CheckResult kept;
  const uint64_t first = options.seed;
  for (unsigned round = 0; round < (rounds ? kThoroughRounds : 1); ++round) {
    // Derived from the first seed, not from the previous round's, so that a round can be made
    // again alone.
    options.seed = RoundSeed(first, round);
    CheckResult result = check.run(options);
    if (result.verdict == Verdict::Failed || result.verdict == Verdict::Error) return result;
    // The first result stands unless a later round warns: a warning followed by two passes stays a
    // warning, and of two warnings the later is kept.
    if (round == 0 || result.verdict == Verdict::Warned) kept = result;
  }
  return kept;
}

}  // namespace cvhost
