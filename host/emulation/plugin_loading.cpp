#include <windows.h>

#include <string>
#include <vector>

#include "emulation/call_clock.h"
#include "emulation/emulated_host.h"
#include "emulation/fault_report.h"
#include "emulation/plugin_threads.h"
#include "emulation/tls_callbacks.h"
#include "file/plugin_file.h"
#include "file/printable.h"

namespace cvhost {

namespace {

// The system applies a DLL's own manifest (resource 2 of type RT_MANIFEST) as it loads it:
// Windows refuses the DLL when the manifest is broken or names an assembly that the system does
// not have, and Wine loads it all the same. The manifest is applied here as the system would,
// without loading the DLL; "" when it can be, or when there is none.
std::string ManifestProblem(const std::string& absolute) {
  ACTCTXA context = {};
  context.cbSize = sizeof context;
  context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  context.lpSource = absolute.c_str();
  context.lpResourceName = MAKEINTRESOURCEA(2);
  HANDLE made = CreateActCtxA(&context);
  if (made != INVALID_HANDLE_VALUE) {
    ReleaseActCtx(made);
    return std::string();
  }
  const DWORD error = GetLastError();
  if (error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
      error == ERROR_RESOURCE_NAME_NOT_FOUND) {
    return std::string();
  }
  return "its manifest (resource 2 of type RT_MANIFEST, which the system applies to the DLL "
         "as it loads it) cannot be applied: " +
         SystemErrorText(error, absolute) +
         ": Windows refuses to load the DLL (Wine loads it); let it name only assemblies that "
         "the host's systems have, or leave the manifest out";
}

// The bytes of the process's address space that are reserved or committed.
uint64_t AddressSpaceInUse() {
  SYSTEM_INFO system = {};
  GetSystemInfo(&system);
  uint64_t used = 0;
  auto* at = static_cast<const uint8_t*>(system.lpMinimumApplicationAddress);
  MEMORY_BASIC_INFORMATION region = {};
  while (at < system.lpMaximumApplicationAddress &&
         VirtualQuery(at, &region, sizeof region) == sizeof region && region.RegionSize != 0) {
    if (region.State != MEM_FREE) used += region.RegionSize;
    at = static_cast<const uint8_t*>(region.BaseAddress) + region.RegionSize;
  }
  return used;
}

// ntdll's LdrRegisterDllNotification and LdrUnregisterDllNotification (Windows Vista and
// later, and Wine): the loader calls the routine for every DLL it maps, before the DLL's entry
// point runs, and for every DLL it unmaps.
constexpr ULONG kDllMapped = 1;
struct CountedName {
  USHORT bytes;
  USHORT capacity;
  const WCHAR* text;
};

}  // namespace

// As the loader gives it, for a DLL mapped or unmapped alike.
struct EmulatedHost::LoaderNotice {
  ULONG flags;
  const CountedName* fullName;
  const CountedName* baseName;
  void* base;
  ULONG size;
};

void CALLBACK EmulatedHost::OnLoaderNotice(ULONG reason, const LoaderNotice* notice,
                                           void* context) {
  auto* host = static_cast<EmulatedHost*>(context);
  if (reason != kDllMapped || notice == nullptr || notice->fullName == nullptr ||
      notice->fullName->text == nullptr || host->phase_ != Phase::Load ||
      host->image_.load() != nullptr) {
    return;
  }
  char name[MAX_PATH * 4];
  const int length = WideCharToMultiByte(CP_ACP, 0, notice->fullName->text,
                                         static_cast<int>(notice->fullName->bytes / sizeof(WCHAR)),
                                         name, sizeof name, nullptr, nullptr);
  if (length > 0 && host->IsLoadingPath(name, static_cast<DWORD>(length))) {
    host->image_.store(static_cast<HMODULE>(notice->base));
  }
}

bool EmulatedHost::IsLoadingPath(const char* name, DWORD length) const {
  return length != 0 && length == loadingPath_.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, name, static_cast<int>(length),
                        loadingPath_.data(), static_cast<int>(length)) == CSTR_EQUAL;
}

