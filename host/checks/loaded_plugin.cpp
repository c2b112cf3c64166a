#include "checks/loaded_plugin.h"

#include "checks/parameters.h"
#include "emulation/exit_codes.h"
#include "emulation/fault_report.h"
#include "file/plugin_file.h"

namespace cvhost {

LoadedPlugin::~LoadedPlugin() {
  // The host is null if nothing was loaded, as with EveryCall's own plug-in when the caller
  // supplies one. The flag spares a check that has already waited a second grace time.
  if (host != nullptr && !waitedForThreads) WaitForThreads();
  EmulatedHost::End(std::move(host));
}

std::vector<PluginThread> LoadedPlugin::WaitForThreads() {
  waitedForThreads = true;
  // The last call's handles go as a host lets them go once the call has returned, so that a
  // thread of the plug-in's that still uses them faults in the time it gets.
  if (host != nullptr) host->ReleaseHandles();
  return ThreadsStillRunning(threadMark, kThreadGraceMs);
}

bool LoadForCheck(const ValidateOptions& options, bool initialise, LoadedPlugin* plugin,
                  CheckResult* failure, bool guardCheck) {
  // A host the check has readied already (with its own looks) is kept.
  if (plugin->host == nullptr) plugin->host = std::make_unique<EmulatedHost>();
  plugin->host->SetGuardCheck(guardCheck);
  std::string error;
  SetCallNote("while the system loaded the plug-in (in its DllMain)");
  SetCallFacts(Phase::Load);
  const EmulatedHost::LoadResult loaded = plugin->host->Load(options.plugin, &error);
  SetCallNote("");
  MarkPluginLoaded();
  plugin->threadMark = ThreadMark();
  // The run ends as it does when file-format or entry-point fails, which a run may not have
  // (call --check, --only).
  if (loaded != EmulatedHost::LoadResult::Loaded) {
    *failure = CheckResult::Fail(error).EndingRunWith(
        loaded == EmulatedHost::LoadResult::NoEntry ? kExitNoEntry : kExitCannotLoad);
    return false;
  }
  plugin->names = plugin->host->file().FunctionNames();
  if (options.functions.empty()) {
    for (uint32_t i = 0; i < plugin->names.size(); ++i) plugin->selected.push_back(i);
  }
  for (const std::string& name : options.functions) {
    const int64_t index = plugin->host->file().FunctionIndex(name);
    if (index < 0) {
      *failure =
          CheckResult::Fail(NoSuchFunctionMessage(options.plugin, plugin->host->file(), name));
      return false;
    }
    plugin->selected.push_back(static_cast<uint32_t>(index));
  }
  // A pause takes no time, and a plug-in that waits by watching the counter sees it move.
  plugin->host->SetClock(ClockMode::Fake, FakeClockSettings{1000000, 0, 1});
  if (initialise) {
    const std::string version = std::to_string(options.hostVersion);
    SetCallNote("in CallInit, announcing host interface version " + version);
    SetCallFacts(Phase::Init);
    const EmulatedHost::InitResult init = plugin->host->Initialise(options.hostVersion);
    SetCallNote("");
    plugin->initRegisters = init.registers;
    if (init.registers.stackDelta == 0) plugin->balancedReturn = "in CallInit";
    plugin->initialised = true;
    plugin->initReply = init.reply;
    // The run ends with kExitRefused when nothing failed: a run whose calls all skip is no
    // pass.
    if (!init.replied) {
      *failure = CheckResult::Skip(
                     "the plug-in wrote no reply to CallInit announcing host "
                     "interface version " +
                     version + " (see init-reply), so no host would call it")
                     .Refused();
      return false;
    }
    if (plugin->initReply == -1) {
      *failure = CheckResult::Skip("the plug-in refuses host interface version " + version +
                                   " (it answered -1 to CallInit), so no host of that version "
                                   "calls it; see init-reply, which names the --host-version of "
                                   "a later edition that it takes")
                     .Refused();
      return false;
    }
    if (plugin->initReply > options.hostVersion && plugin->initReply <= 32767) {
      const std::string later = std::to_string(plugin->initReply);
      *failure = CheckResult::Skip("the plug-in does not take host interface version " + version +
                                   " (it answered " + later +
                                   " to CallInit, a later version), so no host of that version "
                                   "calls it; made for a later edition of the host? validate it "
                                   "with --host-version " +
                                   later)
                     .Refused();
      return false;
    }
    if (plugin->initReply < 1 || plugin->initReply > options.hostVersion) {
      *failure = CheckResult::Skip("the plug-in does not take host interface version " + version +
                                   " (it answered " + std::to_string(plugin->initReply) +
                                   " to CallInit; see init-reply), so no host would call it")
                     .Refused();
      return false;
    }
  }
  return true;
}

}  // namespace cvhost
