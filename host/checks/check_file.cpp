// The file itself: what the host needs before it can call anything.
#include "checks/registry.h"
#include "emulation/emulated_host.h"
#include "emulation/exit_codes.h"
#include "emulation/fault_report.h"
#include "emulation/tls_callbacks.h"
#include "file/plugin_file.h"
#include "file/printable.h"

namespace cvhost {

namespace {

// The file as data, before any of it runs.
CheckResult FileReadable(const ValidateOptions& options) {
  const PluginFile file(options.plugin);
  // The machine's problem, not the file's: only when it came between cvhost's own read of the
  // file before the run and this one.
  if (file.machine()) {
    return CheckResult::Error("cvhost could not read the file: " + PrintableWord(options.plugin) +
                              " " + file.problem());
  }
  if (!file.problem().empty()) {
    return CheckResult::Fail(PrintableWord(options.plugin) + ": " + file.problem())
        .Found(Rule::FileFormat);
  }
  return CheckResult::Pass();
}

// Loaded for real, its start-up runs and every library it needs must be found.
CheckResult FileLoads(const ValidateOptions& options) {
  EmulatedHost host;
  std::string error;
  SetCallNote("while the system loaded the plug-in (in its DllMain)");
  SetCallFacts(Phase::Load);
  const EmulatedHost::LoadResult loaded = host.Load(options.plugin, &error);
  SetCallNote("");
  if (loaded == EmulatedHost::LoadResult::CannotLoad) {
    return CheckResult::Fail(error).Found(Rule::FileFormat, Phase::Load);
  }
  // While a host has the plug-in loaded, threads of its own begin and end, and then it unloads
  // the plug-in: its TLS callbacks run for each.
  host.RunAThreadOfItsOwn();
  host.UnloadPlugin();
  const std::string fault = TlsCallbackFault();
  if (!fault.empty()) {
    return CheckResult::Fail(options.plugin + ": " + fault).Found(Rule::FileFormat, Phase::Load);
  }
  return CheckResult::Pass();
}

// From the export table, read as data: what GetProcAddress finds once the file is loaded.
CheckResult EntryPointInFile(const ValidateOptions& options) {
  const PluginFile file(options.plugin);
  const std::string problem = EntryPointProblem(options.plugin, file);
  return problem.empty() ? CheckResult::Pass() : CheckResult::Fail(problem).Found(Rule::EntryPoint);
}

}  // namespace

CheckResult UnusableFile(const ValidateOptions& options) {
  const PluginFile file(options.plugin);
  // The machine's problem is file-format's to tell, or the check's own load's.
  if (file.machine()) return CheckResult::Pass();
  if (!file.problem().empty()) {
    return CheckResult::Fail("cannot load " + PrintableWord(options.plugin) + ": " + file.problem())
        .EndingRunWith(kExitCannotLoad);
  }
  const std::string problem = EntryPointProblem(options.plugin, file);
  if (!problem.empty()) return CheckResult::Fail(problem).EndingRunWith(kExitNoEntry);
  return CheckResult::Pass();
}

std::vector<Check> FileChecks() {
  return {
      {"file-format", "the file is a 32-bit Windows DLL for x86 that the system loads",
       "The file is a 32-bit Windows DLL for x86 that the system loads. Build it for 32-bit x86 "
       "(not x64 or ARM), as a DLL, and ship every DLL it needs beside it, or better, none. "
       "Every routine it imports must be in the library it names, and a manifest of its own "
       "(resource 2 of type RT_MANIFEST) may name only assemblies that the system has: Windows "
       "refuses a file that breaks either, and so does file-format, under Wine too, which would "
       "load it. Its TLS callbacks, which the loader calls before DllMain at the load, as each "
       "thread begins and ends, and at the unload, handle whatever they raise: a callback has no "
       "way to fail the load, and Wine's loader, meeting a fault in one, skips the rest of the "
       "list and loads the DLL all the same; file-format fails it (see \"TLS callbacks\").",
       "nothing: the file is read as data, then loaded (its TLS callbacks and DllMain run), a "
       "thread of the host's begins and ends, and the file is unloaded",
       FileLoads, kExitCannotLoad, FileReadable},
      {"entry-point", "it exports CVExternCallProc under that plain name",
       "The DLL exports CVExternCallProc under that plain name. A compiler decorates the name of a "
       "__stdcall function (CVExternCallProc@4, or _CVExternCallProc@4); export it undecorated "
       "with a module-definition file whose EXPORTS section reads CVExternCallProc = "
       "CVExternCallProc@4 (with MinGW, -Wl,--kill-at does the same), and declare it extern \"C\" "
       "void __stdcall CVExternCallProc(void* block). The name exported only as a forwarder "
       "into another library (CVExternCallProc = KERNEL32.Sleep) is no code of the plug-in's, "
       "and fails too.",
       "nothing: the export table is read as data", nullptr, kExitNoEntry, EntryPointInFile},
  };
}

}  // namespace cvhost
