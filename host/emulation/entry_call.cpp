/*
 * Enters a plug-in with known register and floating-point values, then turns whatever differs
 * afterwards into text. CallEntry sets the shared globals, runs the assembly routine that fills
 * gRegistersLeft, and returns a copy, so later steps no longer depend on the globals. The text
 * functions compare that copy with the entry constants, once as full sentences and once as short
 * particulars, and both forms must test the same conditions. CurrentFloatState and
 * RestoreFloatState work apart from this path, on the live control state of the calling thread.
 */
#include "emulation/entry_call.h"

#include <windows.h>

#include <cstddef>
#include <cstdio>

// The call is made from assembly, since no compiler lets C++ choose what the callee-saved
// registers hold. One call at a time: the host never enters a plug-in twice at once. The
// host's own registers, its return address and floating-point state are kept in these globals
// rather than on the stack, where a plug-in that pops too much or writes above its argument
// could change them.
extern "C" {
// C linkage keeps these names unmangled, so the assembly can reach each one by its name with a
// leading underscore.
cvhost::EntryPoint gEntryToCall;
uint8_t* gBlockToPass;
cvhost::EntryRegisters gRegistersLeft;
// One byte wide because the assembly tests it with cmpb. It guards the MXCSR instructions, which a
// processor without SSE cannot execute.
uint8_t gHasSse;
uint32_t gHostStack;
// Written back to the top of the stack just before the final ret, because the slot it came from
// lies directly above the plug-in's argument.
uint32_t gHostReturn;
uint32_t gHostEbx, gHostEsi, gHostEdi, gHostEbp;
// Reloaded only after fninit, which empties the register stack and drops pending exceptions but
// also resets the control word. The other order would lose the host's setting.
uint16_t gHostX87Control;
uint32_t gHostMxcsr;
// The entry constants are copied into variables because fldcw and ldmxcsr take their operand from
// memory only.
uint16_t gEntryX87Control = cvhost::kEntryX87Control;
uint32_t gEntryMxcsr = cvhost::kEntryMxcsr;
// fnstenv stores 28 bytes in 32-bit protected mode, hence seven words. The tag word is in the
// third, at byte offset 8.
uint32_t gX87Environment[7];
void CallEntryWithKnownRegisters();
}

