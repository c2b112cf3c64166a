// The file itself: what the host needs before it can call anything.
#include "checks.h"
#include "emulated_host.h"
#include "plugin_file.h"

namespace cvhost {

namespace {

// cvhost's exit codes for a file it cannot load and for one without the entry point.
constexpr int kExitCannotLoad = 3;
constexpr int kExitNoEntry = 4;

CheckResult FileFormat(const ValidateOptions& options) {
  const std::string problem = PluginFileProblem(options.plugin);
  if (!problem.empty()) return CheckResult::Fail(options.plugin + ": " + problem);
  HMODULE module = LoadLibraryExA(options.plugin.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (module == nullptr) {
    return CheckResult::Fail("the system cannot load " + options.plugin + ": " +
                             SystemErrorText(GetLastError(), options.plugin));
  }
  FreeLibrary(module);
  // Loaded for real, its start-up runs and every library it needs must be found.
  EmulatedHost host;
  std::string error;
  if (host.Load(options.plugin, &error) == EmulatedHost::LoadResult::CannotLoad) {
    return CheckResult::Fail(error);
  }
  return CheckResult::Pass();
}

CheckResult ExportsTheEntryPoint(const ValidateOptions& options) {
  EmulatedHost host;
  std::string error;
  switch (host.Load(options.plugin, &error)) {
    case EmulatedHost::LoadResult::Loaded:
      return CheckResult::Pass();
    case EmulatedHost::LoadResult::NoEntry:
      return CheckResult::Fail(error);
    case EmulatedHost::LoadResult::CannotLoad:
      break;
  }
  return CheckResult::Fail(error);
}

}  // namespace

std::vector<Check> FileChecks() {
  return {
      {"file-format", "the file is a 32-bit Windows DLL for x86 that the system loads", FileFormat,
       kExitCannotLoad},
      {"entry-point", "it exports CVExternCallProc under that plain name", ExportsTheEntryPoint,
       kExitNoEntry},
  };
}

}  // namespace cvhost
