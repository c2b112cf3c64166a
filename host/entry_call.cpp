#include "entry_call.h"

#include <cstddef>
#include <cstdio>

// The call is made from assembly, since no compiler lets C++ choose what the callee-saved
// registers hold. One call at a time: the host never enters a plug-in twice at once.
extern "C" {
cvhost::EntryPoint gEntryToCall;
uint8_t* gBlockToPass;
cvhost::EntryRegisters* gRegistersLeft;
uint32_t gHostStack;
void CallEntryWithKnownRegisters();
}

namespace {

// Saves the host's callee-saved registers and its stack pointer, loads the known values,
// pushes the block and calls; then records EBX, ESI, EDI, EBP, how far the stack pointer moved
// and the direction flag, clears the flag and restores the host's stack and registers.
asm(R"(
    .text
    .globl _CallEntryWithKnownRegisters
_CallEntryWithKnownRegisters:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, _gHostStack
    movl _gBlockToPass, %eax
    movl _gEntryToCall, %ecx
    cld
    movl $0xB0B0B0B1, %ebx
    movl $0x51515152, %esi
    movl $0xD1D1D1D2, %edi
    movl $0xB9B9B9BA, %ebp
    pushl %eax
    call *%ecx
    movl _gRegistersLeft, %eax
    movl %ebx, 0(%eax)
    movl %esi, 4(%eax)
    movl %edi, 8(%eax)
    movl %ebp, 12(%eax)
    movl %esp, %ecx
    subl _gHostStack, %ecx
    movl %ecx, 16(%eax)
    pushfl
    popl %ecx
    shrl $10, %ecx
    andl $1, %ecx
    movb %cl, 20(%eax)
    cld
    movl _gHostStack, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

static_assert(offsetof(cvhost::EntryRegisters, ebx) == 0 &&
                  offsetof(cvhost::EntryRegisters, esi) == 4 &&
                  offsetof(cvhost::EntryRegisters, edi) == 8 &&
                  offsetof(cvhost::EntryRegisters, ebp) == 12 &&
                  offsetof(cvhost::EntryRegisters, stackDelta) == 16 &&
                  offsetof(cvhost::EntryRegisters, directionFlag) == 20,
              "the layout the assembly writes");

std::string Changed(const char* name, uint32_t before, uint32_t after) {
  char text[80];
  std::snprintf(text, sizeof text, "changed %s from 0x%08lx to 0x%08lx", name,
                static_cast<unsigned long>(before), static_cast<unsigned long>(after));
  return text;
}

}  // namespace

namespace cvhost {

EntryRegisters CallEntry(EntryPoint entry, uint8_t* block) {
  EntryRegisters left;
  gEntryToCall = entry;
  gBlockToPass = block;
  gRegistersLeft = &left;
  CallEntryWithKnownRegisters();
  return left;
}

std::string DescribeBrokenConvention(const EntryRegisters& r) {
  std::string broken;
  auto add = [&broken](const std::string& what) { broken += (broken.empty() ? "" : "; ") + what; };
  if (r.stackDelta == -4) {
    add("returned without removing its argument from the stack: CVExternCallProc uses the C "
        "calling convention (__cdecl), and the host calls it with the Windows standard one "
        "(__stdcall, which WINAPI and CALLBACK also name)");
  } else if (r.stackDelta != 0) {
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

}  // namespace cvhost
