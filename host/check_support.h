// What the validator's checks share: the plug-in loaded into a host of the check's own, the
// parameters every function is called with (generated from the seed, and the author's own),
// and the words that tell how to repeat a call with cvhost call.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulated_host.h"
#include "printable.h"
#include "validator.h"

namespace cvhost {

struct Parameter {
  std::string bytes;
  std::string label;  // how a message names it: "\"250\" (3 bytes)", "every byte 0x00 to 0xFF"
};

// Empty; digits; text; each byte value alone; every byte value in one; long ones up to 64 KiB;
// random ones from the seed; then the author's own. The same seed gives the same list.
std::vector<Parameter> ValidationParameters(const ValidateOptions& options);

// A nonzero 16-bit code other than -108, from the seed.
int16_t RandomFailureCode(uint64_t seed);

// The plug-in in a host of the check's own, initialised as a host does it.
struct LoadedPlugin {
  std::unique_ptr<EmulatedHost> host;
  std::vector<std::string> names;  // every registered function, in index order
  std::vector<uint32_t> selected;  // the indices the options ask to call
  int32_t initReply = 0;
  bool initialised = false;      // CallInit was made
  EntryRegisters initRegisters;  // what it left in the registers
};

// Loads the plug-in for a check; on failure answers false with the check's result. With
// initialise, also makes the host's CallInit, and fails the check (skipped) when the plug-in
// refuses the host's version, since no host would call it then.
bool LoadForCheck(const ValidateOptions& options, bool initialise, LoadedPlugin* plugin,
                  CheckResult* failure);

// The command line that repeats one call: "cvhost call --move PLUGIN NAME TEXT", or with
// --param-file where the parameter's bytes cannot travel on a command line.
std::string RepeatCommand(const ValidateOptions& options, const std::string& callOptions,
                          const std::string& function, const Parameter& parameter);

// An argument as a Windows command line carries it to a C program's argv.
std::string QuoteArgument(const std::string& argument);

// "byte 30 of the call block (0x23 to 0x22)" for the first byte that differs, outside the bytes
// from allowedFrom to allowedTo (excluded) that the call may write; "" when none does.
std::string ChangedByte(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after,
                        size_t allowedFrom = 0, size_t allowedTo = 0);

template <typename T>
void PutField(uint8_t* block, size_t offset, T value) {
  std::memcpy(block + offset, &value, sizeof value);
}

}  // namespace cvhost
