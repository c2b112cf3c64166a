// How the host calls a plug-in's entry point, and what the call must leave as it was. The host
// calls CVExternCallProc with the Windows standard convention (__stdcall): the callee removes
// its one argument from the stack, keeps EBX, ESI, EDI and EBP, and returns with the direction
// flag clear. A plug-in that breaks any of this works until the host relies on it, and then
// the host crashes somewhere else; here every call is made with known values in those registers
// and what the plug-in left is reported.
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

struct EntryRegisters {
  uint32_t ebx = kEntryEbx;
  uint32_t esi = kEntryEsi;
  uint32_t edi = kEntryEdi;
  uint32_t ebp = kEntryEbp;
  // The stack pointer after the return, less the one before the argument was pushed: 0 when the
  // callee removed its argument, -4 when it left it there (the C convention).
  int32_t stackDelta = 0;
  bool directionFlag = false;
};

// Calls entry(block) with the values above in EBX, ESI, EDI and EBP and the direction flag
// clear, and answers what it left in them. The host's own stack and registers are restored
// whatever the plug-in did, so that the host can say what went wrong.
EntryRegisters CallEntry(EntryPoint entry, uint8_t* block);

// What a call broke, in words ("changed EBX from 0xb0b0b0b1 to 0x00000000; ..."), or "" when
// it kept everything.
std::string DescribeBrokenConvention(const EntryRegisters& registers);

}  // namespace cvhost
