#!/usr/bin/python3
"""Builds the validator's own faults into a copy of the tree, one at a time, and runs the tests of
make check that must then fail: a fault that passes them is a hole in the suite. Each fault is one
edit of the validator or the emulated host (a bound off by one, a range cut short, a register or a
part of the block not compared, a fill not varied, the seed not passed on, a filter ignored, a
check run in the wrong process, an escape missing in the report, ...), with the tests that must
catch it, in the Windows tree or, for the platform-free routines, the native one (or both). Not
part of make check: it builds and tests once for every fault.

usage: validator-mutants.py [NAME...]   (all of them when none is named)"""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name: (file, text as it is, text with the fault, ctest regex of the tests that must fail[, the
# trees whose tests those are: ("win32",) when not given])
NATIVE = ("native",)
MUTANTS = {
    "validate's progress never shown": (
        "host/tool/progress.cpp", "GetConsoleMode(error, &mode)", "GetConsoleMode(error, &mode) && false",
        "ShowsHowFarItHasComeOnAConsoleAndNowhereElse"),
    "validate's progress written into a pipe": (
        "host/tool/progress.cpp", "GetConsoleMode(error, &mode)", "(GetConsoleMode(error, &mode) || true)",
        "ShowsHowFarItHasComeOnAConsoleAndNowhereElse"),
    "validate's progress left on the screen at the end": (
        "host/tool/validator.cpp", "  EraseProgress();\n  const std::vector<ReportedCheck> reported",
        "  const std::vector<ReportedCheck> reported", "ShowsHowFarItHasComeOnAConsoleAndNowhereElse"),
    "validate's progress not erased before a verdict line": (
        "host/tool/run_results.cpp", "  EraseProgress();\n  if (again && n < printed_)",
        "  if (again && n < printed_)",
        "ShowsHowFarItHasComeOnAConsoleAndNowhereElse"),
    "a failing parameter saved over an input": (
        "host/tool/run_results.cpp", "!file.Open(path, inputs, &error)",
        "!file.Open(path, inputs.empty() ? inputs : std::vector<std::string>(), &error)",
        "NeverSavesAParameterOverThePlugin"),
    "a call ended for its time taken from a record that says it finished": (
        "host/tool/check_process.cpp", "  if (ending == ChildProcess::Ending::CallTooLong) {",
        "  if (ending == ChildProcess::Ending::CallTooLong && !report.done) {",
        "EndsACallThatBreaksItsRecordAndLivesOn"),
    "a clock from before its process began taken as the host's": (
        "host/tool/child_process.cpp", "static_cast<LONG>(clock.since - started_) < -kTickSlackMs ||",
        "false ||", "EndsACallThatBreaksItsRecordAndLivesOn"),
    "a clock still to come taken as the host's": (
        "host/tool/child_process.cpp", "static_cast<LONG>(clock.since - now) > kTickSlackMs",
        "static_cast<LONG>(clock.since - now) > 0x7FFFFFFF - 1", "EndsACallThatBreaksItsRecordAndLivesOn"),
    "a broken record's message taken as the call's fault report": (
        "host/tool/run_plugin.cpp", "  if (!report.broken.empty()) {\n", "  if (report.done && !report.broken.empty()) {\n",
        "EndsACallThatBreaksItsRecordAndEndsItsProcess"),
    "a broken record's message taken as the check's fault report": (
        "host/tool/check_process.cpp", "  } else if (!report.broken.empty()) {\n", "  } else if (report.done && !report.broken.empty()) {\n",
        "EndsACallThatBreaksItsRecordAndEndsItsProcess"),
    "cvhost's process and threads left open to the plug-in's": (
        "host/tool/child_process.cpp", "bool ShieldFromChildren(HANDLE object, bool thread) {\n",
        "bool ShieldFromChildren(HANDLE object, bool thread) {\n  if (object != nullptr) return false;\n",
        "CannotBeEndedOrSuspendedByThePlugin"),
    "cvhost's process may be ended by everyone": (
        "host/tool/child_process.cpp", "(A;;0x121000;;;WD)", "(A;;0x121001;;;WD)",
        "CannotBeEndedOrSuspendedByThePlugin"),
    "cvhost's process may be given threads by everyone": (
        "host/tool/child_process.cpp", "(A;;0x121000;;;WD)", "(A;;0x12143A;;;WD)",
        "CannotBeEndedOrSuspendedByThePlugin"),
    "cvhost's process lends its handles to everyone": (
        "host/tool/child_process.cpp", "(A;;0x121000;;;WD)", "(A;;0x121040;;;WD)",
        "CannotBeEndedOrSuspendedByThePlugin"),
    "cvhost's process may be suspended by everyone": (
        "host/tool/child_process.cpp", "(A;;0x121000;;;WD)", "(A;;0x121800;;;WD)",
        "CannotBeEndedOrSuspendedByThePlugin"),
    "cvhost's threads may be suspended by everyone": (
        "host/tool/child_process.cpp", "(A;;0x120800;;;WD)", "(A;;0x120802;;;WD)",
        "CannotBeEndedOrSuspendedByThePlugin"),
    "cvhost's owner left as it was": (
        "host/tool/child_process.cpp", "  SetSecurity(object, \"O:SY\", OWNER_SECURITY_INFORMATION);\n",
        "", "CannotBeEndedOrSuspendedByThePlugin"),
    "cvhost's main thread left open": (
        "host/tool/child_process.cpp", "    ShieldFromChildren(GetCurrentThread(), true);\n", "",
        "CannotBeEndedOrSuspendedByThePlugin"),
    "the result written while the plug-in's threads still run": (
        "host/tool/child_process.cpp", "  FreezeEveryOtherThread();\n  WriteResult(",
        "  (void)&FreezeEveryOtherThread;\n  WriteResult(",
        "TakesTheResultOnceThePluginCanNoLongerRun"),
    "the check's process ended through its DLLs' detach": (
        "host/tool/child_process.cpp",
        "TerminateProcess(GetCurrentProcess(), FinishedExitCode(exitCode));",
        "ExitProcess(FinishedExitCode(exitCode));", "TakesTheResultOnceThePluginCanNoLongerRun"),
    "a result taken from a process that ended otherwise": (
        "host/tool/child_process.cpp", "code != FinishedExitCode(report.exitCode)",
        "code == 0x12345678u", "TakesTheResultOnceThePluginCanNoLongerRun"),
    "block compared only up to byte 35": (
        "host/checks/check_support.cpp",
        "for (size_t i = 0; i < before.size() && i < after.size(); ++i) {",
        "for (size_t i = 0; i < 36 && i < before.size() && i < after.size(); ++i) {",
        "block_byte_50_changed|init_writes_byte_70"),
    "the reply's bytes end one late": (
        "host/checks/check_init.cpp",
        "ChangedByte(call.before, call.after, kOffsetResult, kOffsetResult + sizeof(int32_t));",
        "ChangedByte(call.before, call.after, kOffsetResult, kOffsetResult + sizeof(int32_t) + 1);",
        "init_writes_byte_28"),
    "EDI not compared": (
        "host/emulation/entry_call.cpp",
        "  if (r.edi != kEntryEdi) add(Changed(\"EDI\", kEntryEdi, r.edi));\n", "",
        "edi_changed"),
    "call kinds stop at 254": (
        "host/checks/check_unknown_calls.cpp", "kind <= 255; ++kind", "kind <= 254; ++kind",
        "kind_255"),
    "no index with the top bit set": (
        "host/checks/check_unknown_calls.cpp",
        "0x80000000u, 0x80000000u + count, 0xFFFFFFFEu, 0xFFFFFFFFu}) {", "}) {",
        "top_bit_index"),
    "answer-written fails only an answer none of which was written": (
        "host/checks/check_calls.cpp", "if (unwritten.empty()) return std::string();",
        "if (unwritten.size() != record.answer.size()) return std::string();",
        "last_byte_unwritten"),
    "answer-written with two fills": (
        "host/checks/check_calls.cpp", "constexpr unsigned kFillRounds = 8;",
        "constexpr unsigned kFillRounds = 2;", "random_answer"),
    "a quote left unescaped in JUnit": (
        "host/tool/reports.cpp", "      case '\"':\n        xml += \"&quot;\";\n        break;\n",
        "", "validate_reports"),
    "the check's process ignores its seed": (
        "host/tool/check_process.cpp", "options->seed = in.Number();", "in.Number();",
        "TheRandomParametersAreTheSeeds"),
    "--skip ignored with --only": (
        "host/checks/registry.cpp", "if (MatchesAny(options.skip, check.name)) continue;",
        "if (options.only.empty() && MatchesAny(options.skip, check.name)) continue;",
        "RunsTheChecksAndFunctionsItIsAskedFor"),
    "the file's checks in the validator's own process": (
        "host/tool/check_scheduler.cpp", "  } else if (options.inProcess) {\n    ParameterMark& marked",
        "  } else if (options.inProcess || check.fatalExitCode != 0) {\n    ParameterMark& marked",
        "dllmain_exits"),
    "failed-resize tries only -108": (
        "host/checks/check_calls.cpp", "if (memFull.verdict != Verdict::Passed) return memFull;",
        "return memFull;", "memory_error_8_bits|negative_codes_only"),
    "init-reply takes 0": (
        "host/checks/check_init.cpp", "call.replied && call.reply >= 1 && call.reply <= version",
        "call.replied && call.reply >= 0 && call.reply <= version", "init_reply_zero"),
    "init-reply varies no byte around the version": (
        "host/checks/check_init.cpp", "if (AroundInitFields(i)) host.Block()[i] = (*around)[i];",
        "if (false) host.Block()[i] = (*around)[i];",
        "version_32_bits|InitReplyNamesTheBytesAWideVersionFollows"),
    "init-reply names no byte the reply follows": (
        "host/checks/check_init.cpp", "        followed.push_back(i);\n", "",
        "version_32_bits|InitReplyNamesTheBytesAWideVersionFollows"),
    "init-repeat with other noise the second time": (
        "host/checks/check_init.cpp",
        "const InitCall second = MakeInitCall(*plugin.host, options.hostVersion, kInitNoise);",
        "const InitCall second = MakeInitCall(*plugin.host, options.hostVersion, "
        "options.seed | 2);",
        "version_32_bits"),
    "init-reply looks for no later version": (
        "host/checks/check_init.cpp",
        "if (Takes(call, static_cast<int16_t>(version))) return version;",
        "if (false) return version;", "ARefusedHostVersionWarns"),
    "a refusal of the host's version ends the run with 0": (
        "host/tool/run_results.cpp", "return FirstRefused() != nullptr ? kExitRefused : kExitOk;",
        "return kExitOk;", "ARefusedHostVersionWarns|NoRunWhoseCallsAllSkip|validate_reports"),
    "a refusal outweighs a failure": (
        "host/tool/run_results.cpp",
        "  if (const Entry* deciding = Deciding()) return CodeOf(*deciding);",
        "  if (const Entry* deciding = FirstRefused() == nullptr ? Deciding() : nullptr)\n"
        "    return CodeOf(*deciding);",
        "NoRunWhoseCallsAllSkip|no_init_reply"),
    "the skipped calls mark no refusal": (
        "host/checks/loaded_plugin.cpp",
        "\"a later edition that it takes\")\n                     .Refused();",
        "\"a later edition that it takes\");", "NoRunWhoseCallsAllSkip"),
    "a check's failed load ends the run with 8": (
        "host/checks/loaded_plugin.cpp",
        "    *failure = CheckResult::Fail(error).EndingRunWith(\n"
        "        loaded == EmulatedHost::LoadResult::NoEntry ? kExitNoEntry : kExitCannotLoad);",
        "    *failure = CheckResult::Fail(error);", "EndsEveryCommandWithTheCodeTheManualGives"),
    "a run without file-format runs the plug-in's code before reading its file": (
        "host/tool/check_scheduler.cpp",
        "check.fatalExitCode == 0 && unusable.verdict != Verdict::Passed) {",
        "check.fatalExitCode == 0 && unusable.verdict == Verdict::Error) {",
        "EndsEveryCommandWithTheCodeTheManualGives"),
    "the check's process drops a failed load's code": (
        "host/tool/check_process.cpp",
        "static_cast<uint32_t>(result.versionRefused ? kExitRefused : result.runExitCode),",
        "static_cast<uint32_t>(result.versionRefused ? kExitRefused : 0),",
        "EndsEveryCommandWithTheCodeTheManualGives"),
    "a failed load's code refused from the check's process": (
        "host/tool/check_process.cpp",
        "  return verdict == Verdict::Failed && (code == static_cast<uint32_t>(kExitCannotLoad) ||",
        "  return verdict == Verdict::Error && (code == static_cast<uint32_t>(kExitCannotLoad) ||",
        "EndsEveryCommandWithTheCodeTheManualGives|CvhostRecordParts"),
    "the host's failure in a check ends the run with 8": (
        "host/tool/check_process.cpp",
        "  return kind == FaultKind::Host ? error.EndingRunWith(kExitHostFailure) : error;",
        "  return error;", "EndsEveryCommandWithTheCodeTheManualGives"),
    "the host's failure outweighs the plug-in's": (
        "host/tool/run_results.cpp",
        "code == kExitNoEntry ? 0 : code == kExitChecksFailed ? 1 : 2;",
        "code == kExitNoEntry ? 0 : code == kExitChecksFailed ? 2 : 1;", "CvhostRunParts"),
    "a failure outweighs a failed load": (
        "host/tool/run_results.cpp",
        "code == kExitNoEntry ? 0 : code == kExitChecksFailed ? 1 : 2;",
        "code == kExitNoEntry ? 1 : code == kExitChecksFailed ? 0 : 2;", "CvhostRunParts"),
    "the file's names looked up before its entry point": (
        "host/tool/cvhost.cpp",
        "  if (!file.problem().empty() || !cvhost::EntryPointProblem(plugin, file).empty()) return 0;",
        "  if (!file.problem().empty()) return 0;", "EndsEveryCommandWithTheCodeTheManualGives"),
    "an --in-process fault ends the run without its end": (
        "host/tool/validator.cpp", "    SetReportEnding(&EndInProcessRun, kExitChecksFailed);",
        "    (void)&EndInProcessRun;", "EndsEveryCommandWithTheCodeTheManualGives|RunsEveryCheckInItsOwn"),
    "an --in-process stack overflow ends the run without its end": (
        "host/emulation/fault_report.cpp",
        "  EndAfterReport(line.data(), line.size(), FaultKind::Crash, gPluginFaultCode, true);",
        "  EndAfterReport(line.data(), line.size(), FaultKind::Crash, gPluginFaultCode, false);",
        "EndsEveryCommandWithTheCodeTheManualGives"),
    "an --in-process fault's end on the stack the fault left": (
        "host/emulation/fault_report.cpp",
        "    if (void* fiber = CreateFiber(kEndingStack, &EndingFiber, nullptr)) SwitchToFiber(fiber);",
        "    EndingFiber(nullptr);", "EndsEveryCommandWithTheCodeTheManualGives"),
    "a thread's fault --in-process never taken by the run's thread": (
        "host/emulation/fault_report.cpp",
        "  if (gEnding == nullptr || GetCurrentThreadId() != gEndingThread) return;",
        "  if (gEnding != nullptr) return;",
        "RunsEveryCheckInItsOwn"),
    "options end at the plug-in's file": (
        "host/tool/options.cpp", "    if (word[0] != '-' || word[1] == '\\0') {",
        "    if (word[0] != '-' || word[1] == '\\0' || !words->operands.empty()) {",
        "SaysAUsageErrorInTwoLines"),
    "-- ends no options": (
        "host/tool/options.cpp", "    if (std::strcmp(word, \"--\") == 0) {",
        "    if (std::strcmp(word, \"--\") == 0 && i < 0) {", "SaysAUsageErrorInTwoLines|TakesTheParameterFromAFile"),
    "a usage error prints the whole usage": (
        "host/tool/cvhost.cpp",
        "  std::fprintf(stderr, \"cvhost: %s\\n%s\\n\", problem.c_str(), cvhost::UsageLine(command).c_str());",
        "  std::fprintf(stderr, \"cvhost: %s\\n%s\\n\", problem.c_str(), cvhost::UsageLine(command).c_str());\n"
        "  std::fputs(cvhost::UsageText().c_str(), stderr);",
        "SaysAUsageErrorInTwoLines"),
    "--help only as the command's first word": (
        "host/tool/options.cpp",
        "    if (std::strcmp(word, \"-h\") == 0 || std::strcmp(word, \"--help\") == 0) {",
        "    if (i == first && (std::strcmp(word, \"-h\") == 0 || std::strcmp(word, \"--help\") == 0)) {",
        "SaysAUsageErrorInTwoLines"),
    "a repeat line without -- before a word that starts with -": (
        "host/checks/repeat_lines.cpp",
        "bool Dashed(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }",
        "bool Dashed(const std::string& argument) { return argument.empty() && argument[0] == '-'; }",
        "CvhostRepeatParts"),
    "no value after =": (
        "host/tool/options.cpp", "    const char* equals = word[1] == '-' ? std::strchr(word, '=') : nullptr;",
        "    const char* equals = word[1] == '=' ? std::strchr(word, '=') : nullptr;",
        "SaysAUsageErrorInTwoLines"),
    "an option's value never a word that starts with -": (
        "host/tool/options.cpp",
        "    if (found->value != nullptr && attached == nullptr) value = i + 1 < argc ? argv[++i] : nullptr;",
        "    if (found->value != nullptr && attached == nullptr)\n"
        "      value = i + 1 < argc && argv[i + 1][0] != '-' ? argv[++i] : nullptr;",
        "SaysAUsageErrorInTwoLines"),
    "no value after a short option's letter": (
        "host/tool/options.cpp",
        "      } else if (option.alias != nullptr && option.value != nullptr && word[1] != '-' &&",
        "      } else if (option.alias != nullptr && option.value != nullptr && word[1] == '-' &&",
        "SaysAUsageErrorInTwoLines"),
    "a copied line end kept in the argument": (
        "host/tool/cvhost.cpp", "  TakeCopiedLineEnds(&argc, argv);\n", "  (void)&TakeCopiedLineEnds;\n",
        "ShowsControlCharactersAndTakesACopiedLineEnd"),
    "every carriage return at an argument's end taken": (
        "host/tool/cvhost.cpp", "(length == 1 || argv[i][length - 2] != '\\r');", "(length >= 1);",
        "ShowsControlCharactersAndTakesACopiedLineEnd"),
    "a copied line end taken unseen": (
        "host/tool/cvhost.cpp", "      const std::string given = argv[i];\n",
        "      argv[i][length - 1] = '\\0';\n      argv[kept++] = argv[i];\n      continue;\n"
        "      const std::string given = argv[i];\n",
        "ShowsControlCharactersAndTakesACopiedLineEnd"),
    "a lone carriage return taken as an empty argument": (
        "host/tool/cvhost.cpp", "    if (one && length == 1) {", "    if (one && length == 0) {",
        "ShowsControlCharactersAndTakesACopiedLineEnd"),
    "a word shown with its control characters": (
        "host/file/printable.cpp", "std::string PrintableWord(const std::string& word) {\n",
        "std::string PrintableWord(const std::string& word) {\n  if (!word.empty()) return word;\n",
        "ShowsControlCharactersAndTakesACopiedLineEnd"),
    "an unknown option shown as it came": (
        "host/tool/options.cpp", "      refuse(\"unknown option \" + PrintableWord(name) +",
        "      refuse(\"unknown option \" + name +", "ShowsControlCharactersAndTakesACopiedLineEnd"),
    "a pattern of --only shown as it came": (
        "host/tool/options.cpp", "      return \"no check is named \\\"\" + Printable(pattern) +",
        "      return \"no check is named \\\"\" + pattern +",
        "ShowsControlCharactersAndTakesACopiedLineEnd"),
    "the plug-in's function names listed as the file has them": (
        "host/file/plugin_file.cpp", "message += \" \\\"\" + Printable(known) + \"\\\"\";",
        "message += \" \\\"\" + known + \"\\\"\";", "ShowsControlCharactersAndTakesACopiedLineEnd"),
    "info shows the description as the file has it": (
        "host/tool/run_plugin.cpp", "PrintableWord(file.String(129)).c_str()", "file.String(129).c_str()",
        "ShowsControlCharactersAndTakesACopiedLineEnd"),
    "the plug-in's output relayed as it came": (
        "host/tool/run_plugin.cpp", "    std::fprintf(stderr, \"plug-in: %s\\n\", shown.c_str());",
        "    std::fprintf(stderr, \"plug-in: %s\\n\", line.c_str());", "SaysWhenThePluginEndsItsProcess"),
    "a repeat line's name with its control characters": (
        "host/checks/repeat_lines.cpp", "  return word.empty() ? QuoteArgument(PrintableWord(argument)) : word;",
        "  return word.empty() ? QuoteArgument(argument) : word;", "CvhostRepeatParts"),
    "the environment's value left out of its error": (
        "host/tool/options.cpp", " (\\\"\" + Printable(value) +", " (\\\"\" + std::string() +",
        "validate_reports|SaysAUsageErrorInTwoLines"),
    "DEL left as it is in a word": (
        "host/file/printable.cpp", "    if (c >= 0x20 && c != 0x7F) {", "    if (c >= 0x20) {",
        "Printable", NATIVE),
    "the check's process drops the refusal": (
        "host/tool/check_process.cpp",
        "static_cast<uint32_t>(result.versionRefused ? kExitRefused : result.runExitCode),",
        "static_cast<uint32_t>(result.runExitCode),", "NoRunWhoseCallsAllSkip"),
    "--strict fails a refusal": (
        "host/tool/run_results.cpp",
        "if (options_.strict && result.verdict == Verdict::Warned && !result.versionRefused) {",
        "if (options_.strict && result.verdict == Verdict::Warned) {",
        "ARefusedHostVersionWarns|validate_reports"),
    "the reports leave out the run's exit code": (
        "host/tool/reports.cpp", "  property(\"exit-code\", std::to_string(run.exitCode));\n", "",
        "validate_reports"),
    "init-repeat compares no values": (
        "host/checks/check_init.cpp",
        "first.replied && second.replied && first.reply == second.reply",
        "first.replied && second.replied", "init_reply_changes"),
    "the quarantine never releases": (
        "host/emulation/host_memory.cpp",
        "while (quarantined_ > kQuarantineBytes && !quarantine_.empty())",
        "while (false)", "TheOldPlacesOfDataStayBounded"),
    "the moves of a handle unbounded": (
        "host/emulation/host_memory.h", "static constexpr uint32_t kMovesPerHandle = 1024;",
        "static constexpr uint32_t kMovesPerHandle = 1u << 30;", "MovesAHandlesDataABounded"),
    "the host's routines counted as the plug-in's time": (
        "host/emulation/host_routines.cpp",
        "counts_(host.InCall())", "counts_(false && host.InCall())",
        "TheHostsRoutinesDoNotCount"),
    "the plug-in's time after a routine not counted": (
        "host/emulation/host_routines.cpp",
        "    if (counts_) PluginGetsThread(false);", "    (void)counts_;",
        "TheHostsRoutinesDoNotCount"),
    "handleSize's time counted as the plug-in's": (
        "host/emulation/host_routines.cpp",
        "Host(\"handleSize\");\n    HostWork work(host);", "Host(\"handleSize\");",
        "TheHostsRoutinesDoNotCount"),
    "memoryError's time counted as the plug-in's": (
        "host/emulation/host_routines.cpp",
        "Host(\"memoryError\");\n    HostWork work(host);", "Host(\"memoryError\");",
        "TheHostsRoutinesDoNotCount"),
    "the load's time not the plug-in's": (
        "host/emulation/plugin_loading.cpp",
        "  PluginGetsThread(true);\n  module_ = LoadLibraryExA(",
        "  module_ = LoadLibraryExA(", "HoldsHangsToTheLimitInEveryPhase"),
    "the unload's time not the plug-in's": (
        "host/emulation/plugin_loading.cpp",
        "  PluginGetsThread(true);\n  FreeLibrary(module_);", "  FreeLibrary(module_);",
        "HoldsHangsToTheLimitInEveryPhase"),
    "only the first handle of a call put right after a guard": (
        "host/emulation/host_memory.cpp",
        "(dataAfterGuard_ ? region.base : region.End() - size)",
        "(dataAfterGuard_ && region.handle == 1 ? region.base : region.End() - size)",
        "write_before_answer  #"),
    "a pasted line run again though its run was the line's": (
        "host/tool/repeat_proof.cpp",
        "  if (options.command != std::string(\"cvhost call --check \") + check.name ||",
        "  if (true || options.command != std::string(\"cvhost call --check \") + check.name ||",
        "SaysSoWhenAFaultDoesNotRepeat"),
    "the answer's first byte not looked at": (
        "host/checks/check_calls.cpp",
        "    for (size_t i = 0; i < record.answer.size(); ++i) {\n"
        "      if (static_cast<uint8_t>(record.answer[i]) == host.GrownByte(i)) left[i] = 1;",
        "    for (size_t i = 1; i < record.answer.size(); ++i) {\n"
        "      if (static_cast<uint8_t>(record.answer[i]) == host.GrownByte(i)) left[i] = 1;",
        "first_byte_unwritten  #"),
    "a routine that its library lacks left to the load": (
        "host/emulation/plugin_loading.cpp", "  if (!missing.empty()) {\n    *error = \"cannot load \"",
        "  if (false && !missing.empty()) {\n    *error = \"cannot load \"",
        "NamesARoutineThatItsLibraryDoesNotHave"),
    "the missing libraries looked for on another load error than a missing module's": (
        "host/emulation/plugin_loading.cpp", "loadError == ERROR_MOD_NOT_FOUND",
        "loadError == ERROR_DLL_NOT_FOUND", "NamesALibraryThatIsMissing"),
    "the missing libraries looked for on no load error": (
        "host/emulation/plugin_loading.cpp", "loadError == ERROR_MOD_NOT_FOUND",
        "loadError == ERROR_MOD_NOT_FOUND && false", "NamesALibraryThatIsMissing"),
    "the stand-in for GetTickCount64 looks up GetTickCount": (
        "host/tool/tick_count64.cpp", "GetProcAddress(library, \"GetTickCount64\")",
        "GetProcAddress(library, \"GetTickCount\")",
        "ReadsTheLibrarysGetTickCount64OrElseGetTickCount"),
    "the stand-in for GetTickCount64 keeps 32 bits of it": (
        "host/tool/tick_count64.cpp", "return routine != nullptr ? routine() : GetTickCount();",
        "return routine != nullptr ? static_cast<DWORD>(routine()) : GetTickCount();",
        "ReadsTheLibrarysGetTickCount64OrElseGetTickCount"),
    "a library that is not loaded yet left unread": (
        "host/file/plugin_file.cpp", "    const PluginFile library(found);",
        "    if (!found.empty()) continue;\n    const PluginFile library(found);",
        "NamesARoutineThatItsLibraryDoesNotHave"),
    "the relay of the plug-in's output waited for without a bound": (
        "host/tool/run_plugin.cpp", "WaitForSingleObject(relay, kDrainMs)",
        "WaitForSingleObject(relay, INFINITE)", "StopsReadingTheOutputOfAPluginThatHasEnded"),
    "a record's name made from the clocks alone": (
        "host/tool/child_process.cpp", "if (generate == nullptr || !generate(random, sizeof random)) {",
        "if ((void)generate, true) {", "NamesEachRecordUnforeseeablyAndRefusesANameTaken"),
    "a record's name taken though something else has it": (
        "host/tool/child_process.cpp",
        "if (mapping != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {", "if (false) {",
        "NamesEachRecordUnforeseeablyAndRefusesANameTaken"),
    "a suspended host taken for the host's own failure": (
        "host/tool/child_process.cpp",
        "!clock.pluginRuns && clock.hostMs >= limitMs && HostThreadSuspended()",
        "false && HostThreadSuspended()", "SaysWhenAThreadOfThePluginsSuspendsTheHost"),
    "a section without access taken as readable": (
        "host/file/pe_file.cpp", "return (section.characteristics & kAnyAccess) == 0 ? &section : nullptr;",
        "return (section.characteristics & kAnyAccess) == 0 && false ? &section : nullptr;",
        "PeFileLimits", NATIVE),
    "an executable section taken as inaccessible": (
        "host/file/pe_file.cpp", "kAnyAccess = 0x20000000u | 0x40000000u | 0x80000000u;",
        "kAnyAccess = 0x40000000u | 0x80000000u;", "PeFileLimits", NATIVE),
    "a writable section taken as inaccessible": (
        "host/file/pe_file.cpp", "kAnyAccess = 0x20000000u | 0x40000000u | 0x80000000u;",
        "kAnyAccess = 0x20000000u | 0x40000000u;", "PeFileLimits", NATIVE),
    "the export table's lists not looked at for access": (
        "host/file/pe_file.cpp", "{\"'s list of routines\", functions != 0 ? functionsRva : 0}",
        "{\"'s list of routines\", 0u}", "PeFileLimits", NATIVE),
    "the exported names not looked at for access": (
        "host/file/pe_file.cpp", "if (const Section* section = Inaccessible(nameAt)) {",
        "if (const Section* section = Inaccessible(0)) {", "PeFileLimits", NATIVE),
    "a plug-in file held by another process taken for the file's fault": (
        "host/file/plugin_file.cpp", "  if (file == INVALID_HANDLE_VALUE) {\n    machine_ = true;",
        "  if (file == INVALID_HANDLE_VALUE) {\n    machine_ = false;",
        "BlamesTheMachineForAFileItCannotRead"),
    "validate's checks run on a file the machine keeps cvhost from reading": (
        "host/tool/cvhost.cpp", "  if (file.machine()) {\n    std::fprintf(",
        "  if (false) {\n    std::fprintf(", "BlamesTheMachineForAFileItCannotRead"),
    "the address space a plug-in took taken for the host's failure": (
        "host/emulation/plugin_loading.cpp", "  if (loadAddressSpace_ != 0) {",
        "  if (false) {", "BlamesThePluginForTheAddressSpaceItTook"),
    "a manifest that the system cannot apply left to the load": (
        "host/emulation/plugin_loading.cpp", "  if (!manifest.empty()) {", "  if (false) {",
        "NamesAManifestThatTheSystemCannotApply"),
    "a DLL without a manifest taken for one with a broken one": (
        "host/emulation/plugin_loading.cpp",
        "error == ERROR_RESOURCE_TYPE_NOT_FOUND ||\n      error == ERROR_RESOURCE_NAME_NOT_FOUND",
        "error == ERROR_RESOURCE_TYPE_NOT_FOUND", "echo__seed_1  #"),
    "a start that the record takes back believed": (
        "host/tool/child_process.cpp",
        "  if (record_->running != 0 || record_->clock.sequence != 0) begun_ = true;",
        "  begun_ = record_->running != 0;", "HoldsACallThatUnsaysItsStartToTheLimit"),
    "a text of two inserts given the path in its first": (
        "host/file/message_text.cpp", "others = others || number != 1;",
        "others = others && number != 1;",
        "FillMessageInserts", NATIVE),
    "the host's regions never counted as given back": (
        "host/emulation/host_memory.cpp",
        "    InterlockedExchangeAdd(&gRegionBytes, -static_cast<LONG>(addressSpace));\n", "",
        "CountsTheAddressSpaceOfItsRegions"),
    "the host's share at the plug-in's load left out": (
        "host/emulation/plugin_loading.cpp",
        "use.hostNow > use.hostAtLoad ? use.hostNow - use.hostAtLoad : 0;", "use.hostNow;",
        "BlamesThePluginForHalfOfWhatWasFreeAtItsLoad"),
    "the plug-in blamed at a third of what was free": (
        "host/emulation/plugin_loading.cpp", "return TakenByThePlugin(use) * 2 >= freeAtLoad;",
        "return TakenByThePlugin(use) * 3 >= freeAtLoad;",
        "BlamesThePluginForHalfOfWhatWasFreeAtItsLoad"),
    "the parameter's last byte not compared": (
        "host/checks/check_calls.cpp",
        "for (size_t i = 0; i < after.size() && i < parameter.bytes.size(); ++i) {",
        "for (size_t i = 0; i + 1 < after.size() && i < parameter.bytes.size(); ++i) {",
        "parameter_last_byte_changed  #"),
    "a call's clock started when the host got the thread": (
        "host/emulation/call_clock.cpp",
        "    clock.since = now;\n    clock.pluginRuns = 1;\n",
        "    if (!begins) clock.since = now;\n    clock.pluginRuns = 1;\n",
        "TheHostsWorkBetweenCallsDoesNotCount"),
    "the plug-in's clock left running after its call": (
        "host/emulation/call_clock.cpp",
        "    clock.since = now;\n    clock.pluginRuns = 0;\n", "    clock.since = now;\n",
        "TheHostsWorkBetweenCallsDoesNotCount"),
    "the time limit covers the whole check": (
        "host/tool/child_process.cpp",
        "if (clock.pluginRuns && clock.pluginMs >= limitMs) {",
        "if (now - started_ >= limitMs) {",
        "slow_calls|TheLimitIsThePluginsTime"),
    "the host's own work held to the plug-in's limit": (
        "host/emulation/call_clock.cpp",
        "    if (begins) {\n      clock.usedMs = 0;\n      InterlockedIncrement(&clock.calls);\n"
        "    }\n    clock.since = now;\n    clock.pluginRuns = 1;\n  });\n}\n\n"
        "void HostGetsThread(bool ends) {\n  const DWORD now = GetTickCount();\n"
        "  Write([&](CallClock& clock) {\n"
        "    if (clock.pluginRuns) clock.usedMs += now - clock.since;\n"
        "    if (ends) clock.usedMs = 0;\n    clock.since = now;\n    clock.pluginRuns = 0;\n",
        # The plug-in's clock, once started by the load, runs on through the host's work.
        "    if (begins) InterlockedIncrement(&clock.calls);\n"
        "    if (!clock.pluginRuns) clock.since = now;\n    clock.pluginRuns = 1;\n  });\n}\n\n"
        "void HostGetsThread(bool ends) {\n  const DWORD now = GetTickCount();\n"
        "  Write([&](CallClock& clock) {\n"
        "    if (clock.pluginRuns) return;\n    (void)ends;\n    clock.since = now;\n",
        "TheLimitIsThePluginsTime"),
    "no pass with the data after a guard": (
        "host/checks/check_calls.cpp",
        "host.SetDataAfterGuard(true);", "host.SetDataAfterGuard(false);",
        "read_before_parameter"),
    "the memory before the block not compared": (
        "host/emulation/call_block.cpp",
        "if (front_.empty() || std::memcmp(front, front_.data(), front_.size()) == 0) return "
        "std::string();",
        "return std::string();", "block_front_write|ItSeesAWriteBeforeTheBlock"),
    "the parameter's bytes not compared": (
        "host/checks/check_calls.cpp", "if (after[i] == parameter.bytes[i]) continue;", "continue;",
        "write_into_parameter"),
    "a handle's pointer never compared": (
        "host/emulation/host_memory.cpp",
        "std::string HostMemory::ChangedHandlePointer() {",
        "std::string HostMemory::ChangedHandlePointer() {\n  return std::string();",
        "cursor_pointer|ItSeesAChangedHandlePointer"),
    "MXCSR not compared": (
        "host/emulation/entry_call.cpp",
        "if (sse && ((mxcsrBefore", "if (sse && false && ((mxcsrBefore",
        "mxcsr_flush_to_zero|mxcsr_unmasked|fast_math_at_load"),
    "the x87 stack not looked at": (
        "host/emulation/entry_call.cpp", "for (int slot = 0; slot < 8; ++slot)",
        "for (int slot = 8; slot < 8; ++slot)", "x87_stack_left"),
    "the load's floating-point change not looked at": (
        "host/checks/check_calls.cpp",
        "if (plugin.host != nullptr && !plugin.host->LoadChangedFloatState().empty()) {",
        "if (false) {", "fast_math_at_load"),
    "a thread that still runs passes": (
        "host/checks/check_calls.cpp", "if (running.empty()) return CheckResult::Pass();",
        "return CheckResult::Pass();", "lingering_thread"),
    "a batch of threads taken for ended when its first has": (
        "host/emulation/plugin_threads.cpp",
        "if (WaitForMultipleObjects(count, handles, TRUE, 0) == WAIT_OBJECT_0) {",
        "if (WaitForMultipleObjects(count, handles, FALSE, 0) == WAIT_OBJECT_0) {",
        "FollowsAThreadThatRunsAmongMoreThatEndedThanItHolds"),
    "a thread that runs forgotten with those that ended": (
        "host/emulation/plugin_threads.cpp", "    if (!InUse(entry) || !entry.ended) continue;",
        "    if (!InUse(entry)) continue;", "FollowsAThreadThatRunsAmongMoreThatEndedThanItHolds"),
    "a thread started through the host taken for one it never saw": (
        "host/emulation/plugin_threads.cpp",
        "if (entry != nullptr && !entry->attached && entry->handle != nullptr) {", "if (false) {",
        "lingering_thread|FollowsAThreadThatRunsAmongMoreThatEndedThanItHolds"),
    "the threads that ended never forgotten": (
        "host/emulation/plugin_threads.cpp", "    if (!InUse(entry) || !entry.ended) continue;",
        "    if (true) continue;", "FollowsAThreadThatRunsAmongMoreThatEndedThanItHolds"),
    "unknown kinds sent only with noise": (
        "host/checks/check_unknown_calls.cpp", "for (int asCall = 0; asCall < 2; ++asCall) {",
        "for (int asCall = 0; asCall < 1; ++asCall) {", "dispatch_every_kind"),
    "an ignored kind may call the host": (
        "host/checks/check_unknown_calls.cpp", "if (routinesForbidden && !host.Log().empty()) {",
        "if (routinesForbidden && !host.Log().empty() && false) {", "dispatch_every_kind"),
    "no small numbers among the parameters": (
        "host/checks/parameters.cpp", "for (int n = -1; n <= 100; ++n) number(std::to_string(n));",
        "", "crash_on_42"),
    "--strict ignored": (
        "host/tool/run_results.cpp",
        "if (options_.strict && result.verdict == Verdict::Warned && !result.versionRefused) {",
        "if (false) {", "terminated_answer_strict"),
    "answer-terminator back to the old rule": (
        "host/checks/check_calls.cpp",
        "  if (noEvidence) {\n    for (const char* own : kTerminatorParameters) {\n"
        "      const Parameter parameter = CheckParameter(own);\n"
        "      for (uint32_t index : plugin.selected) {\n"
        "        const CallRecord record = MakeCall(options, plugin, index, parameter, "
        "kPlainHost,\n"
        "                                           std::string(), CallSeed(options.seed, index, "
        "parameter));\n"
        "        judge(record, index, parameter);\n      }\n    }\n  }\n"
        "  for (const auto& [index, function] : answers) {\n"
        "    if (function.nonEmpty == 0 || function.endInZero != function.nonEmpty ||\n"
        "        function.evidence.empty()) {",
        "  for (const auto& [index, function] : answers) {\n"
        "    if (function.nonEmpty == 0 || function.endInZero != function.nonEmpty) {",
        "AnswerTerminatorWarnsOnEvidenceAlone"),
    "answer-terminator adds no parameters of its own": (
        "host/checks/check_calls.cpp", "  if (noEvidence) {", "  if (false && noEvidence) {",
        "AnswerTerminatorWarnsOnEvidenceAlone"),
    "a warning taken for a pass": (
        "host/checks/check_calls.cpp",
        "    return CheckResult::Warn(\n        \"every answer of function \"",
        "    return CheckResult::Pass();\n    (void)(\n        \"every answer of function \"",
        "terminated_answer"),
    "the host's EDI not put back": (
        "host/emulation/entry_call.cpp", "    movl _gHostEdi, %edi\n", "",
        "TheHostsRegistersComeBack"),
    "a late thread's report overwritten by the check's result": (
        "host/emulation/fault_report.cpp",
        "void ClaimOrWait() {\n  if (InterlockedCompareExchange(&gReportClaimed, 1, 0) == 0) return;",
        "void ClaimOrWait() {\n  return;", "OneReportStands"),
    "a thread's fault after its call taken for a crash": (
        "host/emulation/fault_report.cpp", "if (PluginThreadOutlivedItsCall()) {", "if (false) {",
        "CatchesWhatACallDoesBehindTheHostsBack"),
    "memory-bounds looks at no guard page": (
        "host/checks/check_calls.cpp", "if (!LoadForCheck(options, true, &plugin, &failure, true))",
        "if (!LoadForCheck(options, true, &plugin, &failure, false))",
        "CatchesWhatACallDoesBehindTheHostsBack"),
    "the output in the order the checks end": (
        "host/tool/run_results.cpp",
        "  for (; printed_ < entries_.size() && entries_[printed_].done; ++printed_) {\n"
        "    PrintLine(entries_[printed_].reported);",
        "  for (Entry* one = &entry; one != nullptr; one = nullptr) {\n    ++printed_;\n"
        "    PrintLine(one->reported);",
        "validate_reports"),
    "patterns in one case only": (
        "host/checks/registry.cpp",
        "return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;", "return c;",
        "validate_reports"),
    "the environment's options ignored": (
        "host/tool/options.cpp", "const char* value = std::getenv(option.environment);",
        "const char* value = nullptr;", "validate_reports"),
    "a verdict the host does not have taken": (
        "host/tool/check_process.cpp",
        "} else if (report.verdict > static_cast<uint32_t>(Verdict::Error) ||",
        "} else if (false ||", "RefusesAVerdictTheHostDoesNotHave"),
    "a message longer than the record taken": (
        "host/tool/child_process.cpp", "    report.broken = \"a message of \" +",
        "    const std::string ignored = \"a message of \" +",
        "RefusesAMessageLongerThanTheRecordHolds"),
    "numbers written in the C runtime's locale": (
        "host/tool/fixed_point.cpp",
        "#include <cstdint>\n\nnamespace cvhost {\n\n"
        "std::string FixedPoint(double value, unsigned decimals) {\n",
        "#include <cstdint>\n#include <cstdio>\n\nnamespace cvhost {\n\n"
        "std::string FixedPoint(double value, unsigned decimals) {\n  char printed[64];\n"
        "  std::snprintf(printed, sizeof printed, \"%.*f\", static_cast<int>(decimals), value);\n"
        "  if (printed[0] != 0) return printed;\n",
        "KeepsItsNumbersWhateverLocaleThePluginSets"),
    "a report written where the path leads at the end": (
        "host/tool/report_file.cpp", "  full_ = FullPath(path);", "  full_ = path;",
        "WritesItsReportsWhereTheRunBegan"),
    "the convention looked at by its own check only": (
        "host/checks/check_support.cpp", "std::string broken = ConventionBrokenIn(record, plugin);\n"
        "        if (broken.empty() && judge)", "std::string broken;\n        if (judge)",
        "cdecl_when_resize_fails|FailsExactlyItsChecks/ebx_changed"),
    "a CallInit that removed its argument not remembered": (
        "host/checks/loaded_plugin.cpp",
        "    if (init.registers.stackDelta == 0) plugin->balancedReturn = \"in CallInit\";\n", "",
        "cdecl_when_resize_fails"),
    "the current folder not compared": (
        "host/emulation/process_state.cpp", "if (before.currentFolder != after.currentFolder) {",
        "if (false) {", "folder_at_load|folder_in_init|folder_at_unload"),
    "the error mode not compared": (
        "host/emulation/process_state.cpp", "if (before.errorMode != after.errorMode) {\n    changes",
        "if (false) {\n    changes", "error_mode_left"),
    "the host thread's priority not compared": (
        "host/emulation/process_state.cpp", "if (deep && before.threadPriority != after.threadPriority) {\n"
        "    changes", "if (false) {\n    changes", "priority_left"),
    "the priority class not compared": (
        "host/emulation/process_state.cpp", "if (deep && before.priorityClass != after.priorityClass) {\n"
        "    changes", "if (false) {\n    changes", "priority_class_left"),
    "the C runtime's locale not compared": (
        "host/emulation/process_state.cpp", "if (before.locale != after.locale) {\n",
        "if (false) {\n", "ItSeesEveryPartOfTheProcessACallLeavesChangedAndPutsItBack"),
    "the unhandled-exception filter not compared": (
        "host/emulation/process_state.cpp",
        "if (before.unhandledFilter != after.unhandledFilter) {\n    changes",
        "if (false) {\n    changes", "filter_left"),
    "an environment variable the plug-in removed not seen": (
        "host/emulation/process_state.cpp", "if (is.count(name) == 0) {\n        words",
        "if (false) {\n        words", "variable_removed"),
    "an environment variable the plug-in added not seen": (
        "host/emulation/process_state.cpp", "if (old == was.end()) {\n        words",
        "if (old == was.end()) {\n        continue;\n        words", "variable_added"),
    "a closed standard handle not seen": (
        "host/emulation/process_state.cpp",
        "(!deep || before.standardOpen[i] == after.standardOpen[i])) {", "true) {",
        "standard_output_closed"),
    "no standard handles given to a process without them": (
        "host/checks/check_process_state.cpp", "  const StandardHandlesOnNull standard;\n", "",
        "standard_output_closed|standard_error_replaced"),
    "the load's changes to the process not judged": (
        "host/checks/check_process_state.cpp",
        "  std::string broken = Harm(plugin.host->LoadChangedProcess());",
        "  std::string broken;", "folder_at_load"),
    "the unload's changes to the process not judged": (
        "host/checks/check_process_state.cpp",
        "  broken = Harm(plugin.host->UnloadChangedProcess());", "", "folder_at_unload"),
    "the host's process state not put back after a call": (
        "host/emulation/emulated_host.cpp", "    RestoreProcessState(before, after);\n", "",
        "ItSeesEveryPartOfTheProcessACallLeavesChangedAndPutsItBack"),
    "the module of a fault outside the image left out": (
        "host/emulation/fault_report.cpp", "  if (names) SayModuleOf(address, code, out);",
        "  (void)names;", "LocatesFaultsOutsideThePluginsCode"),
    "a stack overflow in DllMain placed without the loader's notice of the image": (
        "host/emulation/plugin_loading.cpp",
        "  const bool announced = registerNotices != nullptr && unregisterNotices != nullptr &&",
        "  const bool announced = false && registerNotices != nullptr && unregisterNotices != nullptr &&",
        "PlacesAStackOverflowInThePluginsImage"),
    "a stack overflow placed only in the module that LoadLibrary returned": (
        "host/emulation/fault_report.cpp", "  const HMODULE image = host.Image();",
        "  const HMODULE image = host.module();", "PlacesAStackOverflowInThePluginsImage"),
    "any DLL mapped during the load taken for the plug-in": (
        "host/emulation/plugin_loading.cpp",
        "  if (length > 0 && host->IsLoadingPath(name, static_cast<DWORD>(length))) {",
        "  if (length > 0) {", "PlacesAStackOverflowInThePluginsImage"),
    "the first export below taken for the nearest": (
        "host/emulation/fault_location.cpp", "forwarded(at) || (found && at <= bestRva)) continue;",
        "forwarded(at) || found) continue;", "LocatesFaultsOutsideThePluginsCode"),
    "the plug-in's call into the system not looked for": (
        "host/emulation/fault_report.cpp", "  if (code) SayPluginCaller(esp, module, out);",
        "  (void)esp;", "LocatesFaultsOutsideThePluginsCode"),
    "an overrun taken for what the system says it is": (
        "host/emulation/fault_report.cpp",
        "  if (address == reinterpret_cast<uintptr_t>(record.ExceptionAddress)) {",
        "  if (false) {", "LocatesFaultsOutsideThePluginsCode"),
    "the overrun's offset in the parameter one late": (
        "host/emulation/fault_report.cpp", "out.Decimal(static_cast<uint32_t>(at)) << \" (bytes \";",
        "out.Decimal(static_cast<uint32_t>(at + 1)) << \" (bytes \";",
        "LocatesFaultsOutsideThePluginsCode"),
    "memoryError moves nothing": (
        "host/emulation/host_routines.cpp", "const bool moved = host.moveOnMemoryError_ &&",
        "const bool moved = false && host.moveOnMemoryError_ &&",
        "pointer_before_memory_error|LatestRunsAsGiven|CatchesAMisbehavingPlugin"),
    "CallInit's calls of the host's routines not looked at": (
        "host/checks/check_init.cpp",
        "if (event.routine == Routine::ReadTicks || event.routine == Routine::Sleep) continue;",
        "continue;", "memory_error_in_init"),
    "cvhost's own standard handles lent to the plug-in in cvhost's process": (
        "host/tool/check_scheduler.cpp", "      const OwnStandardHandles lent;\n", "",
        "KeepsItsOwnOutputWhateverThePluginDoesToTheStandardHandles"),
    "the process not put back after a check in cvhost's own process": (
        "host/tool/check_scheduler.cpp", "    RestoreProcessState(before, CurrentProcessState());\n",
        "", "SeesTheProcessLeftChangedInItsOwnProcessToo"),
    "a clock that never settles waited for": (
        "host/tool/child_process.cpp",
        "if (!clock.settled && now - unsettledSince_ < limitMs) return false;",
        "if (!clock.settled) return false;", "EndsACallWhoseClockNeverSettles"),
    "the folder of saved parameters left as given": (
        "host/tool/validator.cpp",
        "  if (!options.saveParamsDir.empty()) "
        "options.saveParamsDir = FullPath(options.saveParamsDir);\n",
        "", "SavesFailingParametersWhereTheRunBegan"),
    "a file under a report's partial name taken over": (
        "host/tool/report_file.cpp", "GENERIC_WRITE, 0, nullptr, CREATE_NEW,",
        "GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,", "NeverTakesOverAFileUnderThePartialsName"),
    "a call that sleeps for ever taken for the host's bound": (
        "host/emulation/emulated_host.cpp", "    if (clock * 2 > log_.size()) {",
        "    if (false) {", "HoldsACallThatSleepsForEverToItsLimit"),
    "a forwarded entry point taken for the plug-in's code": (
        "host/file/plugin_file.cpp",
        "    if (entry.name == \"CVExternCallProc\" && !entry.forwarded) return true;",
        "    if (entry.name == \"CVExternCallProc\") return true;",
        "FailsExactlyItsChecks/forwarded|CatchesAMisbehavingPlugin"),
    "no look at the whole process after process-state's last call": (
        "host/checks/check_process_state.cpp",
        "ProcessStateChanges(found, CurrentProcessState());",
        "std::vector<StateChange>();", "priority_left_late"),
    "every call's look at the process a shallow one": (
        "host/checks/check_process_state.cpp",
        "host.SetDeepProcessLook(deepCalls.count(callSeed) != 0);",
        "host.SetDeepProcessLook(deepCalls.count(callSeed) != 0 && false);",
        "FailsExactlyItsChecks/priority_left  #"),
    # The reader of plug-in files, each limit moved by one (tests/native/pe_file_test.cpp).
    "the DOS header one byte short": (
        "host/file/pe_file.cpp", "if (size_ < 64 || data_[0]", "if (size_ < 63 || data_[0]",
        "PeFileLimits", NATIVE),
    "the PE header one byte past the file": (
        "host/file/pe_file.cpp", "uint64_t{pe} + 4 + kFileHeaderSize + 2 > size_) {",
        "uint64_t{pe} + 4 + kFileHeaderSize + 2 > size_ + 1) {", "PeFileLimits", NATIVE),
    "the optional header one byte past the file": (
        "host/file/pe_file.cpp", "optional + optionalSize > size_) {",
        "optional + optionalSize > size_ + 1) {", "PeFileLimits", NATIVE),
    "an optional header of 95 bytes taken": (
        "host/file/pe_file.cpp", "if (optionalSize < kDataDirectoriesAt ||",
        "if (optionalSize + 1 < kDataDirectoriesAt ||", "PeFileLimits", NATIVE),
    "the data directories one byte past the optional header": (
        "host/file/pe_file.cpp", "if (kDataDirectoriesAt + 8 * size_t{directories} > optionalSize) {",
        "if (kDataDirectoriesAt + 8 * size_t{directories} > optionalSize + 1u) {", "PeFileLimits",
        NATIVE),
    "17 data directories read": (
        "host/file/pe_file.cpp", "if (directories > 16) directories = 16;",
        "if (directories > 17) directories = 17;", "PeFileLimits", NATIVE),
    "a directory read past the count": (
        "host/file/pe_file.cpp",
        "    *rva = index < directories ? Le32(opt + kDataDirectoriesAt + 8 * index) : 0;\n"
        "    *size = index < directories ?",
        "    *rva = index <= directories ? Le32(opt + kDataDirectoriesAt + 8 * index) : 0;\n"
        "    *size = index <= directories ?", "PeFileLimits", NATIVE),
    "the section table one byte past the file": (
        "host/file/pe_file.cpp", "uint64_t{kSectionHeaderSize} * sectionCount > size_) {",
        "uint64_t{kSectionHeaderSize} * sectionCount > size_ + 1) {", "PeFileLimits", NATIVE),
    "the sections' data one byte past the file": (
        "host/file/pe_file.cpp", "if (described_ > size_) {", "if (described_ > size_ + 1) {",
        "PeFileLimits", NATIVE),
    "the headers one byte longer in memory": (
        "host/file/pe_file.cpp", "if (end <= sizeOfHeaders_ && end <= size_) {",
        "if (end <= sizeOfHeaders_ + 1ull && end <= size_) {", "PeFileLimits", NATIVE),
    "a section one byte longer in memory": (
        "host/file/pe_file.cpp", "end > uint64_t{section.address} + held) continue;",
        "end > uint64_t{section.address} + held + 1) continue;", "PeFileLimits", NATIVE),
    "a section's size in memory not looked at": (
        "host/file/pe_file.cpp", "section.virtualSize != 0 && section.virtualSize < section.rawSize",
        "false && section.virtualSize < section.rawSize", "PeFileLimits", NATIVE),
    "a section without a size in memory taken as empty": (
        "host/file/pe_file.cpp", "section.virtualSize != 0 && section.virtualSize < section.rawSize",
        "section.virtualSize < section.rawSize", "PeFileLimits", NATIVE),
    "names one character shorter": (
        "host/file/pe_file.cpp", "for (size_t i = 0; i <= maxLength; ++i) {",
        "for (size_t i = 0; i < maxLength; ++i) {", "PeFileLimits", NATIVE),
    "the module name one character longer": (
        "host/file/pe_file.cpp", "!Text(nameRva, kLongestName, &moduleName_)",
        "!Text(nameRva, kLongestName + 1, &moduleName_)", "PeFileLimits", NATIVE),
    "an exported name one character longer": (
        "host/file/pe_file.cpp", "!Text(nameAt, kLongestName, &entry.name)",
        "!Text(nameAt, kLongestName + 1, &entry.name)", "PeFileLimits", NATIVE),
    "a library's name one character longer": (
        "host/file/pe_file.cpp", "!Text(nameRva, kLongestName, &import.library)",
        "!Text(nameRva, kLongestName + 1, &import.library)", "PeFileLimits", NATIVE),
    "a routine's name one character longer": (
        "host/file/pe_file.cpp", "!Text(entry + 2, kLongestName, &routine.name)",
        "!Text(entry + 2, kLongestName + 1, &routine.name)", "PeFileLimits", NATIVE),
    "an export directory of 39 bytes taken": (
        "host/file/pe_file.cpp", "if (size < 40 || !Locate(rva, 40, &at)) {",
        "if (size < 39 || !Locate(rva, 40, &at)) {", "PeFileLimits", NATIVE),
    "one export more than 2^20": (
        "host/file/pe_file.cpp", "if (functions > kMostExports || names",
        "if (functions > kMostExports + 1 || names", "PeFileLimits", NATIVE),
    "a name more than the routines": (
        "host/file/pe_file.cpp", "names > kMostExports || names > functions) {",
        "names > kMostExports || names > functions + 1) {", "PeFileLimits", NATIVE),
    "the list of routines one byte short": (
        "host/file/pe_file.cpp", "!Locate(functionsRva, 4 * functions, &ignored)",
        "!Locate(functionsRva, 4 * functions - 1, &ignored)", "PeFileLimits", NATIVE),
    "the list of names one byte short": (
        "host/file/pe_file.cpp", "!Locate(namesRva, 4 * names, &ignored)",
        "!Locate(namesRva, 4 * names - 1, &ignored)", "PeFileLimits", NATIVE),
    "the list of ordinals one byte short": (
        "host/file/pe_file.cpp", "!Locate(ordinalsRva, 2 * names, &ignored)",
        "!Locate(ordinalsRva, 2 * names - 1, &ignored)", "PeFileLimits", NATIVE),
    "a name's routine one past the list": (
        "host/file/pe_file.cpp", "if (index >= functions) {", "if (index > functions) {",
        "PeFileLimits", NATIVE),
    "a routine just past the export table forwarded": (
        "host/file/pe_file.cpp", "function >= rva && function - rva < size;",
        "function >= rva && function - rva <= size;", "PeFileLimits", NATIVE),
    "a routine just before the export table forwarded": (
        "host/file/pe_file.cpp", "function >= rva && function - rva < size;",
        "function + 1 >= rva && function + 1 - rva <= size;", "PeFileLimits", NATIVE),
    "one imported library more than 4096": (
        "host/file/pe_file.cpp", "if (i == kMostImportedLibraries) {",
        "if (i == kMostImportedLibraries + 1) {", "PeFileLimits", NATIVE),
    "one imported routine more than 65536": (
        "host/file/pe_file.cpp", "if (n == kMostImportedRoutines) {",
        "if (n == kMostImportedRoutines + 1) {", "PeFileLimits", NATIVE),
    "an import descriptor one byte short": (
        "host/file/pe_file.cpp", "if (!Locate(rva + 20 * i, 20, &at)) {",
        "if (!Locate(rva + 20 * i, 19, &at)) {", "PeFileLimits", NATIVE),
    "the resources one byte short": (
        "host/file/pe_file.cpp", "if (!Locate(rva, size, &root)) {",
        "if (!Locate(rva, size - 1, &root)) {", "PeFileLimits", NATIVE),
    "a resource directory's header one byte past the resources": (
        "host/file/pe_file.cpp", "if (uint64_t{offset} + 16 > size) return false;",
        "if (uint64_t{offset} + 15 > size) return false;", "PeFileLimits", NATIVE),
    "a resource directory's entries one byte past the resources": (
        "host/file/pe_file.cpp", "uint64_t{offset} + 16 + 8ull * count > size) {",
        "uint64_t{offset} + 15 + 8ull * count > size) {", "PeFileLimits", NATIVE),
    "one resource entry more than 65536": (
        "host/file/pe_file.cpp", "if (entries > kMostResourceEntries ||",
        "if (entries > kMostResourceEntries + 1 ||", "PeFileLimits", NATIVE),
    "a resource's data entry one byte past the resources": (
        "host/file/pe_file.cpp", "uint64_t{language.offset} + 16 > size) {",
        "uint64_t{language.offset} + 15 > size) {", "PeFileLimits", NATIVE),
    "a resource's data one byte short": (
        "host/file/pe_file.cpp", "if (!Locate(dataRva, dataSize, &ignored)) {",
        "if (!Locate(dataRva, dataSize - 1, &ignored)) {", "PeFileLimits", NATIVE),
    "string block 4097 taken": (
        "host/file/pe_file.cpp", "name.id > kHighestId / 16 + 1) {",
        "name.id > kHighestId / 16 + 2) {", "PeFileLimits", NATIVE),
    "string block 0 taken": (
        "host/file/pe_file.cpp", "if (name.named || name.id == 0 || name.id >",
        "if (name.named || name.id >", "PeFileLimits", NATIVE),
    "a string's length one byte past its block": (
        "host/file/pe_file.cpp", "if (pos + 2 > block.size) {", "if (pos + 1 > block.size) {",
        "PeFileLimits", NATIVE),
    "a string's characters one byte past its block": (
        "host/file/pe_file.cpp", "if (pos + 2 * size_t{length} > block.size) {",
        "if (pos + 2 * size_t{length} > block.size + 1) {", "PeFileLimits", NATIVE),
    "a version block one byte past its parent": (
        "host/file/pe_file.cpp", "if (length < 6 || pos + length > end) return false;",
        "if (length < 6 || pos + length > end + 1) return false;", "PeFileLimits", NATIVE),
    "a version key's end one byte past its block": (
        "host/file/pe_file.cpp", "if (p + 2 > out->end) return false;",
        "if (p + 1 > out->end) return false;", "PeFileLimits", NATIVE),
    "a file of 256 MiB refused": (
        "host/file/plugin_file.cpp",
        "if (static_cast<uint64_t>(size.QuadPart) > kLargestPluginFile) {",
        "if (static_cast<uint64_t>(size.QuadPart) >= kLargestPluginFile) {", "HostFileReaderTest"),
    "a file one byte over 256 MiB read": (
        "host/file/plugin_file.cpp",
        "if (static_cast<uint64_t>(size.QuadPart) > kLargestPluginFile) {",
        "if (static_cast<uint64_t>(size.QuadPart) > kLargestPluginFile + 1) {",
        "HostFileReaderTest"),
    "the function names end before id 65535": (
        "host/file/plugin_file.cpp", "id <= 0xFFFF; ++id) {", "id < 0xFFFF; ++id) {",
        "ListsFunctionsUpToTheLastStringId"),
    # The reports, the record and the patterns, field by field (tests/cvhost_parts_test.cpp).
    "the JUnit seed as a signed number": (
        "host/tool/reports.cpp", "property(\"seed\", std::to_string(run.seed));",
        "property(\"seed\", std::to_string(static_cast<int64_t>(run.seed)));",
        "CvhostReportParts"),
    "the JSON seed in 32 bits": (
        "host/tool/reports.cpp", "json += \"  \\\"seed\\\": \" + std::to_string(run.seed)",
        "json += \"  \\\"seed\\\": \" + std::to_string(static_cast<uint32_t>(run.seed))",
        "CvhostReportParts"),
    "the start's month and day swapped": (
        "host/tool/reports.cpp", "time.wYear, time.wMonth,\n                time.wDay,",
        "time.wYear, time.wDay,\n                time.wMonth,", "CvhostReportParts"),
    "the start's minutes and seconds swapped": (
        "host/tool/reports.cpp", "time.wHour, time.wMinute, time.wSecond);",
        "time.wHour, time.wSecond, time.wMinute);", "CvhostReportParts"),
    "the start's hour taken from its minutes": (
        "host/tool/reports.cpp", "time.wHour, time.wMinute, time.wSecond);",
        "time.wMinute, time.wMinute, time.wSecond);", "CvhostReportParts"),
    "the start without its leading zeros": (
        "host/tool/reports.cpp", "\"%04u-%02u-%02uT%02u:%02u:%02uZ\"", "\"%04u-%u-%uT%u:%u:%uZ\"",
        "CvhostReportParts"),
    "an ampersand left unescaped in JUnit": (
        "host/tool/reports.cpp", "      case '&':\n        xml += \"&amp;\";\n        break;\n", "",
        "CvhostReportParts"),
    "a less-than sign left unescaped in JUnit": (
        "host/tool/reports.cpp", "      case '<':\n        xml += \"&lt;\";\n        break;\n", "",
        "CvhostReportParts"),
    "a greater-than sign left unescaped in JUnit": (
        "host/tool/reports.cpp", "      case '>':\n        xml += \"&gt;\";\n        break;\n", "",
        "CvhostReportParts"),
    "the unit separator kept in JUnit": (
        "host/tool/reports.cpp", "if (c < 0x20 && c != '\\t'", "if (c < 0x1F && c != '\\t'",
        "CvhostReportParts"),
    "a tab escaped in JUnit": (
        "host/tool/reports.cpp", "c < 0x20 && c != '\\t' && c != '\\n'", "c < 0x20 && c != '\\n'",
        "CvhostReportParts"),
    "JUnit's texts not made UTF-8": (
        "host/tool/reports.cpp", "for (unsigned char c : Utf8(ansi)) {\n    switch",
        "for (unsigned char c : ansi) {\n    switch", "CvhostReportParts"),
    "a backslash left unescaped in JSON": (
        "host/tool/reports.cpp", "if (c == '\"' || c == '\\\\') {", "if (c == '\"') {",
        "CvhostReportParts"),
    "a quote left unescaped in JSON": (
        "host/tool/reports.cpp", "if (c == '\"' || c == '\\\\') {", "if (c == '\\\\') {",
        "CvhostReportParts"),
    "the unit separator kept in JSON": (
        "host/tool/reports.cpp", "} else if (c < 0x20) {", "} else if (c < 0x1F) {",
        "CvhostReportParts"),
    "a skip named a warning": (
        "host/tool/reports.cpp", "    case Verdict::Skipped:\n      return \"skip\";",
        "    case Verdict::Skipped:\n      return \"warn\";", "CvhostReportParts"),
    "an error named a failure": (
        "host/tool/reports.cpp", "    case Verdict::Error:\n      return \"error\";",
        "    case Verdict::Error:\n      return \"fail\";", "CvhostReportParts"),
    "a failure reported as an error in JUnit": (
        "host/tool/reports.cpp",
        "\"      <failure message=\\\"\" + XmlText(result.message) + \"\\\">\" +\n"
        "                XmlText(result.message) + \"</failure>\\n\";",
        "\"      <error message=\\\"\" + XmlText(result.message) + \"\\\">\" +\n"
        "                XmlText(result.message) + \"</error>\\n\";", "CvhostReportParts"),
    "a warning's testcase without its output": (
        "host/tool/reports.cpp",
        "        body += \"      <system-out>warning: \" + XmlText(result.message) + "
        "\"</system-out>\\n\";\n", "", "CvhostReportParts"),
    "errors counted as failures in JUnit": (
        "host/tool/reports.cpp", "std::to_string(Count(checks, Verdict::Error)) + \"\\\" skipped",
        "std::to_string(Count(checks, Verdict::Failed)) + \"\\\" skipped", "CvhostReportParts"),
    "the JSON summary's warnings and skips swapped": (
        "host/tool/reports.cpp", "Verdict::Error, Verdict::Warned,\n                              "
        "Verdict::Skipped};", "Verdict::Error, Verdict::Skipped,\n                              "
        "Verdict::Warned};", "CvhostReportParts"),
    "a strict run reported as not": (
        "host/tool/reports.cpp", "(run.strict ? \"true\" : \"false\")",
        "(false ? \"true\" : \"false\")", "CvhostReportParts"),
    "a failure's repeat line left out of JSON": (
        "host/tool/reports.cpp",
        "(check.repeat.empty() ? std::string(\"null\") : JsonText(check.repeat))",
        "std::string(\"null\")", "CvhostReportParts"),
    "a message that fills the record refused": (
        "host/tool/child_process.cpp", "if (length > sizeof record.message) {",
        "if (length >= sizeof record.message) {", "CvhostRecordParts"),
    "a message one byte longer than the record taken": (
        "host/tool/child_process.cpp", "if (length > sizeof record.message) {",
        "if (length > sizeof record.message + 1) {", "CvhostRecordParts"),
    "a message with a zero byte taken": (
        "host/tool/child_process.cpp", "report.message.find('\\0') != std::string::npos",
        "false", "CvhostRecordParts"),
    "the call's note one byte short": (
        "host/tool/child_process.cpp", "strnlen(record.note, sizeof record.note)",
        "strnlen(record.note, sizeof record.note - 1)", "CvhostRecordParts"),
    "a message that fills the record cut by one": (
        "host/tool/child_process.cpp",
        "message.size() < sizeof record->message ? message.size() : sizeof record->message;",
        "message.size() < sizeof record->message - 1 ? message.size() : sizeof record->message - 1;",
        "CvhostRecordParts"),
    "an error refused from the check's process": (
        "host/tool/check_process.cpp",
        "} else if (report.verdict > static_cast<uint32_t>(Verdict::Error) ||",
        "} else if (report.verdict >= static_cast<uint32_t>(Verdict::Error) ||",
        "CvhostRecordParts"),
    "a verdict one past the error taken": (
        "host/tool/check_process.cpp",
        "} else if (report.verdict > static_cast<uint32_t>(Verdict::Error) ||",
        "} else if (report.verdict > static_cast<uint32_t>(Verdict::Error) + 1 ||",
        "CvhostRecordParts"),
    "the refusal's exit code refused from the check's process": (
        "host/tool/check_process.cpp",
        "  if (code == 0 || code == static_cast<uint32_t>(kExitRefused)) return true;",
        "  if (code == 0) return true;", "CvhostRecordParts"),
    "a trailing * that must match a character": (
        "host/checks/registry.cpp", "  while (*pattern == '*') ++pattern;\n  return *pattern == '\\0';",
        "  return *pattern == '\\0';", "CvhostPatternParts|validate_reports"),
    "a ? at the end that matches nothing": (
        "host/checks/registry.cpp", "  while (*pattern == '*') ++pattern;\n  return *pattern == '\\0';",
        "  while (*pattern == '*' || *pattern == '?') ++pattern;\n  return *pattern == '\\0';",
        "CvhostPatternParts|validate_reports"),
    "the character after Z folded": (
        "host/checks/registry.cpp", "return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;",
        "return c >= 'A' && c <= '[' ? static_cast<char>(c + 32) : c;", "CvhostPatternParts"),
    "the character before A folded": (
        "host/checks/registry.cpp", "return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;",
        "return c >= '@' && c <= 'Z' ? static_cast<char>(c + 32) : c;", "CvhostPatternParts"),
    "code page 1252's capitals folded": (
        "host/checks/registry.cpp", "return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;",
        "return (c >= 'A' && c <= 'Z') || (static_cast<unsigned char>(c) >= 0xC0 && "
        "static_cast<unsigned char>(c) <= 0xDE) ? static_cast<char>(c + 32) : c;",
        "CvhostPatternParts"),
    "the check's job ends nothing when it is closed": (
        "host/tool/child_process.cpp",
        "limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;",
        "limits.BasicLimitInformation.LimitFlags = 0;",
        "EndsWhatACheckStartedWithTheCheck|EndsWhatACallStartedWithTheCall"),
    "one check process more than --jobs": (
        "host/tool/check_scheduler.cpp", "while (next < results.size() && running.size() < jobs) {",
        "while (next < results.size() && running.size() <= jobs) {",
        "RunsAsManyCheckProcessesAtOnceAsItsJobsAndNoMore"),
    "one check process fewer than --jobs": (
        "host/tool/check_scheduler.cpp", "while (next < results.size() && running.size() < jobs) {",
        "while (next < results.size() && running.size() + 1 < jobs) {",
        "RunsAsManyCheckProcessesAtOnceAsItsJobsAndNoMore"),
    "thorough's rounds cut to two": (
        "host/checks/parameters.h", "constexpr unsigned kThoroughRounds = 3;",
        "constexpr unsigned kThoroughRounds = 2;", "CallsEveryParameterOfItsLevel"),
    "the third round's seed the second's": (
        "host/checks/parameters.cpp", "Mix(seed + 0x9E3779B97F4A7C15ull * round)",
        "Mix(seed + 0x9E3779B97F4A7C15ull * (round > 1 ? 1 : round))",
        "CallsEveryParameterOfItsLevel"),
    "the third round run with the second's seed": (
        "host/checks/registry.cpp", "options.seed = RoundSeed(first, round);",
        "options.seed = RoundSeed(first, round > 1 ? 1 : round);", "CallsEveryParameterOfItsLevel"),
    "thorough with 63 random parameters": (
        "host/checks/parameters.cpp", "level == Level::Standard ? 16 : 64;",
        "level == Level::Standard ? 16 : 63;", "CallsEveryParameterOfItsLevel"),
    "standard with 15 random parameters": (
        "host/checks/parameters.cpp", "level == Level::Standard ? 16 : 64;",
        "level == Level::Standard ? 15 : 64;", "CallsEveryParameterOfItsLevel"),
    "quick with 3 random parameters": (
        "host/checks/parameters.cpp", "const int count = quick ? 4 :", "const int count = quick ? 3 :",
        "CallsEveryParameterOfItsLevel"),
    "the whole numbers from 0": (
        "host/checks/parameters.cpp", "for (int n = -1; n <= 100; ++n)",
        "for (int n = 0; n <= 100; ++n)", "CallsEveryParameterOfItsLevel"),
    "the whole numbers to 99": (
        "host/checks/parameters.cpp", "for (int n = -1; n <= 100; ++n)",
        "for (int n = -1; n < 100; ++n)", "CallsEveryParameterOfItsLevel"),
    "the smallest edge left out": (
        "host/checks/parameters.cpp", "                             \"-9223372036854775809\",\n",
        "", "CallsEveryParameterOfItsLevel"),
    "the largest edge left out": (
        "host/checks/parameters.cpp",
        "\"18446744073709551615\",\n                             \"18446744073709551616\"}) {",
        "\"18446744073709551615\"}) {", "CallsEveryParameterOfItsLevel"),
    "the last of the first numbers left out": (
        "host/checks/parameters.cpp", "\"-5\", \"+5\", \"0000000250\"}) {", "\"-5\", \"+5\"}) {",
        "CallsEveryParameterOfItsLevel"),
    "quick's last number left out": (
        "host/checks/parameters.cpp", "\" 42\", \"4.2\", \"1e3\", \"+5\"}) {",
        "\" 42\", \"4.2\", \"1e3\"}) {", "CallsEveryParameterOfItsLevel"),
    "the last form of a number left out": (
        "host/checks/parameters.cpp", "\"0x10\", \"1,000\"}) {", "\"0x10\"}) {",
        "CallsEveryParameterOfItsLevel"),
    "the last text left out": (
        "host/checks/parameters.cpp", "\"%s%n%x\", \"\\\"quoted\\\"\"}) {", "\"%s%n%x\"}) {",
        "CallsEveryParameterOfItsLevel"),
    "quick's last text left out": (
        "host/checks/parameters.cpp", "{\"abc\", \"\\t\\r\\n\", \"\\\"quoted\\\"\"}) text(words);",
        "{\"abc\", \"\\t\\r\\n\"}) text(words);", "CallsEveryParameterOfItsLevel"),
    "byte 0xFF alone left out": (
        "host/checks/parameters.cpp",
        "for (int byte = 0; byte < 256; ++byte) text(std::string(1, static_cast<char>(byte)));",
        "for (int byte = 0; byte < 255; ++byte) text(std::string(1, static_cast<char>(byte)));",
        "CallsEveryParameterOfItsLevel"),
    "quick's byte 0xFF alone left out": (
        "host/checks/parameters.cpp", "for (int byte : {0x00, 0x7F, 0x80, 0xFF}) text(",
        "for (int byte : {0x00, 0x7F, 0x80}) text(", "CallsEveryParameterOfItsLevel"),
    "every byte but 0xFF": (
        "host/checks/parameters.cpp",
        "for (int byte = 0; byte < 256; ++byte) every += static_cast<char>(byte);",
        "for (int byte = 0; byte < 255; ++byte) every += static_cast<char>(byte);",
        "CallsEveryParameterOfItsLevel"),
    "the long digits one short": (
        "host/checks/parameters.cpp", "Named(digits.substr(0, 4096),", "Named(digits.substr(0, 4095),",
        "CallsEveryParameterOfItsLevel"),
    "the x's one short": (
        "host/checks/parameters.cpp", "Named(std::string(65535, 'x')", "Named(std::string(65534, 'x')",
        "CallsEveryParameterOfItsLevel"),
    "the 9s one short": (
        "host/checks/parameters.cpp", "Named(std::string(65536, '9')", "Named(std::string(65535, '9')",
        "CallsEveryParameterOfItsLevel"),
    "the check's process sent 32 bits of the seed": (
        "host/tool/check_process.cpp", "out.Text(check).Text(options.plugin).Number(options.seed)",
        "out.Text(check).Text(options.plugin).Number(static_cast<uint32_t>(options.seed))",
        "CallsEveryParameterOfItsLevel"),
    "a text one byte past the request read": (
        "host/tool/child_process.cpp", "if (size > left_) return ok_ = false, std::string();",
        "if (size > left_ + 1) return ok_ = false, std::string();", "CvhostRecordParts"),
    "a number of 7 bytes read": (
        "host/tool/child_process.cpp", "if (left_ < sizeof value) return ok_ = false, 0;",
        "if (left_ + 1 < sizeof value) return ok_ = false, 0;", "CvhostRecordParts"),
    "the JUnit suite without the machine's name": (
        "host/tool/reports.cpp", "\"\\\" hostname=\\\"\" + XmlText(run.hostname)",
        "\"\\\" hostname=\\\"\" + XmlText(std::string())", "CvhostReportParts"),
    "the JUnit exit reason left out": (
        "host/tool/reports.cpp", "  property(\"exit-reason\", run.exitReason);\n", "",
        "CvhostReportParts|validate_reports"),
    "a check's peak memory left out of JUnit": (
        "host/tool/reports.cpp", "      if (result.peakMemory != 0) {\n        body",
        "      if (false) {\n        body", "CvhostReportParts|validate_reports"),
    "a testcase's time the run's": (
        "host/tool/reports.cpp", "\"\\\" time=\\\"\" + Seconds(check.seconds)",
        "\"\\\" time=\\\"\" + Seconds(run.seconds)", "CvhostReportParts"),
    "the JSON time limit written as the jobs": (
        "host/tool/reports.cpp", "std::to_string(run.timeoutSeconds)", "std::to_string(run.jobs)",
        "CvhostReportParts"),
    "the JSON host version written as the jobs": (
        "host/tool/reports.cpp", "\"  \\\"hostVersion\\\": \" + std::to_string(run.hostVersion)",
        "\"  \\\"hostVersion\\\": \" + std::to_string(run.jobs)", "CvhostReportParts"),
    "a check's calls left out of JSON": (
        "host/tool/reports.cpp", "\", \\\"calls\\\": \" + std::to_string(check.calls)",
        "\", \\\"calls\\\": \" + std::to_string(0)", "CvhostReportParts|validate_reports"),
    "a check's peak memory left out of JSON": (
        "host/tool/reports.cpp", "std::to_string(check.result.peakMemory) + \"}\"",
        "std::to_string(0) + \"}\"", "CvhostReportParts"),
    "a finding printed with the line its check's process wrote, unproven": (
        "host/tool/check_scheduler.cpp",
        "    if (!IsFinding(result)) {\n      results.Settle(n, result);",
        "    if (true) {\n      results.Settle(n, result);",
        "crash_on_call_1000|keeps_last_parameter|SaysSoWhenAFaultDoesNotRepeat"),
    "an in-process finding printed unproven": (
        "host/tool/check_scheduler.cpp", "  if (IsFinding(result)) {\n    running->n = n;",
        "  if (IsFinding(result) && !options.inProcess) {\n    running->n = n;",
        "RunsEveryCheckInItsOwnProcessWhenAsked"),
    "a repeat line that does not repeat is not widened": (
        "host/tool/repeat_proof.cpp", "  while (!proven_ && next_ < lines_.size()) {",
        "  while (!proven_ && next_ < 1) {",
        "crash_on_call_1000|keeps_last_parameter|keeps_wait_parameter_thorough"),
    "no repeat of the call as many times as the check had made calls": (
        "host/tool/repeat_proof.cpp",
        "if (oneCall && calls > narrowed.callsPerParameter && calls <= kMostCalls) {",
        "if (false) {", "keeps_last_parameter"),
    "the whole check never run to repeat a finding": (
        "host/tool/repeat_proof.cpp",
        "  if (whole != printed) lines_.push_back({whole, Kind::Check, 0});", "",
        "crash_on_call_1000|keeps_wait_parameter_thorough"),
    "a repeat taken for the finding by its verdict alone": (
        "host/checks/repeat_lines.cpp",
        "         FindingText(found.message, foundLabel) == FindingText(again.message, againLabel);",
        "         (FindingText(found.message, foundLabel) == FindingText(again.message, againLabel) "
        "|| true);", "RepeatLines|crash_on_call_1000|memory_error_32_bits"),
    "a repeat's addresses compared as they are": (
        "host/checks/repeat_lines.cpp",
        "    if (digits == 8) text.replace(at + 2, 8, \"????????\");", "",
        "RepeatLines|pointer_across_resize"),
    "a repeat's parameter of the user's taken for another": (
        "host/checks/repeat_lines.cpp", "  ReplaceAll(text, \"with your \", \"with the \");", "",
        "RepeatLines|crash_on_42"),
    "a repeat line without the run's level": (
        "host/checks/repeat_lines.cpp", "  if (options.level != Level::Standard) {",
        "  if (false) {", "_quick"),
    "a whole check's line without the run's --calls": (
        "host/checks/repeat_lines.cpp",
        "  if (options.callsPerParameter > 1) {\n    command.append(\" --calls \")",
        "  if (false) {\n    command.append(\" --calls \")", "init_reply_changes_quick"),
    "a line split without halving the backslashes before a quote": (
        "host/checks/repeat_lines.cpp", "        word.append(backslashes / 2, '\\\\');",
        "        word.append(backslashes, '\\\\');", "RepeatLines"),
    "MXCSR's denormals-are-zero bit not compared": (
        "host/emulation/entry_call.cpp", "constexpr uint32_t kMxcsrControlBits = 0xFFC0;",
        "constexpr uint32_t kMxcsrControlBits = 0xFF80;", "EveryControlBitOfTheFloatState"),
    "the x87 precision exception's mask not compared": (
        "host/emulation/entry_call.cpp", "constexpr uint16_t kX87ControlBits = 0x0F3F;",
        "constexpr uint16_t kX87ControlBits = 0x0F1F;", "EveryControlBitOfTheFloatState"),
    "the last x87 register's tag not looked at": (
        "host/emulation/entry_call.cpp", "for (int slot = 0; slot < 8; ++slot) used +=",
        "for (int slot = 0; slot < 7; ++slot) used +=", "EveryControlBitOfTheFloatState"),
    "the first byte of the block's page not compared": (
        "host/emulation/call_block.cpp",
        "if (front_.empty() || std::memcmp(front, front_.data(), front_.size()) == 0) return std::string();\n"
        "  for (size_t i = front_.size(); i-- > 0;) {",
        "if (front_.empty() || std::memcmp(front + 1, front_.data() + 1, front_.size() - 1) == 0) "
        "return std::string();\n  for (size_t i = front_.size(); i-- > 1;) {",
        "ItSeesAWriteBeforeTheBlock"),
    "the byte right before the block not compared": (
        "host/emulation/call_block.cpp",
        "if (front_.empty() || std::memcmp(front, front_.data(), front_.size()) == 0) return std::string();\n"
        "  for (size_t i = front_.size(); i-- > 0;) {",
        "if (front_.empty() || std::memcmp(front, front_.data(), front_.size() - 1) == 0) "
        "return std::string();\n  for (size_t i = front_.size() - 1; i-- > 0;) {",
        "ItSeesAWriteBeforeTheBlock"),
    "the block's last byte not compared": (
        "host/checks/check_support.cpp",
        "for (size_t i = 0; i < before.size() && i < after.size(); ++i) {",
        "for (size_t i = 0; i + 1 < before.size() && i < after.size(); ++i) {",
        "ComparesTheBlockToItsEdges"),
    "the block's first byte not compared": (
        "host/checks/check_support.cpp",
        "for (size_t i = 0; i < before.size() && i < after.size(); ++i) {",
        "for (size_t i = 1; i < before.size() && i < after.size(); ++i) {",
        "ComparesTheBlockToItsEdges"),
    "the bytes a call may write begun one early": (
        "host/checks/check_support.cpp", "(i >= allowedFrom && i < allowedTo)",
        "(i + 1 >= allowedFrom && i < allowedTo)", "ComparesTheBlockToItsEdges"),
    "only the first handle's pointer looked at after a call": (
        "host/emulation/host_memory.cpp",
        "  for (const auto& record : handles_) CheckPointer(*record, \"nothing more: when the call returned\");",
        "  if (!handles_.empty()) CheckPointer(*handles_.front(), \"nothing more: when the call returned\");",
        "ItSeesAChangedHandlePointer"),
    # cvhost fuzz: its mutation engine, its corpus and its batches.
    "fuzz's inputs are the pool's unchanged": (
        "host/checks/mutations.cpp", "  const size_t count = 1 + Below(&state, 4);",
        "  const size_t count = 0 * Below(&state, 4);",
        "Mutations.TheSameSeedAndNumberGiveTheSameInput|Mutations.TheInputsReachWhatNoInputOfThePoolHas|CvhostFuzzFinds",
        ("native", "win32")),
    "fuzz's resize never grows an input": (
        "host/checks/mutations.cpp", "      if (length <= b.size()) {\n        b.resize(length);\n",
        "      if (true) {\n        if (length <= b.size()) b.resize(length);\n",
        "Mutations.EachKindChangesWhatItSaysAndNothingElse", NATIVE),
    "fuzz's inputs let grow past the longest parameter": (
        "host/checks/mutations.cpp", "  if (bytes->size() > kMostMutatedBytes) bytes->resize(kMostMutatedBytes);",
        "  if (bytes->size() > 2 * kMostMutatedBytes) bytes->resize(kMostMutatedBytes);",
        "Mutations.NoInputIsLongerThanTheLongestWhateverThePool", NATIVE),
    "fuzz reads a corpus file longer than any parameter": (
        "host/tool/fuzzer.cpp", "!ReadBounded(path, kMostMutatedBytes, &bytes)",
        "!ReadBounded(path, 2 * kMostMutatedBytes, &bytes)",
        "CvhostFuzz.ReadsACorpusAsHostileInputAndWritesNoneOfItsFiles"),
    "fuzz ends after its first batch whatever it found": (
        "host/tool/fuzzer.cpp", "    if (code != kExitOk && (code != kExitChecksFailed || !options.keepGoing)) break;",
        "    break;", "CvhostFuzzFinds.*crash_on_two_bytes"),
    "fuzz's inputs depend on --jobs": (
        "host/tool/fuzzer.cpp", "mutator.Input(base.seed, done + i)",
        "mutator.Input(base.seed + base.jobs, done + i)", "CvhostFuzz.FindsTheSameWhateverTheJobs"),
    "fuzz saves none of a finding's input": (
        "host/tool/fuzzer.cpp", "    const std::string why = WriteNew(path, bytes);",
        "    const std::string why = WriteNew(path, bytes.substr(0, 0));", "CvhostFuzzFinds"),
    "fuzz replaces a file of the name a finding takes": (
        "host/tool/fuzzer.cpp", "GENERIC_WRITE, 0, nullptr, CREATE_NEW,",
        "GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,", "CvhostFuzz.NeverReplacesAFileOfTheNameAFindingTakes"),
    "fuzz's reports say nothing of its runs": (
        "host/tool/fuzzer.cpp", "  facts.fuzz.present = true;", "  facts.fuzz.present = false;",
        "CvhostFuzz.ReportsAFindingAsValidateDoes"),
    "fuzz's --keep-going ignored": (
        "host/tool/fuzzer.cpp", "(code != kExitChecksFailed || !options.keepGoing)",
        "(code != kExitChecksFailed || true)", "CvhostFuzz.EndsAtAFindingUnlessToldToGoOn"),
    "fuzz's progress says checks for its runs": (
        "host/tool/progress.cpp", "      gOf == ProgressOf::Runs ? (gTotal == 1 ? \"run\" : \"runs\")",
        "      false ? (gTotal == 1 ? \"run\" : \"runs\")", "CvhostProgress.ShowsFuzzsRunsOnAConsoleAndNowhereElse"),
    "fuzz's --time ends the run before its first batch": (
        "host/tool/fuzzer.cpp", "if (options.seconds > 0 && batches > 0 && Now() - start >= options.seconds) break;",
        "if (options.seconds > 0) break;", "CvhostFuzz.EndsBetweenBatchesOnceItsTimeIsUp"),
    # The search for a smaller failing parameter, and validate's use of it.
    "the search settles on a parameter that passed": (
        "host/checks/shrink.cpp", "      } else {\n        passes_ = candidate.size();\n",
        "      } else {\n        passes_ = candidate.size();\n        current_ = candidate;\n",
        "ShrinkTest", NATIVE),
    "the search's bound on tries ignored": (
        "host/checks/shrink.cpp", "    if (tries_ >= mostTries_) {",
        "    if (tries_ >= mostTries_ && false) {",
        "ShrinkTest.MakesNoTryBeyondItsBound", NATIVE),
    "the search tries a parameter twice": (
        "host/checks/shrink.cpp", "    if (passed_.count(Key(proposed)) != 0) {", "    if (false) {",
        "ShrinkTest.SettlesOnlyOnWhatFailedAndNeverTriesAParameterTwice", NATIVE),
    "the search's bound on time ignored": (
        "host/checks/shrink.cpp", "    if (now() - start >= seconds) {",
        "    if (now() - start >= seconds && false) {",
        "ShrinkTest.BeginsNoTryOnceItsTimeHasPassed", NATIVE),
    "the search lowers no byte": (
        "host/checks/shrink.cpp",
        "    if (Rank(value) < Rank(byte) && (!digit || fromDigit)) values += value;",
        "    if (Rank(value) < Rank(byte) && (!digit || fromDigit) && false) values += value;",
        "ShrinkTest.FindsTheSmallestParameterOfEachShape", NATIVE),
    "the search removes no chunk": (
        "host/checks/shrink.cpp", "  chunk_ = current_.size() / 2;", "  chunk_ = 0;",
        "ShrinkTest.FindsTheSmallestParameterOfEachShape", NATIVE),
    "a smaller parameter failing by another instruction taken as the same": (
        "host/checks/repeat_lines.cpp", "      const bool place = EndsWith(text, i, \"offset \");",
        "      const bool place = false;",
        "TellsTheSameFailureOfASmallerParameter|FindsTheFewBytesThatFailTheSameWay"),
    "a smaller parameter failing through another handle taken as the same": (
        "host/checks/repeat_lines.cpp",
        "{\"#\", \"function \", \"ordinal \", \"failing with \", \"failing with -\"}",
        "{\"function \", \"ordinal \", \"failing with \", \"failing with -\"}",
        "TellsTheSameFailureOfASmallerParameter"),
    "a smaller parameter failing under another resize code taken as the same": (
        "host/checks/repeat_lines.cpp",
        "{\"#\", \"function \", \"ordinal \", \"failing with \", \"failing with -\"}",
        "{\"#\", \"function \", \"ordinal \"}", "TellsTheSameFailureOfASmallerParameter"),
    "a shrink that takes any failure of a try": (
        "host/tool/parameter_shrink.cpp",
        "const bool same = ended && SameFailure(proven_, original_.label, again, LabelOfRun(run_));",
        "const bool same = ended && again.verdict != Verdict::Passed;",
        "FindsTheFewBytesThatFailTheSameWay"),
    "--no-shrink ignored": (
        "host/tool/options.cpp", "return o.shrink = false, std::string();",
        "return o.shrink = o.shrink, std::string();", "LooksForNoSmallerParameterWhenToldNotTo"),
    "--shrink-tries ignored": (
        "host/tool/options.cpp", "         o.shrinkTries = static_cast<uint32_t>(number);",
        "         o.shrinkTries += 0 * static_cast<uint32_t>(number);",
        "StopsAtItsBoundOnTriesAndFindsTheSameWhateverTheJobs|PrintsTheSmallestsLineOnlyWhenItRepeats"),
    "--shrink-time ignored": (
        "host/tool/parameter_shrink.cpp",
        "  return GetTickCount() - began_ >= options_.shrinkSeconds * 1000u;", "  return false;",
        "StopsWhenItsTimeHasPassedAndSaysSo"),
    "a try under way left to end when the search's time has run out": (
        "host/tool/parameter_shrink.cpp",
        "  if (stage_ != Stage::Search || !TimeIsUp()) return false;", "  return false;",
        "StopsWhenItsTimeHasPassedAndSaysSo"),
    "the smallest parameter's line printed unproven": (
        "host/tool/parameter_shrink.cpp",
        "    lineRepeated_ =\n        ended && SameFinding(",
        "    lineRepeated_ =\n        true || SameFinding(", "PrintsTheSmallestsLineOnlyWhenItRepeats"),
    "the line of the parameter that failed kept after a shrink": (
        "host/tool/parameter_shrink.cpp", "    result.message = said + \"; repeat with: \" + line_;",
        "    result.message = said + \"; repeat with: \" + provenLine;",
        "FindsTheFewBytesThatFailTheSameWay"),
    "the smallest parameter not saved": (
        "host/tool/parameter_shrink.cpp", "    if (Save(path, smallest)) savedSmallest_ = path;\n",
        "", "FindsTheFewBytesThatFailTheSameWay|SavesTheParameterAndTheSmallestOfAGeneratedOne"),
    "the parameter a smallest was made from not saved": (
        "host/tool/parameter_shrink.cpp", "      if (Save(from, original_.bytes)) savedOriginal_ = from;\n",
        "", "SavesTheParameterAndTheSmallestOfAGeneratedOne"),
    "a finding shrunk that the call alone did not give again": (
        "host/tool/repeat_proof.cpp", "      lines_.front().outcome != Outcome::Repeats || !aloneEnded_) {",
        "      !aloneEnded_) {", "LooksForNothingSmallerWhenTheFaultDependsOnEarlierCalls"),
    "--param-hex reads its letters one low": (
        "host/tool/options.cpp", ": c >= 'a' && c <= 'f' ? c - 'a' + 10", ": c >= 'a' && c <= 'f' ? c - 'a' + 9",
        "TakesTheParameterFromAFileOrStandardInput"),
    "a failure of the host's own searched for a smaller parameter": (
        "host/tool/parameter_shrink.cpp",
        "  if (KindOfRule(proven.finding.rule) == RuleKind::Host) return false;",
        "  if (KindOfRule(proven.finding.rule) == RuleKind::Host && false) return false;",
        "EndsEveryCommandWithTheCodeTheManualGives"),
    "a short parameter of the user's repeated as cmd.exe takes it, not in hexadecimal": (
        "host/checks/repeat_lines.cpp",
        "  } else if (parameter.own && parameter.bytes.size() <= kMostHexBytes) {",
        "  } else if (false) {", "FindsTheFewBytesThatFailTheSameWay|RepeatsACheckAndRefuses"),
    'two faults by different instructions taken for one': (
        'host/checks/finding.cpp',
        '  if (a.Has(FaultFacts::kInPlugin) != b.Has(FaultFacts::kInPlugin) || a.offset != b.offset) {',
        '  if (a.Has(FaultFacts::kInPlugin) != b.Has(FaultFacts::kInPlugin)) {',
        'CvhostFindingParts'),
    'two rules broken by one instruction taken for one fault': (
        'host/checks/finding.cpp',
        '  if (a.rule != b.rule || !SameCall(a, b) || a.detail != b.detail) return false;',
        '  if (!SameCall(a, b) || a.detail != b.detail) return false;',
        'CvhostFindingParts'),
    "a thread's read and write by one instruction taken for one fault": (
        'host/checks/finding.cpp',
        '           SameInstruction(a, b) && a.access == b.access;\n  }\n  if (a.rule != b.rule',
        '           SameInstruction(a, b);\n  }\n  if (a.rule != b.rule',
        'CvhostFindingParts'),
    'a rule broken by two functions taken for one fault': (
        'host/checks/finding.cpp',
        '  return a.callKind == b.callKind && (!a.NamesFunction() || a.function == b.function);',
        '  return a.callKind == b.callKind;',
        'CvhostFindingParts'),
    "a call into a module from another place of the plug-in's taken for the same": (
        'host/checks/finding.cpp',
        '  return a.module == b.module && a.callerOffset == b.callerOffset;',
        '  return a.module == b.module;',
        'CvhostFindingParts'),
    'hangs under two host conditions taken for one': (
        'host/checks/finding.cpp',
        '    return parameters && a.condition == b.condition;',
        '    return parameters;',
        'CvhostFindingParts|hang_on_one_parameter'),
    "the host condition counted for an instruction's fault": (
        'host/checks/finding.cpp',
        '    return PlacesInstruction(a) && PlacesInstruction(b) && SameInstruction(a, b) &&',
        '    return PlacesInstruction(a) && PlacesInstruction(b) && SameInstruction(a, b) &&\n           a.condition == b.condition &&',
        'CvhostFindingParts|terminator'),
    'a fault merged with one of another verdict': (
        'host/tool/run_results.cpp',
        '    if (told.sameFaultAs.empty() && told.result.verdict == result.verdict &&',
        '    if (told.sameFaultAs.empty() &&',
        'CvhostRunParts'),
    'a short line for a check that found another fault': (
        'host/tool/run_results.cpp',
        '    line.sameFaultAs = FaultToldBefore(printed_);',
        '    line.sameFaultAs =\n        printed_ > 0 && Fails(line.result.verdict) ? entries_[0].reported.name : std::string();',
        'CvhostRunParts|edi_changed'),
    "a call's host condition not in its facts": (
        'host/checks/check_support.cpp',
        '  SetCallFacts(Phase::Call, kCallExternal, index, condition.words);',
        '  SetCallFacts(Phase::Call, kCallExternal, index);',
        'hang_on_one_parameter|validate_reports'),
    "a thread's fault placed in the call under way": (
        'host/tool/child_process.cpp',
        '    } else if (report.finding.Has(FaultFacts::kThread)) {',
        '    } else if (false) {',
        'PlacesAFaultInTheCallUnderWay|late_thread_writer'),
    "a thread's fault not flagged by the handler": (
        'host/emulation/fault_report.cpp',
        '    onThread.flags |= FaultFacts::kThread;\n',
        '',
        'late_thread_writer'),
    "a finding's rule past the last read as one": (
        'host/checks/finding.cpp',
        '  if (fault.rule >= static_cast<uint32_t>(Rule::kCount)) {',
        '  if (fault.rule > static_cast<uint32_t>(Rule::kCount)) {',
        'RefusesAFindingThatNoHostWrites'),
    "a finding's text read past its field": (
        'host/checks/finding.cpp',
        "  const void* end = std::memchr(field, '\\0', capacity);",
        "  const void* end = std::memchr(field, '\\0', capacity + 1);",
        'RefusesAFindingThatNoHostWrites'),
    "a finding's text taken with bytes past ASCII": (
        'host/checks/finding.cpp',
        '    if (c < 0x20 || c > 0x7E) {',
        '    if (c < 0x20) {',
        'RefusesAFindingThatNoHostWrites'),
    'Classify gives no handle': (
        'host/emulation/host_memory.cpp',
        '      facts->flags |= FaultFacts::kHandle;\n',
        '',
        'HandlesLieAgainstAnInaccessiblePage|ReleasedHandlesLeadNowhere'),
    "the instruction's offset in the plug-in's image not written": (
        'host/emulation/fault_report.cpp',
        '      facts->offset = static_cast<uint32_t>(address - reinterpret_cast<uintptr_t>(module));\n',
        '',
        'validate_reports'),
    "the JSON report without a finding's host condition": (
        'host/tool/reports.cpp',
        '  json += ", \\"condition\\": " + JsonTextOrNull(f.condition);\n',
        '',
        'GivesAFindingInFieldsOfItsOwn|validate_reports'),
    "the seed's text written as a number": (
        'host/tool/reports.cpp',
        'std::string JsonNumberText(uint64_t number) { return "\\"" + std::to_string(number) + "\\""; }',
        'std::string JsonNumberText(uint64_t number) { return std::to_string(number); }',
        'JsonHoldsEveryFieldEscaped|validate_reports'),
    "the thorough rounds' seeds left out": (
        'host/tool/validator.cpp',
        '      facts.roundSeeds.push_back(RoundSeed(options.seed, round));',
        '      (void)round;',
        'validate_reports'),
    'the JSON message with its repeat line': (
        'host/tool/reports.cpp',
        'JsonText(WithoutRepeatLine(check.result.message))',
        'JsonText(check.result.message)',
        'validate_reports|crash_on_42'),
    "a check's description not reported": (
        'host/tool/run_results.cpp',
        '    entry.reported.description = check->description;\n',
        '',
        'CvhostRunParts|validate_reports'),
    "a finding's parameter not reported": (
        'host/tool/run_results.cpp',
        '  entry.reported.parameter = ParameterOf(entry);\n',
        '',
        'validate_reports'),
    '--json - written to a file named -': (
        'host/tool/validator.cpp',
        '  const bool jsonOut = options.jsonPath == kStandardOutput;',
        '  const bool jsonOut = options.jsonPath.empty() && false;',
        'validate_reports'),
    "the run's lines beside the report on standard output": (
        'host/tool/validator.cpp',
        '    if (keptDescriptor_ >= 0 && _dup2(_fileno(stderr), 1) != 0) _close(1);',
        '    if (_fileno(stderr) < 0) _close(1);',
        'validate_reports|crash_on_42'),
    "JUnit's class name without the plug-in": (
        'host/tool/reports.cpp',
        '  return "cvhost.validate." + name;',
        '  return name.empty() ? "cvhost.validate" : "cvhost.validate";',
        'JUnitHoldsEveryFieldEscaped|validate_reports'),
    "the TLS callbacks' list read one entry short": (
        "host/file/pe_file.cpp",
        "  if (!tlsCallbacks_.empty()) tlsDirectory_ = rva, tlsCallbackList_ = listRva;",
        "  if (!tlsCallbacks_.empty()) tlsCallbacks_.pop_back(), tlsDirectory_ = rva, "
        "tlsCallbackList_ = listRva;",
        "PeFileLimits.Tls|ListsTheTlsCallbacksInTheirOrder|tls_crash_at_load", ("native", "win32")),
    "at most 65535 TLS callbacks": (
        "host/file/pe_file.cpp", "constexpr uint32_t kMostTlsCallbacks = 1u << 16;",
        "constexpr uint32_t kMostTlsCallbacks = (1u << 16) - 1;", "PeFileLimits.TlsCallbacks",
        NATIVE),
    "a TLS callback in readable data taken for code": (
        "host/file/pe_file.cpp", "constexpr uint32_t kExecute = 0x20000000u;",
        "constexpr uint32_t kExecute = 0x60000000u;",
        "PeFileLimits.TlsDirectoriesTheLoaderCanUse|RefusesABrokenTableInEveryCommand",
        ("native", "win32")),
    "a TLS directory whose size is 0 not read": (
        "host/file/pe_file.cpp", "  if (rva != 0 && !ReadTls(rva)) return false;",
        "  if (rva != 0 && size != 0 && !ReadTls(rva)) return false;",
        "PeFileLimits.TlsDirectoriesTheLoaderCanUse", NATIVE),
    "an address one past the image taken for the image's": (
        "host/file/pe_file.cpp",
        "if (va < imageBase_ || uint64_t{va - imageBase_} + length > sizeOfImage_) return false;",
        "if (va < imageBase_ || uint64_t{va - imageBase_} + length > sizeOfImage_ + 1ull) "
        "return false;",
        "PeFileLimits.TlsCallbacks", NATIVE),
    "a section's data in the file past its size in memory read as zeros": (
        "host/file/pe_file.cpp",
        "if (rva - section.address < section.rawSize && at < size_) *byte = data_[at];",
        "if (rva - section.address < section.rawSize && rva - section.address < "
        "section.virtualSize && at < size_) *byte = data_[at];",
        "PeFileLimits.TlsDirectoriesTheLoaderCanUse", NATIVE),
    "info lists no TLS callbacks": (
        "host/tool/run_plugin.cpp", "  if (callbacks.empty()) {", "  if (true) {",
        "ListsTheTlsCallbacksInTheirOrder"),
    "a TLS callback's fault at the load not used": (
        "host/emulation/plugin_loading.cpp",
        "  if (!tlsFault.empty()) {\n    *error = \"cannot load \" + path + \": \" + tlsFault;\n"
        "    return LoadResult::CannotLoad;\n  }\n", "",
        "tls_crash_at_load|NamesTheFaultOfATlsCallbackThatCrashes|TakesTheCallbacksOver"),
    "file-format starts no thread of the host's": (
        "host/checks/check_file.cpp", "  host.RunAThreadOfItsOwn();\n", "",
        "tls_crash_at_thread_start"),
    "file-format leaves the TLS callbacks' faults after the load unsaid": (
        "host/checks/check_file.cpp",
        "  if (!fault.empty()) return CheckResult::Fail(options.plugin + \": \" + fault);\n", "",
        "tls_crash_at_thread_start|tls_crash_at_unload"),
    "the host's walk of the TLS callbacks skips the first": (
        "host/emulation/tls_callbacks.cpp", "for (uint32_t i = 0; i < kMostCallbacks; ++i) {",
        "for (uint32_t i = 1; i < kMostCallbacks; ++i) {",
        "tls_crash|NamesTheFaultOfATlsCallbackThatCrashes|TakesTheCallbacksOver"),
    "the TLS callbacks left to the loader": (
        "host/emulation/tls_callbacks.cpp", "InterlockedExchange(&gAwaited, 1);",
        "InterlockedExchange(&gAwaited, 0);",
        "tls_crash|NamesTheFaultOfATlsCallbackThatCrashes|TakesTheCallbacksOver"),
    "cvhost marked as having no exception handlers": (
        "host/CMakeLists.txt", "-Wl,--no-insert-timestamp,--build-id=none,--dynamicbase,--nxcompat)",
        "-Wl,--no-insert-timestamp,--build-id=none,--no-seh,--dynamicbase,--nxcompat)",
        "^pe_gate$"),
}


def run(command, cwd, log):
    with open(log, "ab") as out:
        return subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT).returncode


def main():
    chosen = sys.argv[1:] or list(MUTANTS)
    unknown = [name for name in chosen if name not in MUTANTS]
    if unknown:
        sys.exit("no such fault: %s" % ", ".join(unknown))
    work = tempfile.mkdtemp(prefix="validator-mutants-")
    tree = os.path.join(work, "tree")
    os.makedirs(tree)
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                            "--exclude-standard"], capture_output=True, check=True).stdout
    subprocess.run(["tar", "-C", ROOT, "--null", "-T", "-", "-cf", os.path.join(work, "t.tar")],
                   input=files, check=True)
    subprocess.run(["tar", "-C", tree, "-xf", os.path.join(work, "t.tar")], check=True)
    log = os.path.join(work, "build.log")
    print("validator-mutants: the copy is in %s; building it" % tree, flush=True)
    if run(["make", "build"], tree, log) != 0:
        sys.exit("the unchanged copy does not build; see %s" % log)
    trees_of = {name: MUTANTS[name][4] if len(MUTANTS[name]) > 4 else ("win32",)
                for name in chosen}
    if any("native" in trees for trees in trees_of.values()) and \
            run(["make", "native"], tree, log) != 0:
        sys.exit("the unchanged copy's native tree does not build; see %s" % log)
    holes = 0
    for name in chosen:
        path, before, after, tests = MUTANTS[name][:4]
        trees = trees_of[name]
        full = os.path.join(tree, path)
        with open(full, encoding="utf-8") as f:
            source = f.read()
        if source.count(before) != 1:
            print("STALE %s: %s holds the text to change %d times, not once"
                  % (name, path, source.count(before)), flush=True)
            holes += 1
            continue
        with open(full, "w", encoding="utf-8") as f:
            f.write(source.replace(before, after))
        mutant_log = os.path.join(work, name.replace(" ", "-").replace("/", "-") + ".log")
        built = all(run(["cmake", "--build", "build/" + t], tree, mutant_log) == 0 for t in trees)
        # Each tree's tests that the regex names; a tree in which it names none fails nothing.
        failed = built and any(
            run((["tools/wine-session"] if t == "win32" else []) +
                ["ctest", "--test-dir", "build/" + t, "-R", tests, "-j8", "--output-on-failure"],
                tree, mutant_log) != 0 for t in trees)
        with open(full, "w", encoding="utf-8") as f:
            f.write(source)
        if not built:
            print("NOBUILD %s (see %s)" % (name, mutant_log), flush=True)
            holes += 1
        elif failed:
            with open(mutant_log, encoding="utf-8", errors="replace") as f:
                names = [line.split(" - ", 1)[1].split("  #")[0].split(" (")[0].strip()
                         for line in f if line.startswith("\t") and " - " in line]
            print("caught %s: %s" % (name, ", ".join(names) or "(see %s)" % mutant_log),
                  flush=True)
        else:
            print("HOLE   %s: [%s] passed with the fault in (see %s)" % (name, tests, mutant_log),
                  flush=True)
            holes += 1
    for t in sorted(set(t for trees in trees_of.values() for t in trees)):
        run(["cmake", "--build", "build/" + t], tree, log)
    print("validator-mutants: %d of %d faults caught" % (len(chosen) - holes, len(chosen)))
    return 1 if holes else 0


sys.exit(main())
