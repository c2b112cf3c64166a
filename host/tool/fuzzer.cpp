#include "tool/fuzzer.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "checks/mutations.h"
#include "checks/parameters.h"
#include "checks/registry.h"
#include "emulation/exit_codes.h"
#include "file/plugin_file.h"
#include "file/printable.h"
#include "kvhush_version.h"
#include "tool/check_scheduler.h"
#include "tool/fixed_point.h"
#include "tool/progress.h"
#include "tool/report_file.h"
#include "tool/reports.h"
#include "tool/run_results.h"

namespace cvhost {

namespace {

// The names listed in a corpus folder before its files are read: a folder of more is read only
// in part.
constexpr size_t kMostListedNames = 4 * kMostCorpusFiles;

// What a corpus folder gave: its files' bytes in the order of their names, the files read (which
// no saved parameter may replace), and how many were left out.
struct Corpus {
  std::vector<std::string> inputs;
  std::vector<std::string> protectedFiles;
  size_t leftOut = 0;
};

// Whether name is one that validate gives a parameter it saves for a repeat line
// (CHECK-SEED-NUMBER.bin, CHECK-SEED-NUMBER-smallest.bin, CHECK a check's name): cvhost's own
// file, which a run of the same seed writes again.
bool SavedParameterName(const std::string& name) {
  for (const Check& check : Checks()) {
    const std::string prefix = std::string(check.name) + "-";
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = name.substr(prefix.size());
    for (const char* end : {"-smallest.bin", ".bin"}) {
      const std::string ending = end;
      if (rest.size() > ending.size() &&
          rest.compare(rest.size() - ending.size(), ending.size(), ending) == 0) {
        rest.erase(rest.size() - ending.size());
        break;
      }
    }
    const size_t dash = rest.find('-');
    const auto digits = [](const std::string& text) {
      return !text.empty() && text.size() <= 20 &&
             std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash != std::string::npos && digits(rest.substr(0, dash)) &&
        digits(rest.substr(dash + 1))) {
      return true;
    }
  }
  return false;
}

// Whether name is a finding's text that fuzz writes beside its input (finding-HASH.txt).
bool FindingTextName(const std::string& name) {
  return name.size() == 8 + 16 + 4 && name.compare(0, 8, "finding-") == 0 &&
         name.compare(name.size() - 4, 4, ".txt") == 0;
}

// The bytes of a file of at most most bytes, into *bytes: false when it is longer, or cannot be
// read whole.
bool ReadBounded(const std::string& path, size_t most, std::string* bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  bool read = GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
              static_cast<uint64_t>(size.QuadPart) <= most;
  if (read) {
    // One byte more than the size said: a file that grows meanwhile is read no further.
    bytes->assign(static_cast<size_t>(size.QuadPart) + 1, '\0');
    DWORD got = 0, total = 0;
    while (total < bytes->size() &&
           ReadFile(file, &(*bytes)[total], static_cast<DWORD>(bytes->size() - total), &got,
                    nullptr) &&
           got > 0) {
      total += got;
    }
    read = total <= most && total == static_cast<uint64_t>(size.QuadPart);
    bytes->resize(total);
  }
  CloseHandle(file);
  return read;
}

// The corpus folder's files, each a hostile input: at most kMostCorpusFiles of them, in the order
// of their names, each of at most kMostMutatedBytes and all of at most kMostCorpusBytes; only
// plain files (no folder, no link), and not the texts that fuzz writes beside its findings.
// A folder that is not there is made. "" when it could be read, else why not.
std::string ReadCorpus(const std::string& folder, Corpus* corpus) {
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (!CreateDirectoryA(folder.c_str(), nullptr)) {
      return "cannot make the corpus folder " + PrintableWord(folder) + ": " +
             SystemErrorText(GetLastError(), folder);
    }
    return "";
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return "--corpus " + PrintableWord(folder) + " is no folder";
  }
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return "";
  do {
    const DWORD kind = found.dwFileAttributes;
    if ((kind &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0 ||
        FindingTextName(found.cFileName)) {
      continue;
    }
    if (names.size() == kMostListedNames) {
      ++corpus->leftOut;
      continue;
    }
    names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  size_t total = 0;
  for (const std::string& name : names) {
    const std::string path = folder + "\\" + name;
    std::string bytes;
    if (corpus->inputs.size() == kMostCorpusFiles ||
        !ReadBounded(path, kMostMutatedBytes, &bytes) || total + bytes.size() > kMostCorpusBytes) {
      ++corpus->leftOut;
      continue;
    }
    total += bytes.size();
    corpus->inputs.push_back(bytes);
    if (!SavedParameterName(name)) corpus->protectedFiles.push_back(path);
  }
  return "";
}

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001B3ull;
  return hash;
}

// Writes bytes into a new file at path; a file there already is left as it is. Answers "" when
// path holds bytes now, else why not.
std::string WriteNew(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    std::string there;
    if ((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) &&
        ReadBounded(path, bytes.size(), &there) && there == bytes) {
      return "";
    }
    return SystemErrorText(error, path);
  }
  DWORD written = 0;
  const bool whole =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  CloseHandle(file);
  if (!whole) {
    DeleteFileA(path.c_str());
    return "cannot write all of it";
  }
  return "";
}

// A finding's input saved into the folder as finding-HASH.bin (HASH its 64-bit FNV-1a), and
// beside it finding-HASH.txt with the line of each check that failed with it, as the run printed
// it, and the repeat line; files of those names there already are never replaced. Answers the
// input's file, "" when it could not be saved (said on standard error).
std::string SaveFinding(const std::string& folder, const std::vector<const ReportedCheck*>& checks,
                        const std::string& input) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a(input)));
  const std::string base = folder + "\\finding-" + hash;
  std::string text;
  for (const ReportedCheck* check : checks) {
    text += std::string(VerdictName(check->result.verdict)) + "  " + check->name + ": " +
            (check->sameFaultAs.empty() ? check->result.message
                                        : "the same fault as " + check->sameFaultAs) +
            "\r\n";
  }
  for (const auto& [path, bytes] :
       {std::make_pair(base + ".bin", input), std::make_pair(base + ".txt", text)}) {
    const std::string why = WriteNew(path, bytes);
    if (!why.empty()) {
      EraseProgress();
      std::fprintf(stderr, "cvhost: cannot save the finding's input as %s: %s\n",
                   PrintableWord(path).c_str(), why.c_str());
      return "";
    }
  }
  return base + ".bin";
}

