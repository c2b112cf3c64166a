// The host's side of the plug-in interface, as the plug-in sees it: the call block that the
// host passes on every call, its relocatable handles and the memory routines it lends.
#pragma once

#include <stddef.h>
#include <stdint.h>

static_assert(sizeof(void*) == 4, "the host's call block holds 32-bit pointers");

// The host and the plug-in call each other with the Windows standard calling convention.
#define HOST_CALL __stdcall

// A host-owned relocatable block: a pointer to the pointer of its data. Any host routine may
// move the data, so the data pointer is read anew after every such call.
typedef char** HostHandle;

typedef void(HOST_CALL* ResizeHandleRoutine)(HostHandle handle, uint32_t newSize);
typedef uint32_t(HOST_CALL* HandleSizeRoutine)(HostHandle handle);
// Only the low 16 bits of the answer are the code; 0 means the last memory operation worked.
typedef int16_t(HOST_CALL* MemoryErrorRoutine)();

enum CallKind : uint8_t {
  CallInit = 0,
  CallExternal = 3,
};
constexpr uint8_t kHighestCallKind = 5;

// On CallInit the plug-in writes its reply here; on CallExternal the host passes the result
// handle in the same four bytes.
union ExternResult {
  int32_t reply;
  HostHandle handle;
};

// Only the named fields belong to the plug-in; the gaps and everything past memoryError are
// the host's, and the plug-in neither reads nor writes them.
struct ExternCallBlock {
  int16_t interfaceVersion;
  uint8_t hostReserved2[7];
  uint8_t callKind;
  uint8_t hostReserved10[2];
  uint32_t functionIndex;
  HostHandle parameter;
  uint8_t hostReserved20[4];
  ExternResult result;
  uint8_t hostReserved28[8];
  ResizeHandleRoutine resizeHandle;
  HandleSizeRoutine handleSize;
  uint8_t hostReserved44[24];
  MemoryErrorRoutine memoryError;
};

static_assert(offsetof(ExternCallBlock, interfaceVersion) == 0, "interfaceVersion");
static_assert(offsetof(ExternCallBlock, callKind) == 9, "callKind");
static_assert(offsetof(ExternCallBlock, functionIndex) == 12, "functionIndex");
static_assert(offsetof(ExternCallBlock, parameter) == 16, "parameter");
static_assert(offsetof(ExternCallBlock, result) == 24, "result");
static_assert(sizeof(ExternResult) == 4, "result is 32 bits wide");
static_assert(offsetof(ExternCallBlock, resizeHandle) == 36, "resizeHandle");
static_assert(offsetof(ExternCallBlock, handleSize) == 40, "handleSize");
static_assert(offsetof(ExternCallBlock, memoryError) == 68, "memoryError");