EmulatedHost::LoadResult EmulatedHost::Load(const std::string& path, std::string* error) {
  file_ = std::make_unique<PluginFile>(path);
  if (!file_->problem().empty()) {
    *error = "cannot load " + PrintableWord(path) + ": " + file_->problem();
    return LoadResult::CannotLoad;
  }
  // The libraries it needs are looked for beside it first.
  char full[MAX_PATH * 4];
  const DWORD fullLength = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  const std::string absolute =
      fullLength > 0 && fullLength < sizeof full ? std::string(full, fullLength) : path;
  const std::string manifest = ManifestProblem(absolute);
  if (!manifest.empty()) {
    *error = "cannot load " + PrintableWord(path) + ": " + manifest;
    return LoadResult::CannotLoad;
  }
  const std::vector<MissingRoutine> missing = MissingRoutines(absolute, *file_);
  if (!missing.empty()) {
    *error = "cannot load " + PrintableWord(path) + ": it imports ";
    constexpr size_t kNamed = 4;
    for (size_t i = 0; i < missing.size() && i < kNamed; ++i) {
      *error += (i == 0 ? "" : ", ") + PrintableWord(missing[i].routine) + " from " +
                PrintableWord(missing[i].library);
    }
    if (missing.size() > kNamed) {
      *error += " and " + std::to_string(missing.size() - kNamed) + " more";
    }
    *error += std::string(missing.size() == 1 ? ", which that library does not have"
                                              : ", which those libraries do not have") +
              ": Windows refuses to load a file whose imports it cannot all find (Wine loads "
              "it and ends the process when such a routine is called); build against the "
              "library as the host's systems have it";
    return LoadResult::CannotLoad;
  }
  WatchPluginThreads();
  SetActiveHost(this);
  loadingPath_ = absolute;
  TakeOverTlsCallbacks(absolute, *file_);
  const FloatState before = CurrentFloatState();
  ProcessState processBefore;
  if (processStateCheck_) processBefore = CurrentProcessState();
  // The loader says where it mapped the plug-in before DllMain runs; LoadLibrary says so only
  // once DllMain has returned, too late for the report of a fault in DllMain.
  using RegisterNotices =
      LONG(NTAPI*)(ULONG flags, decltype(&OnLoaderNotice) routine, void* context, void** cookie);
  using UnregisterNotices = LONG(NTAPI*)(void* cookie);
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto registerNotices = reinterpret_cast<RegisterNotices>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
  const auto unregisterNotices = reinterpret_cast<UnregisterNotices>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnregisterDllNotification")));
  void* cookie = nullptr;
  image_.store(nullptr);
  phase_ = Phase::Load;
  const bool announced = registerNotices != nullptr && unregisterNotices != nullptr &&
                         registerNotices(0, &OnLoaderNotice, this, &cookie) >= 0;
  PluginEntered("the load of the plug-in (its DllMain)");
  PluginGetsThread(true);
  module_ = LoadLibraryExA(absolute.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD loadError = GetLastError();
  HostGetsThread(true);
  PluginLeft();
  if (announced) unregisterNotices(cookie);
  // A failed load has unmapped the image.
  if (module_ == nullptr) image_.store(nullptr);
  phase_ = Phase::None;
  if (processStateCheck_) {
    const ProcessState processAfter = CurrentProcessState();
    loadStateChange_ = ProcessStateChanges(processBefore, processAfter);
    RestoreProcessState(processBefore, processAfter);
  }
  const FloatState after = CurrentFloatState();
  loadFloatChange_ = DescribeChangedFloatState(before, after);
  RestoreFloatState(before);
  if (module_ == nullptr) {
    *error = "cannot load " + PrintableWord(path) + ": " + SystemErrorText(loadError, path);
    const std::vector<std::string> missing = loadError == ERROR_MOD_NOT_FOUND
                                                 ? MissingLibraries(absolute, *file_)
                                                 : std::vector<std::string>();
    for (size_t i = 0; i < missing.size(); ++i) {
      *error += (i == 0                    ? ": it needs "
                 : i + 1 == missing.size() ? " and "
                                           : ", ") +
                PrintableWord(missing[i]);
    }
    if (!missing.empty()) {
      *error += std::string(missing.size() == 1 ? ", which is" : ", which are") +
                " neither beside it nor on the system's search path: ship " +
                (missing.size() == 1 ? "it" : "them") +
                " beside the plug-in, or link it into the plug-in (with MinGW, -static)";
    }
    const std::string tlsFault = TlsCallbackFault();
    if (!tlsFault.empty()) {
      *error += "; " + tlsFault;
    } else if (!loadFault_.empty()) {
      *error += "; its DllMain met " + loadFault_;
    }
    return LoadResult::CannotLoad;
  }
  // A TLS callback has no way to fail the load, and Wine's loader loads the DLL past a fault in
  // one: the host fails the load. The plug-in stays loaded, for the host's end to unload.
  const std::string tlsFault = TlsCallbackFault();
  if (!tlsFault.empty()) {
    *error = "cannot load " + path + ": " + tlsFault;
    return LoadResult::CannotLoad;
  }
  entry_ = file_->ExportsEntryCode() ? reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(
                                           GetProcAddress(module_, "CVExternCallProc")))
                                     : nullptr;
  if (entry_ == nullptr) {
    *error = EntryPointProblem(path, *file_);
    if (error->empty()) error->assign(NoEntryPointMessage(path, file_->DecoratedEntryName()));
    return LoadResult::NoEntry;
  }
  RouteGuardedImports(module_, file_.get());
  RouteThreadCreation(module_, file_.get());
  loadAddressSpace_ = AddressSpaceInUse();
  loadHostSpace_ = HostMemory::AddressSpaceHeld();
  return LoadResult::Loaded;
}

