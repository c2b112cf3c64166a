// The file itself: what the host needs before it can call anything.
#include "checks.h"
#include "emulated_host.h"
#include "fault_report.h"
#include "plugin_file.h"

namespace cvhost {

namespace {

// Three tests run from cheapest to most demanding: the file's own contents, a mapping that runs
// none of its code, then a real load. The first to fail gives the message, so the later ones can
// assume what the earlier ones settled.
CheckResult FileFormat(const ValidateOptions& options) {
  const std::string problem = PluginFileProblem(options.plugin);
  if (!problem.empty()) return CheckResult::Fail(options.plugin + ": " + problem);
  // With this flag Windows maps the DLL without calling DllMain or loading its imports, so a
  // failure here comes from the file itself.
  HMODULE module = LoadLibraryExA(options.plugin.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (module == nullptr) {
    return CheckResult::Fail("the system cannot load " + options.plugin + ": " +
                             SystemErrorText(GetLastError(), options.plugin));
  }
  // The mapping has to go before the real load: while it stays, Windows would hand back the same
  // module with DllMain still not run.
  FreeLibrary(module);
  // Loaded for real, its start-up runs and every library it needs must be found.
  EmulatedHost host;
  std::string error;
  SetCallNote("while the system loaded the plug-in (in its DllMain)");
  const EmulatedHost::LoadResult loaded = host.Load(options.plugin, &error);
  SetCallNote("");
  // NoEntry passes here, because the file did load. A DLL exporting only _CVExternCallProc@4
  // passes this check and fails ExportsTheEntryPoint.
  if (loaded == EmulatedHost::LoadResult::CannotLoad) return CheckResult::Fail(error);
  return CheckResult::Pass();
}

// Loads the plug-in again in a host of its own, so the result does not depend on FileFormat having
// run.
CheckResult ExportsTheEntryPoint(const ValidateOptions& options) {
  EmulatedHost host;
  std::string error;
  SetCallNote("while the system loaded the plug-in (in its DllMain)");
  const EmulatedHost::LoadResult loaded = host.Load(options.plugin, &error);
  SetCallNote("");
  switch (loaded) {
    case EmulatedHost::LoadResult::Loaded:
      return CheckResult::Pass();
    case EmulatedHost::LoadResult::NoEntry:
      return CheckResult::Fail(error);
    case EmulatedHost::LoadResult::CannotLoad:
      // Leaves the switch for the final return, which fails with the load error, as an unloadable
      // file shows no entry point either.
      break;
  }
  return CheckResult::Fail(error);
}

}  // namespace

std::vector<Check> FileChecks() {
  return {
      {"file-format", "the file is a 32-bit Windows DLL for x86 that the system loads",
       "The file is a 32-bit Windows DLL for x86 that the system loads. Build it for 32-bit x86 "
       "(not x64 or ARM), as a DLL, and ship every DLL it needs beside it, or better, none.",
       FileFormat, kExitCannotLoad},
      {"entry-point", "it exports CVExternCallProc under that plain name",
       "The DLL exports CVExternCallProc under that plain name. A compiler decorates the name of a "
       "__stdcall function (CVExternCallProc@4, or _CVExternCallProc@4); export it undecorated "
       "with a module-definition file whose EXPORTS section reads CVExternCallProc = "
       "CVExternCallProc@4 (with MinGW, -Wl,--kill-at does the same), and declare it extern \"C\" "
       "void __stdcall CVExternCallProc(void* block).",
       ExportsTheEntryPoint, kExitNoEntry},
  };
}

}  // namespace cvhost
