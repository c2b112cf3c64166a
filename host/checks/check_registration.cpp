// The strings a host reads to list the plug-in and its functions, without calling it: read from
// the file as data, in the validator's own process, where no code of the plug-in's runs.
#include <map>

#include "checks/check_support.h"
#include "checks/registry.h"
#include "file/plugin_file.h"

namespace cvhost {

namespace {

// How far past the last name the check looks for names that a host would never reach.
constexpr unsigned kIdsBeyond = 64;

// Gathers every absent string before failing, so one run names them all. With 129 and 131 empty,
// the message opens "string 129 (its description) is missing or empty; string 131 (its feature
// string) is missing or empty".
CheckResult RegistrationStrings(const ValidateOptions& options) {
  const PluginFile file(options.plugin);
  if (!file.problem().empty())
    return CheckResult::Skip("the file cannot be read (see file-format)");
  const struct {
    unsigned id;
    const char* role;
  } strings[] = {
      {128, "the plug-in's name"}, {129, "its description"}, {131, "its feature string"}};
  std::string missing;
  for (const auto& s : strings) {
    if (file.String(s.id).empty()) {
      missing += (missing.empty() ? "" : "; ") + std::string("string ") + std::to_string(s.id) +
                 " (" + s.role + ") is missing or empty";
    }
  }
  if (missing.empty()) return CheckResult::Pass();
  return CheckResult::Fail(missing +
                           ": a host lists a plug-in by these, from the string table of the "
                           "plug-in's resources, in the language the host asks for")
      .Found(Rule::RegistrationStrings);
}

// Looks for three faults in turn and tells only the first it meets: no name at all, a name used
// twice, then a name beyond the gap that ends the list. The arithmetic relies on names[i] being
// string kFirstFunctionNameId + i.
CheckResult FunctionNamesCheck(const ValidateOptions& options) {
  const PluginFile file(options.plugin);
  if (!file.problem().empty())
    return CheckResult::Skip("the file cannot be read (see file-format)");
  const std::vector<std::string> names = file.FunctionNames();
  if (names.empty()) {
    return CheckResult::Fail("string " + std::to_string(kFirstFunctionNameId) +
                             " (the name of function 0) is missing or empty: a host lists no "
                             "function of the plug-in")
        .Found(Rule::FunctionNames);
  }
  // Each name with the lowest function index that bears it. Keys compare byte for byte, so two
  // names that differ only in case count as distinct.
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < names.size(); ++i) {
    auto found = first.find(names[i]);
    if (found != first.end()) {
      // With the first name at string 144, functions 2 and 5 sharing a name are told as strings
      // 146 and 149.
      return CheckResult::Fail("functions " + std::to_string(found->second) + " and " +
                               std::to_string(i) + " are both named \"" + Printable(names[i]) +
                               "\" (strings " +
                               std::to_string(kFirstFunctionNameId + found->second) + " and " +
                               std::to_string(kFirstFunctionNameId + i) +
                               "): a host that calls by name reaches only one of them")
          .Found(Rule::FunctionNames);
    }
    first[names[i]] = i;
  }
  // A host stops at the first empty id: a name after it is never listed.
  const unsigned end = kFirstFunctionNameId + static_cast<unsigned>(names.size());
  // Starts one past the empty id that ended the list. Three names from 144 make end 147, so ids
  // 148 to 211 are read. The second bound keeps to the 16 bits a Windows string id has.
  for (unsigned id = end + 1; id <= end + kIdsBeyond && id <= 0xFFFF; ++id) {
    const std::string stray = file.String(id);
    if (!stray.empty()) {
      return CheckResult::Fail("string " + std::to_string(id) + " holds the name \"" +
                               Printable(stray) + "\", but string " + std::to_string(end) +
                               " before it is empty: a host stops listing functions there, so "
                               "the names from string " +
                               std::to_string(end + 1) + " on are never offered")
          .Found(Rule::FunctionNames);
    }
  }
  return CheckResult::Pass();
}

}  // namespace

// Both entries leave null the place where ProcessStateChecks puts its function, and give theirs in
// the last one instead. The ids in these texts are written out by hand, so a change to
// kFirstFunctionNameId or to the table in RegistrationStrings must be made here too.
std::vector<Check> RegistrationChecks() {
  return {
      {"registration-strings",
       "the name (string 128), description (129) and feature string (131) are there",
       "The string table holds the plug-in's name (string 128), its description (129) and its "
       "feature string (131), none empty.",
       "nothing: the string table is read as data", nullptr, 0, RegistrationStrings},
      {"function-names", "the function names from string 144 on are there, distinct, without a gap",
       "The function names start at string 144 (144 + n names function n), are distinct, and "
       "follow one another without an empty id between them: the host stops listing at the first "
       "empty id.",
       "nothing: the string table is read as data", nullptr, 0, FunctionNamesCheck},
  };
}

}  // namespace cvhost