namespace {

// Keeps the host's registers, return address, stack pointer and floating-point control state;
// loads the known values, pushes the block and calls; then records EBX, ESI, EDI, EBP, how far
// the stack pointer moved, the direction flag, the x87 control and tag words and MXCSR; and
// restores the host's stack first of all, then its state, whatever the plug-in left.
asm(R"(
    .text
    .globl _CallEntryWithKnownRegisters
_CallEntryWithKnownRegisters:
    movl %ebx, _gHostEbx
    movl %esi, _gHostEsi
    movl %edi, _gHostEdi
    movl %ebp, _gHostEbp
    movl (%esp), %eax
    movl %eax, _gHostReturn
    movl %esp, _gHostStack
    fnstcw _gHostX87Control
    fldcw _gEntryX87Control
    cmpb $0, _gHasSse
    je 1f
    stmxcsr _gHostMxcsr
    ldmxcsr _gEntryMxcsr
1:
    movl _gBlockToPass, %eax
    movl _gEntryToCall, %ecx
    cld
    movl $0xB0B0B0B1, %ebx
    movl $0x51515152, %esi
    movl $0xD1D1D1D2, %edi
    movl $0xB9B9B9BA, %ebp
    pushl %eax
    call *%ecx
    movl %esp, %ecx
    movl _gHostStack, %esp
    subl %esp, %ecx
    movl %ecx, _gRegistersLeft+16
    movl %ebx, _gRegistersLeft+0
    movl %esi, _gRegistersLeft+4
    movl %edi, _gRegistersLeft+8
    movl %ebp, _gRegistersLeft+12
    pushfl
    popl %ecx
    shrl $10, %ecx
    andl $1, %ecx
    movb %cl, _gRegistersLeft+20
    cld
    fnstcw _gRegistersLeft+22
    fnstenv _gX87Environment
    movl _gX87Environment+8, %ecx
    movw %cx, _gRegistersLeft+24
    cmpb $0, _gHasSse
    je 2f
    stmxcsr _gRegistersLeft+28
    ldmxcsr _gHostMxcsr
2:
    fninit
    fldcw _gHostX87Control
    movl _gHostEbx, %ebx
    movl _gHostEsi, %esi
    movl _gHostEdi, %edi
    movl _gHostEbp, %ebp
    movl _gHostReturn, %eax
    movl %eax, (%esp)
    ret
)");

// The assembly writes through literal offsets, so moving a field means changing both places. The
// sse field is absent here because CallEntry sets it, not the assembly.
static_assert(offsetof(cvhost::EntryRegisters, ebx) == 0 &&
                  offsetof(cvhost::EntryRegisters, esi) == 4 &&
                  offsetof(cvhost::EntryRegisters, edi) == 8 &&
                  offsetof(cvhost::EntryRegisters, ebp) == 12 &&
                  offsetof(cvhost::EntryRegisters, stackDelta) == 16 &&
                  offsetof(cvhost::EntryRegisters, directionFlag) == 20 &&
                  offsetof(cvhost::EntryRegisters, x87Control) == 22 &&
                  offsetof(cvhost::EntryRegisters, x87Tags) == 24 &&
                  offsetof(cvhost::EntryRegisters, mxcsr) == 28,
              "the layout the assembly writes");

bool HasSse() {
  // The system is asked once; later calls reuse the answer.
  static const bool sse = IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != 0;
  return sse;
}

std::string Changed(const char* name, uint32_t before, uint32_t after) {
  char text[80];
  std::snprintf(text, sizeof text, "changed %s from 0x%08lx to 0x%08lx", name,
                static_cast<unsigned long>(before), static_cast<unsigned long>(after));
  return text;
}

void Add(std::string& list, const std::string& what) {
  // An empty part is skipped, so a comparison that finds nothing leaves no stray comma.
  if (!what.empty()) list += (list.empty() ? "" : ", ") + what;
}

// Indexed by the two-bit rounding field, which has the same encoding in bits 10 and 11 of the x87
// control word and bits 13 and 14 of MXCSR.
const char* const kRounding[] = {"to nearest", "down", "up", "toward zero"};

// The exception masks of the x87 control word and of MXCSR, in the same order.
std::string Unmasked(uint32_t masks, uint32_t expected) {
  const char* const names[] = {"invalid operation", "denormal operand", "division by zero",
                               "overflow",          "underflow",        "inexact result"};
  std::string list;
  for (int bit = 0; bit < 6; ++bit) {
    // A set bit means the exception is masked. With masks 0x3B and expected 0x3F only bit 2
    // differs, which gives "division by zero unmasked".
    const bool masked = (masks >> bit) & 1, wanted = (expected >> bit) & 1;
    if (masked != wanted) {
      Add(list, std::string(names[bit]) + (masked ? " masked" : " unmasked"));
    }
  }
  return list;
}

// What a control word's change means, for a message.
std::string X87Meaning(uint16_t before, uint16_t after) {
  // Indexed by bits 8 and 9 of the control word. Encoding 1 is reserved and has no precision, so
  // it shows as 0.
  const int precision[] = {24, 0, 53, 64};
  std::string meaning;
  if (((before >> 8) & 3) != ((after >> 8) & 3)) {
    char text[64];
    std::snprintf(text, sizeof text, "precision %d bits instead of %d", precision[(after >> 8) & 3],
                  precision[(before >> 8) & 3]);
    Add(meaning, text);
  }
  // From 0x027F to 0x0E7F the field goes from 0 to 3, which reads "rounding toward zero instead of
  // to nearest".
  if (((before >> 10) & 3) != ((after >> 10) & 3)) {
    Add(meaning, std::string("rounding ") + kRounding[(after >> 10) & 3] + " instead of " +
                     kRounding[(before >> 10) & 3]);
  }
  Add(meaning, Unmasked(after & 0x3F, before & 0x3F));
  return meaning;
}

std::string MxcsrMeaning(uint32_t before, uint32_t after) {
  std::string meaning;
  if ((after ^ before) & 0x8000)
    Add(meaning, after & 0x8000 ? "flush-to-zero set" : "flush-to-zero cleared");
  if ((after ^ before) & 0x0040) {
    Add(meaning, after & 0x0040 ? "denormals-are-zero set" : "denormals-are-zero cleared");
  }
  if (((before >> 13) & 3) != ((after >> 13) & 3)) {
    Add(meaning, std::string("rounding ") + kRounding[(after >> 13) & 3] + " instead of " +
                     kRounding[(before >> 13) & 3]);
  }
  // The masks sit in bits 7 to 12 here, so the shift lines them up with the x87 order: 0x1F80
  // becomes 0x3F.
  Add(meaning, Unmasked((after >> 7) & 0x3F, (before >> 7) & 0x3F));
  return meaning;
}

// The bits of the x87 control word that mean anything (the others are reserved, and bit 12
// is ignored by every processor since the 80387), and the control bits of MXCSR (the low six
// are exception flags, which any arithmetic may set).
constexpr uint16_t kX87ControlBits = 0x0F3F;
// From 0x1F80 to 0x1FA0 only an exception flag differs, and the mask reduces that to no change.
constexpr uint32_t kMxcsrControlBits = 0xFFC0;

std::string FloatChanges(bool sse, uint16_t x87Before, uint16_t x87After, uint32_t mxcsrBefore,
                         uint32_t mxcsrAfter) {
  std::string changes;
  char text[96];
  // Each bit in the mask is covered by X87Meaning, so the parentheses are never empty. A bit added
  // to the mask needs words there too; the same holds for MXCSR and MxcsrMeaning.
  if ((x87Before ^ x87After) & kX87ControlBits) {
    std::snprintf(text, sizeof text, "changed the x87 control word from 0x%04x to 0x%04x (",
                  x87Before, x87After);
    changes += text + X87Meaning(x87Before, x87After) + ")";
  }
  if (sse && ((mxcsrBefore ^ mxcsrAfter) & kMxcsrControlBits)) {
    std::snprintf(text, sizeof text, "changed MXCSR from 0x%04lx to 0x%04lx (",
                  static_cast<unsigned long>(mxcsrBefore), static_cast<unsigned long>(mxcsrAfter));
    changes += (changes.empty() ? "" : "; ") + std::string(text) +
               MxcsrMeaning(mxcsrBefore, mxcsrAfter) + ")";
  }
  return changes;
}

}  // namespace