// The call checks among those --only, --skip and --level select, in the registry's order.
std::vector<const Check*> FuzzedChecks(const ValidateOptions& options) {
  std::vector<const Check*> checks;
  const std::vector<Check> calls = CallChecks();
  for (const Check* check : SelectedChecks(options)) {
    for (const Check& call : calls) {
      if (std::string(call.name) == check->name) checks.push_back(check);
    }
  }
  return checks;
}

// A run's exit code's rank among those of its batches: a file that cannot be used first, then
// a failure of the plug-in's, the host's own, a refused version.
int Rank(int code) {
  return code == kExitCannotLoad || code == kExitNoEntry ? 0
         : code == kExitChecksFailed                     ? 1
         : code == kExitHostFailure                      ? 2
         : code == kExitRefused                          ? 3
                                                         : 4;
}

std::string NowIso8601() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  return Iso8601(now);
}

std::string Hostname() {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

void PrintFirstLine(const FuzzOptions& options, size_t checks, uint64_t runs) {
  const ValidateOptions& v = options.validate;
  std::printf(
      "cvhost fuzz %s: seed %llu (--seed %llu repeats this run), level %s, host interface "
      "version %d, ",
      PrintableWord(v.plugin).c_str(), static_cast<unsigned long long>(v.seed),
      static_cast<unsigned long long>(v.seed), LevelName(v.level), v.hostVersion);
  if (runs > 0) std::printf("%llu runs", static_cast<unsigned long long>(runs));
  if (runs > 0 && options.seconds > 0) std::printf(" or ");
  if (options.seconds > 0) std::printf("runs for %u s", options.seconds);
  std::printf(
      " in batches of %zu, each batch through %zu call %s, each in a process of its own (%u at "
      "once), each call with %lu s to return\n",
      kFuzzBatch, checks, checks == 1 ? "check" : "checks", v.jobs,
      static_cast<unsigned long>(v.timeoutMs / 1000));
  std::fflush(stdout);
}

// What the run has come to for one check, over its batches.
struct Fuzzed {
  ReportedCheck reported;
  bool done = false;  // it found something: no batch after runs it
};

}  // namespace

