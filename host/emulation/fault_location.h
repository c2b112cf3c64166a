// Where a fault lies among the process's modules, for the fault report: the module an address
// outside the plug-in's image lies in and its nearest exported name, the plug-in's code that
// called into it, as the faulting thread's stack shows it, and whether the address is made of
// the parameter's bytes (a return address overwritten by a copy of the parameter).
//
// Everything here runs inside an exception handler, after any fault of the plug-in's, a stack
// overflow too: it uses no heap and little stack, reads memory only where VirtualQuery finds it
// committed and readable (a hostile plug-in's image, its stack pointer and the pointers in a
// module's headers are all taken as possibly broken), and every loop has a bound.
#pragma once

#include <windows.h>

#include <cstdint>

#include "emulation/finding_facts.h"

namespace cvhost {

// A text written into storage that the caller gives, cut short at its capacity.
class FixedText {
 public:
  FixedText(char* buffer, uint32_t capacity) : text_(buffer), capacity_(capacity) {}
  FixedText& operator<<(const char* text);
  // At least minDigits hexadecimal digits, as printf's "0x%0*lx" gives them.
  FixedText& Hex(uintptr_t value, int minDigits);
  FixedText& Decimal(uint32_t value);
  const char* data() const { return text_; }
  uint32_t size() const { return length_; }

 private:
  char* text_;
  uint32_t capacity_;
  uint32_t length_ = 0;
};

// The field at offset of the thread's information block (the TEB, which FS points at): 4 the
// stack's base, 8 its limit, 0xE0C the end of its reservation.
inline uintptr_t ThreadBlockField(uint32_t offset) {
  uintptr_t value;
  asm volatile("movl %%fs:(%1), %0" : "=r"(value) : "r"(offset));
  return value;
}

// Whether an address lies in the plug-in's image, as its headers in memory give the image's
// size (read only where they are readable).
bool InPluginImage(uintptr_t address, HMODULE plugin);

// Whether any module of the process holds the address, as the system's loader knows them.
bool InSomeModule(uintptr_t address);

// For an address outside the plug-in's image, where it lies: ", in KERNELBASE.dll at
// lstrlenA+0x12" (the module's file name and the nearest name it exports at or below the
// address, or "at offset 0x1234 of its image" when it exports none there); nothing when no
// module holds it. Without names, only ", in KERNELBASE.dll". With facts, the module's file name
// and the address's offset in its image there too (kModule).
void SayModuleOf(uintptr_t address, bool names, FixedText& out, FaultFacts* facts = nullptr);

// The first return address into the plug-in's code on the faulting thread's stack, from esp
// up to the stack's base (bounded): ", called from the plug-in at offset 0x1234 of its image";
// nothing when there is none. With facts, its offset there too (kCaller).
void SayPluginCaller(uintptr_t esp, HMODULE plugin, FixedText& out, FaultFacts* facts = nullptr);

// Where the four bytes of value lie, little-endian and in a row, in data: the offset of the
// first such run, or -1; *runs counts them all. The data is read only where it is readable.
int64_t OffsetOfBytes(uint32_t value, const char* data, uint32_t size, uint32_t* runs);

}  // namespace cvhost
