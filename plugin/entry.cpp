// The plug-in's only way in: the host calls CVExternCallProc for everything.
#include "externs.h"

#include <windows.h>

constexpr int32_t kExternInterfaceVersion = 4;
constexpr int32_t kMaxHostInterfaceVersion = 255;
constexpr int32_t kInterfaceRefused = -1;

ExternCallBlock* gCallBlock = nullptr;

// The system's load and unload notifications: nothing of the plug-in's own runs there.
extern "C" BOOL WINAPI KvhushDllEntry(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// Both bounds are inclusive: a host at version 4 or 255 gets 4 back, one at 3 or 256 gets -1. The
// answer is the plug-in's own version, whatever the host's is.
static int32_t ExternInit(int16_t hostVersion) {
  if (hostVersion < kExternInterfaceVersion || hostVersion > kMaxHostInterfaceVersion) {
    return kInterfaceRefused;
  }
  return kExternInterfaceVersion;
}

static void ExternDispatch(uint32_t functionIndex, HostHandle parameter, HostHandle result) {
  switch (functionIndex) {
    case 0:
      ExternVersion(result);
      break;
    case 1:
      ExternPause(parameter, result);
      break;
    // An unknown index leaves the result handle as the host passed it.
    default:
      break;
  }
}

extern "C" void HOST_CALL CVExternCallProc(ExternCallBlock* block) {
  // Set before anything is dispatched, since ReturnText and ExternPause take the host's routines
  // from this global and not from a parameter.
  gCallBlock = block;
  const uint8_t kind = block->callKind;
  if (kind > kHighestCallKind) return;
  switch (kind) {
    case CallInit:
      block->result.reply = ExternInit(block->interfaceVersion);
      break;
    case CallExternal:
      ExternDispatch(block->functionIndex, block->parameter, block->result.handle);
      break;
    default:
      break;
  }
}
