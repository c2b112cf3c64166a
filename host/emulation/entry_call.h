// How the host calls a plug-in's entry point, and what the call must leave as it was. The host
// calls CVExternCallProc with the Windows standard convention (__stdcall): the callee removes
// its one argument from the stack, keeps EBX, ESI, EDI and EBP, returns with the direction
// flag clear, and leaves the floating-point control state as it found it (the x87 control
// word, the control bits of MXCSR) with the x87 register stack empty. A plug-in that breaks
// any of this works until the host relies on it, and then the host crashes or computes wrong
// somewhere else; here every call is made with known values in all of them and what the
// plug-in left is reported.
#pragma once

#include <cstdint>
#include <string>

namespace cvhost {

using EntryPoint = void(__stdcall*)(uint8_t* block);

// The values the registers hold when the entry point is entered.
constexpr uint32_t kEntryEbx = 0xB0B0B0B1;
constexpr uint32_t kEntryEsi = 0x51515152;
constexpr uint32_t kEntryEdi = 0xD1D1D1D2;
constexpr uint32_t kEntryEbp = 0xB9B9B9BA;
// A Windows program's own: every x87 exception masked, 53-bit precision, rounding to nearest;
// and the same for SSE, without flush-to-zero or denormals-are-zero.
constexpr uint16_t kEntryX87Control = 0x027F;
constexpr uint32_t kEntryMxcsr = 0x1F80;
// The x87 tag word of an empty register stack.
constexpr uint16_t kEmptyX87Tags = 0xFFFF;

struct EntryRegisters {
  uint32_t ebx = kEntryEbx;
  uint32_t esi = kEntryEsi;
  uint32_t edi = kEntryEdi;
  uint32_t ebp = kEntryEbp;
  // The stack pointer after the return, less the one before the argument was pushed: 0 when the
  // callee removed its argument, -4 when it left it there (the C convention).
  int32_t stackDelta = 0;
  bool directionFlag = false;
  bool sse = false;  // the processor has MXCSR, and mxcsr was read
  uint16_t x87Control = kEntryX87Control;
  uint16_t x87Tags = kEmptyX87Tags;
  uint32_t mxcsr = kEntryMxcsr;
};

// Calls entry(block) with the values above in the registers and the direction flag clear,
// and answers what it left in them. The host's own stack, registers and floating-point state
// are restored whatever the plug-in did, so that the host can say what went wrong and go on.
EntryRegisters CallEntry(EntryPoint entry, uint8_t* block);

// The host thread's floating-point control state as it is now, for comparing before and after
// something that runs plug-in code outside a call (loading it).
struct FloatState {
  bool sse = false;
  uint16_t x87Control = 0;
  uint32_t mxcsr = 0;
};
FloatState CurrentFloatState();
void RestoreFloatState(const FloatState& state);

// What a call broke, in words ("changed EBX from 0xb0b0b0b1 to 0x00000000; ..."), or "" when
// it kept everything. The floating-point state is the other routine's. A call that left its
// argument is said to use the C convention only when no call before it was seen to remove it;
// balancedIn names the first that was ("in CallInit"), "" for none.
std::string DescribeBrokenConvention(const EntryRegisters& registers,
                                     const std::string& balancedIn = std::string());

// What a call changed of the floating-point state ("changed the x87 control word from 0x027f
// to 0x007f (precision 24 bits instead of 53)"), or "" when it left it as it found it.
std::string DescribeChangedFloatState(const EntryRegisters& registers);
std::string DescribeChangedFloatState(const FloatState& before, const FloatState& after);

// The same as a finding's particulars, in words that leave out what the host had there: what
// was broken ("argument left, EDI"; "x87 control 0x007f, MXCSR 0x9f80, 1 on the x87 stack").
std::string ConventionDetail(const EntryRegisters& registers,
                             const std::string& balancedIn = std::string());
std::string FloatStateDetail(const EntryRegisters& registers);

}  // namespace cvhost