namespace cvhost {

EntryRegisters CallEntry(EntryPoint entry, uint8_t* block) {
  gHasSse = HasSse() ? 1 : 0;
  gEntryToCall = entry;
  gBlockToPass = block;
  // Resetting to the entry values matters without SSE: the assembly then leaves mxcsr unwritten,
  // and it must not keep a value from an earlier call.
  gRegistersLeft = EntryRegisters();
  CallEntryWithKnownRegisters();
  EntryRegisters left = gRegistersLeft;
  left.sse = gHasSse != 0;
  return left;
}

FloatState CurrentFloatState() {
  FloatState state;
  state.sse = HasSse();
  asm volatile("fnstcw %0" : "=m"(state.x87Control));
  // Without SSE, mxcsr stays 0 and sse stays false, which tells FloatChanges and RestoreFloatState
  // to ignore it.
  if (state.sse) asm volatile("stmxcsr %0" : "=m"(state.mxcsr));
  return state;
}

// Expects a state taken by CurrentFloatState. A default one holds control word 0, which would
// unmask every x87 exception and select 24-bit precision.
void RestoreFloatState(const FloatState& state) {
  asm volatile("fldcw %0" : : "m"(state.x87Control));
  if (state.sse) asm volatile("ldmxcsr %0" : : "m"(state.mxcsr));
}

std::string DescribeBrokenConvention(const EntryRegisters& r, const std::string& balancedIn) {
  std::string broken;
  auto add = [&broken](const std::string& what) { broken += (broken.empty() ? "" : "; ") + what; };
  // If the stack pointer is 0x1000 before the push, it is 0x0FFC after it. A plain ret comes back
  // with 0x0FFC, so the difference is -4; a ret 4 comes back with 0x1000, so it is 0.
  if (r.stackDelta == -4 && balancedIn.empty()) {
    add("returned without removing its argument from the stack: CVExternCallProc uses the C "
        "calling convention (__cdecl), and the host calls it with the Windows standard one "
        "(__stdcall, which WINAPI and CALLBACK also name)");
  } else if (r.stackDelta == -4) {
    add("returned without removing its argument from the stack, though it removed it " +
        balancedIn +
        ": the entry point is __stdcall, but this path leaves it another way (a plain ret in "
        "assembly, a jump into a routine of the C convention)");
  } else if (r.stackDelta != 0) {
    // A positive number means too much was removed: a ret 8 gives 4.
    add("returned with the stack pointer " + std::to_string(r.stackDelta) +
        " bytes from where the host's convention leaves it (0, the one argument removed)");
  }
  if (r.ebx != kEntryEbx) add(Changed("EBX", kEntryEbx, r.ebx));
  if (r.esi != kEntryEsi) add(Changed("ESI", kEntryEsi, r.esi));
  if (r.edi != kEntryEdi) add(Changed("EDI", kEntryEdi, r.edi));
  if (r.ebp != kEntryEbp) add(Changed("EBP", kEntryEbp, r.ebp));
  if (r.directionFlag) add("returned with the direction flag set (the host needs it clear)");
  return broken;
}

std::string DescribeChangedFloatState(const EntryRegisters& r) {
  // The comparison is with the entry constants, not the host's own state, because the assembly
  // loaded those before the call.
  std::string changes = FloatChanges(r.sse, kEntryX87Control, r.x87Control, kEntryMxcsr, r.mxcsr);
  int used = 0;
  // Each register has a two-bit tag, and 3 means empty. A tag word of 0x3FFF has 0 in the top slot
  // and 3 in the others, so one value is counted.
  for (int slot = 0; slot < 8; ++slot) used += ((r.x87Tags >> (2 * slot)) & 3) != 3;
  if (used > 0) {
    changes += (changes.empty() ? "" : "; ") + std::string("left ") + std::to_string(used) +
               (used == 1 ? " value" : " values") +
               " on the x87 register stack (a call that returns no floating-point value "
               "leaves it empty)";
  }
  return changes;
}

std::string DescribeChangedFloatState(const FloatState& before, const FloatState& after) {
  // MXCSR is compared only when both snapshots read it.
  return FloatChanges(before.sse && after.sse, before.x87Control, after.x87Control, before.mxcsr,
                      after.mxcsr);
}

// Tests the same fields as DescribeBrokenConvention, so the two are empty for the same calls. A
// check added to one belongs in the other.
std::string ConventionDetail(const EntryRegisters& r, const std::string& balancedIn) {
  std::string detail;
  auto add = [&detail](const std::string& what) { detail += (detail.empty() ? "" : ", ") + what; };
  if (r.stackDelta == -4) {
    add(balancedIn.empty() ? "argument left" : "argument left on a path");
  } else if (r.stackDelta != 0) {
    add("stack " + std::to_string(r.stackDelta));
  }
  if (r.ebx != kEntryEbx) add("EBX");
  if (r.esi != kEntryEsi) add("ESI");
  if (r.edi != kEntryEdi) add("EDI");
  if (r.ebp != kEntryEbp) add("EBP");
  if (r.directionFlag) add("direction flag");
  return detail;
}

std::string FloatStateDetail(const EntryRegisters& r) {
  std::string detail;
  char text[32];
  if ((kEntryX87Control ^ r.x87Control) & kX87ControlBits) {
    // Bits outside the mask are cleared before printing, so they cannot make two otherwise equal
    // findings differ.
    std::snprintf(text, sizeof text, "x87 control 0x%04x", r.x87Control & kX87ControlBits);
    detail += text;
  }
  if (r.sse && ((kEntryMxcsr ^ r.mxcsr) & kMxcsrControlBits)) {
    // Exception flags are dropped in the same way: 0x9FA0 prints as 0x9f80.
    std::snprintf(text, sizeof text, "MXCSR 0x%04lx",
                  static_cast<unsigned long>(r.mxcsr & kMxcsrControlBits));
    detail += (detail.empty() ? "" : ", ") + std::string(text);
  }
  int used = 0;
  // Must count as DescribeChangedFloatState does, so that the sentence and the particulars give
  // the same number.
  for (int slot = 0; slot < 8; ++slot) used += ((r.x87Tags >> (2 * slot)) & 3) != 3;
  if (used > 0) {
    detail += (detail.empty() ? "" : ", ") + std::to_string(used) + " on the x87 stack";
  }
  return detail;
}

}  // namespace cvhost