uint64_t EmulatedHost::TakenByThePlugin(const AddressSpaceUse& use) {
  const uint64_t grown = use.now > use.atLoad ? use.now - use.atLoad : 0;
  const uint64_t hostGrown = use.hostNow > use.hostAtLoad ? use.hostNow - use.hostAtLoad : 0;
  return grown > hostGrown ? grown - hostGrown : 0;
}

bool EmulatedHost::PluginTookTheMemory(const AddressSpaceUse& use) {
  const uint64_t freeAtLoad = use.space > use.atLoad ? use.space - use.atLoad : 0;
  return TakenByThePlugin(use) * 2 >= freeAtLoad;
}

void EmulatedHost::NoMemoryLeft(const std::string& what) const {
  if (loadAddressSpace_ != 0) {
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    AddressSpaceUse use;
    use.space = reinterpret_cast<uintptr_t>(system.lpMaximumApplicationAddress) -
                reinterpret_cast<uintptr_t>(system.lpMinimumApplicationAddress);
    use.atLoad = loadAddressSpace_;
    use.now = AddressSpaceInUse();
    use.hostAtLoad = loadHostSpace_;
    use.hostNow = HostMemory::AddressSpaceHeld();
    const uint64_t taken = TakenByThePlugin(use);
    if (PluginTookTheMemory(use)) {
      PluginFault("took " + std::to_string(taken >> 20) + " MiB of the process's " +
                      std::to_string(use.space >> 20) +
                      " MiB of address space since its load and kept it (memory it allocated "
                      "and never freed, its heap's growth among it), and the host has no memory "
                      "left for " +
                      what + ": free in each call what the call allocated",
                  Rule::KeepsAddressSpace);
    }
  }
  HostFailure("it has no memory left for " + what);
}