int Fuzz(const FuzzOptions& given) {
  FuzzOptions options = given;
  ValidateOptions& base = options.validate;
  base.command = "cvhost fuzz";
  const uint64_t runs = options.runs > 0 || options.seconds > 0 ? options.runs : kDefaultFuzzRuns;
  const std::string corpusFolder = FullPath(options.corpus.empty() ? "." : options.corpus);
  Corpus corpus;
  if (!options.corpus.empty()) {
    const std::string problem = ReadCorpus(corpusFolder, &corpus);
    if (!problem.empty()) {
      std::fprintf(stderr, "cvhost: %s\n", problem.c_str());
      return kExitUsage;
    }
  }
  // The repeat lines' files go where the findings go.
  base.saveParamsDir = corpusFolder;
  std::vector<std::string> inputs = base.inputs;
  inputs.push_back(base.plugin);
  inputs.insert(inputs.end(), corpus.protectedFiles.begin(), corpus.protectedFiles.end());
  RunReports reports;
  if (!reports.Open(base.junitPath, base.jsonPath, inputs)) return kExitUsage;

  const std::vector<const Check*> checks = FuzzedChecks(base);
  if (!base.quiet) PrintFirstLine(options, checks.size(), runs);
  if (corpus.leftOut > 0) {
    std::fprintf(stderr,
                 "cvhost: warning: %zu %s of the corpus left out: longer than %zu bytes, beyond "
                 "the first %zu or %zu MiB, or not to be read\n",
                 corpus.leftOut, corpus.leftOut == 1 ? "file" : "files", kMostMutatedBytes,
                 kMostCorpusFiles, kMostCorpusBytes >> 20);
  }
  // The pool: the generated parameters of the level and seed, then the corpus's files.
  std::vector<std::string> pool;
  {
    ValidateOptions generated = base;
    generated.userParameters.clear();
    generated.userParameterFiles.clear();
    for (const Parameter& parameter : ValidationParameters(generated)) {
      pool.push_back(parameter.bytes);
    }
  }
  // Moved, not copied: a corpus may hold 64 MiB, in a 2 GiB address space.
  pool.insert(pool.end(), std::make_move_iterator(corpus.inputs.begin()),
              std::make_move_iterator(corpus.inputs.end()));
  corpus.inputs.clear();
  const Mutator mutator(std::move(pool));

  std::vector<Fuzzed> fuzzed(checks.size());
  for (size_t n = 0; n < checks.size(); ++n) {
    fuzzed[n].reported.name = checks[n]->name;
    fuzzed[n].reported.description = checks[n]->description;
  }
  const double start = Now();
  const std::string started = NowIso8601();
  uint64_t done = 0, batches = 0;
  int64_t calls = 0;
  int exitCode = kExitOk;
  std::string exitReason = "no check failed or ended in error";
  std::vector<std::pair<uint64_t, std::string>> saved;  // each finding's run and its input's file
  BeginProgress(static_cast<size_t>(runs), ProgressOf::Runs);
  ShowRunsDone(0);
  for (;;) {
    std::vector<const Check*> remaining;
    std::vector<size_t> places;
    for (size_t n = 0; n < checks.size(); ++n) {
      if (!fuzzed[n].done) remaining.push_back(checks[n]), places.push_back(n);
    }
    if (remaining.empty() || (runs > 0 && done >= runs)) break;
    // The time bound ends a run between batches, never before the first.
    if (options.seconds > 0 && batches > 0 && Now() - start >= options.seconds) break;
    const uint64_t count = runs > 0 ? std::min<uint64_t>(kFuzzBatch, runs - done) : kFuzzBatch;
    ValidateOptions run = base;
    run.quiet = true;
    run.onlyUserParameters = true;
    run.userParameters.clear();
    for (uint64_t i = 0; i < count; ++i)
      run.userParameters.push_back(mutator.Input(base.seed, done + i));
    run.userParameterFiles.assign(run.userParameters.size(), std::string());
    RunResults results(run, remaining);
    RunChecks(run, inputs, results);
    const std::vector<ReportedCheck> reported = results.Reported();
    // The checks that failed with each input of the batch, by its number.
    std::map<uint32_t, std::vector<const ReportedCheck*>> failedWith;
    for (size_t k = 0; k < reported.size(); ++k) {
      Fuzzed& check = fuzzed[places[k]];
      const int64_t before = check.reported.calls;
      const double seconds = check.reported.seconds;
      check.reported = reported[k];
      check.reported.calls += before;
      check.reported.seconds += seconds;
      calls += reported[k].calls;
      const Verdict verdict = reported[k].result.verdict;
      if (verdict == Verdict::Passed) continue;
      check.done = true;
      const ReportedParameter& parameter = reported[k].parameter;
      if (Fails(verdict) && parameter.known && parameter.number >= 1 &&
          parameter.number <= run.userParameters.size()) {
        failedWith[parameter.number].push_back(&reported[k]);
      }
    }
    for (const auto& [number, failed] : failedWith) {
      const std::string file = SaveFinding(corpusFolder, failed, run.userParameters[number - 1]);
      if (!file.empty()) saved.push_back({done + number, file});
    }
    done += count;
    ++batches;
    ShowRunsDone(static_cast<size_t>(done));
    const int code = results.ExitCode();
    if (code != kExitOk && Rank(code) < Rank(exitCode)) {
      exitCode = code;
      exitReason = results.ExitReason();
    }
    // A file that cannot be used, a refused version or the host's own failure ends the run at
    // once; a finding unless --keep-going.
    if (code != kExitOk && (code != kExitChecksFailed || !options.keepGoing)) break;
  }
  EraseProgress();
  const double seconds = Now() - start;

  std::vector<ReportedCheck> reported;
  size_t passed = 0, failed = 0, errors = 0, warned = 0, skipped = 0;
  for (const Fuzzed& check : fuzzed) {
    reported.push_back(check.reported);
    const Verdict verdict = check.reported.result.verdict;
    passed += verdict == Verdict::Passed;
    failed += verdict == Verdict::Failed;
    errors += verdict == Verdict::Error;
    warned += verdict == Verdict::Warned;
    skipped += verdict == Verdict::Skipped;
    if (!base.quiet && verdict == Verdict::Passed) {
      std::printf("pass  %s\n", check.reported.name.c_str());
    }
  }
  std::printf("%zu %s: %zu passed, %zu failed, %zu %s, %zu warned, %zu skipped (%s s",
              reported.size(), reported.size() == 1 ? "check" : "checks", passed, failed, errors,
              errors == 1 ? "error" : "errors", warned, skipped, FixedPoint(seconds, 1).c_str());
  if (base.quiet) std::printf(", seed %llu", static_cast<unsigned long long>(base.seed));
  std::printf(")\n");
  std::printf("fuzz: %llu %s in %llu %s, %lld calls of the plug-in\n",
              static_cast<unsigned long long>(done), done == 1 ? "run" : "runs",
              static_cast<unsigned long long>(batches), batches == 1 ? "batch" : "batches",
              static_cast<long long>(calls));
  for (const auto& [number, file] : saved) {
    std::printf("run %llu found it; its input is saved as %s\n",
                static_cast<unsigned long long>(number), PrintableWord(file).c_str());
  }
  if (exitCode == kExitRefused || exitCode == kExitHostFailure) {
    std::printf("exit code %d: %s\n", exitCode, exitReason.c_str());
  }
  std::fflush(stdout);

  RunFacts facts;
  facts.plugin = base.plugin;
  facts.seed = base.seed;
  facts.roundSeeds.push_back(base.seed);
  facts.level = LevelName(base.level);
  facts.hostVersion = base.hostVersion;
  facts.timeoutSeconds = base.timeoutMs / 1000;
  facts.jobs = base.jobs;
  facts.strict = base.strict;
  facts.started = started;
  facts.hostname = Hostname();
  facts.version = KVHUSH_VERSION_TEXT;
  facts.seconds = seconds;
  facts.exitCode = exitCode;
  facts.exitReason = exitReason;
  facts.command = "cvhost fuzz";
  facts.fuzz.present = true;
  facts.fuzz.runs = done;
  facts.fuzz.batches = batches;
  facts.fuzz.calls = calls;
  facts.fuzz.findings = saved;
  for (const ReportedCheck& check : reported) {
    if (check.result.finding.NamesFunction()) {
      facts.functionNames = PluginFile(base.plugin).FunctionNames();
      break;
    }
  }
  if (!reports.Write(JUnitXml(facts, reported), JsonReport(facts, reported))) return kExitUsage;
  return exitCode;
}

}  // namespace cvhost
