// cvhost's command line: each command's options in one table, which parses them, takes them
// from the environment where one has a variable (the command line wins), and prints the usage
// and the manual's sections on them, so that what cvhost takes and what it says it takes cannot
// disagree.
#pragma once

#include <string>
#include <vector>

#include "checks/check.h"
#include "tool/run_plugin.h"

namespace cvhost {

// The most calls in a row that --calls makes of each call.
constexpr long kMostCalls = 1000;

// What cvhost call is asked.
struct CallCommandOptions {
  CallOptions call;
  std::string paramFile;  // "" for none, "-" for standard input
  bool paramHexGiven = false;
  std::string paramHex;  // --param-hex's bytes
  // --check: the named check for this one function and parameter, as validate makes it.
  std::string check;
  ValidateOptions validate;                 // its seed, level, parameter number, calls
  std::vector<std::string> hostConditions;  // the options given that make a host condition
  std::vector<std::string> checkOnly;       // those given that only --check takes
};

// What cvhost fuzz is asked: the run of the call checks that each batch of its inputs makes, as
// validate's options give it, and the search's own.
struct FuzzOptions {
  ValidateOptions validate;
  std::string corpus;      // --corpus: the folder of inputs, and of the findings; "" for none
  uint64_t runs = 0;       // --runs: the inputs to try; 0 for as many as --time leaves
  uint32_t seconds = 0;    // --time: no batch begun after so many seconds; 0 for no bound
  bool keepGoing = false;  // a finding ends only the check that made it, not the run
};

struct InfoCommandOptions {
  uint32_t timeoutMs = 10000;
};

template <typename Target>
struct OptionSpec {
  const char* name;         // "--seed"
  const char* alias;        // "-j", or null
  const char* value;        // what it takes ("N"), or null for a flag
  const char* environment;  // the variable that gives it too, or null
  const char* help;         // for the usage and the manual
  // Takes the value (null for a flag); answers "" when it did, or why not.
  std::string (*take)(Target& target, const char* value);
};

const std::vector<OptionSpec<InfoCommandOptions>>& InfoOptions();
const std::vector<OptionSpec<CallCommandOptions>>& CallOptionsTable();
const std::vector<OptionSpec<ValidateOptions>>& ValidateOptionsTable();
// validate's options that fuzz takes as they are, then its own.
const std::vector<OptionSpec<FuzzOptions>>& FuzzOptionsTable();

// The options of a command as the usage and the manual show them ("  --seed N   ...").
template <typename Target>
std::string OptionsHelp(const std::vector<OptionSpec<Target>>& table);

// A command's words, taken apart in GNU getopt's way: the options and the other words (the
// operands: the plug-in's file, a name, a text) in any order; "--" ends the options, and every
// word after it is an operand, one that starts with "-" too; "-" alone is an operand. An
// option's value is the word after it, whatever it holds, or follows "=" in the option's own
// word (--seed=5), or a one-letter alias (-j4).
template <typename Target>
struct CommandWords {
  struct Given {
    const OptionSpec<Target>* option;
    const char* value;  // null for a flag, or for a value missing at the end
  };
  std::vector<Given> options;  // in the order given
  std::vector<std::string> operands;
  bool help = false;  // -h or --help among the options
  bool Has(const char* name) const;
};

// The words from argv[first] on; "" when they are well formed, else what is wrong with the
// first that is not (an option that no command has, a flag given a value). Help is seen
// wherever it is among the options, whatever else is wrong.
template <typename Target>
std::string SplitWords(const std::vector<OptionSpec<Target>>& table, int argc, char** argv,
                       int first, CommandWords<Target>* words);

// Takes the environment's variables, then the options given, in their order: false, with why,
// for a value refused.
template <typename Target>
bool TakeOptions(const std::vector<OptionSpec<Target>>& table, const CommandWords<Target>& words,
                 Target& target, std::string* error);

// What call --check runs for its options and the words after them (PLUGIN [NAME [TEXT]]): the
// check's run, into options.validate, its parameter file read; "" when it can run, else what is
// wrong, as the usage says it.
std::string CheckRunOf(CallCommandOptions& options, const std::vector<std::string>& rest);

// The whole usage text.
std::string UsageText();

// What a usage error says after its message: the command's usage line and where the rest is
// told, on one line without its line end.
enum class UsageOf { Any, Info, Call, CallCheck, Validate, ValidateList, Fuzz };
std::string UsageLine(UsageOf command);

// The seed of a run that was given none: another one every run.
uint64_t FreshSeed();

// The bytes that hexadecimal digits give, two a byte, into *bytes: false for anything else (an
// odd number of digits, another character).
bool ParseHexBytes(const std::string& digits, std::string* bytes);

// The exact bytes of a file, or of standard input for "-": "" when they were read, or why not.
std::string ReadParameterFile(const std::string& path, std::string* bytes);

// Whether the text is "-h", "--help" or "help".
bool IsHelp(const std::string& argument);

}  // namespace cvhost