std::string EntryPointProblem(const std::string& path, const PluginFile& file) {
  if (file.ExportsEntryCode()) return std::string();
  if (file.ForwardsEntry()) {
    return PrintableWord(path) +
           " exports CVExternCallProc only as a forwarder into another library: the host calls "
           "the plug-in's own code, which the forwarder is not; export the plug-in's own "
           "function under the name";
  }
  return NoEntryPointMessage(path, file.DecoratedEntryName());
}

std::string NoEntryPointMessage(const std::string& path, const std::string& decorated) {
  if (decorated.empty()) {
    return PrintableWord(path) + " exports no CVExternCallProc: it is not a plug-in";
  }
  return PrintableWord(path) + " exports \"" + Printable(decorated) +
         "\" but no CVExternCallProc: the host looks for the plain name. Export the entry point "
         "undecorated, with a module-definition (.def) file whose EXPORTS line reads "
         "\"CVExternCallProc = " +
         Printable(decorated) +
         "\" (with MinGW, linking with -Wl,--kill-at does the same), and declare it extern \"C\" "
         "void __stdcall CVExternCallProc(void* block)";
}

void EmulatedHost::NoteLoadFault(const std::string& fault) {
  if (loadFault_.empty() && !InTlsCallback()) loadFault_ = fault;
}

HMODULE EmulatedHost::ModuleOf(uintptr_t address) const {
  const HMODULE image = Image();
  if (image != nullptr || phase_ != Phase::Load) return image;
  // While it loads, a system that announced no image has mapped the plug-in but not yet said
  // where: the image that holds the address is the plug-in's when the system loaded it from
  // the plug-in's path.
  MEMORY_BASIC_INFORMATION region = {};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) == 0 ||
      region.Type != MEM_IMAGE || region.AllocationBase == nullptr) {
    return nullptr;
  }
  const auto candidate = static_cast<HMODULE>(region.AllocationBase);
  char name[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameA(candidate, name, sizeof name);
  return length < sizeof name && IsLoadingPath(name, length) ? candidate : nullptr;
}

namespace {

DWORD WINAPI EndAtOnce(LPVOID) { return 0; }

}  // namespace

void EmulatedHost::RunAThreadOfItsOwn() {
  if (module_ == nullptr) return;
  SetActiveHost(this);
  SetCallNote(
      "while a thread of the host's began and ended (the plug-in's TLS callbacks and DllMain ran "
      "for it)");
  PluginGetsThread(true);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &EndAtOnce, nullptr, CREATE_SUSPENDED, &id);
  if (thread != nullptr) {
    HostStartsAThread(thread, id);
    ResumeThread(thread);
    // As long as the plug-in's code holds it there, within the phase's limit.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  HostGetsThread(true);
  SetCallNote("");
}

void EmulatedHost::Unload() {
  // A thread of the plug-in's that still ran would run into its code once it is gone, and one
  // ended from outside may hold a lock that the unload needs: a plug-in whose threads still run
  // stays loaded until the process ends.
  if (module_ == nullptr || PluginThreadsRun()) return;
  SetActiveHost(this);
  ProcessState before;
  if (processStateCheck_) before = CurrentProcessState();
  phase_ = Phase::Unload;
  SetCallNote("while the system unloaded the plug-in (in its DllMain)");
  SetCallFacts(cvhost::Phase::Unload);
  PluginEntered("the unload of the plug-in (its DllMain)");
  PluginGetsThread(true);
  FreeLibrary(module_);
  HostGetsThread(true);
  PluginLeft();
  SetCallNote("");
  phase_ = Phase::None;
  module_ = nullptr;
  image_.store(nullptr);
  if (processStateCheck_) {
    const ProcessState after = CurrentProcessState();
    unloadStateChange_ = ProcessStateChanges(before, after);
    RestoreProcessState(before, after);
  }
}

}  // namespace cvhost
