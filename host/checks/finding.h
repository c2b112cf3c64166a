// A check's finding as data (emulation/finding_facts.h has its fixed form, for the record a
// check's process shares with validate): what the reports give in fields of their own, read back
// from a record that code of the plug-in's could write, and what tells that several checks found
// one and the same fault. No <windows.h>: the native tests build it too.
#pragma once

#include <cstdint>
#include <string>

#include "emulation/finding_facts.h"

namespace cvhost {

struct Finding {
  Rule rule = Rule::None;  // None: the check knows nothing of it as data
  Phase phase = Phase::None;
  uint32_t callKind = 0;  // for Phase::Call
  uint32_t function = 0;  // for Phase::Call of an external call (kind 3): the function's index
  std::string condition;  // the host condition of the call, "" for none
  // The call's parameter: its place in the run's list and that list's seed; 0 for none, or for
  // a parameter of the check's own.
  uint32_t parameterNumber = 0;
  uint64_t parameterSeed = 0;
  Access access = Access::None;
  uint32_t flags = 0;  // FaultFacts's: which of the numbers below hold one
  uint32_t address = 0;
  uint32_t instruction = 0;
  uint32_t offset = 0;
  uint32_t callerOffset = 0;
  uint32_t handle = 0;
  uint32_t exception = 0;
  std::string module;
  std::string detail;

  bool Has(uint32_t flag) const { return (flags & flag) != 0; }
  // Whether it names a function of the plug-in's: an external call's.
  bool NamesFunction() const;
};

// The call kind of an external call, the block's kCallExternal.
constexpr uint32_t kExternalCallKind = 3;

// The fixed form, for the record; texts cut to their fields.
FindingFacts FactsOf(const Finding& finding);
// Back, from a record that anyone may have written: false, with what is wrong in *broken, for
// any value that no host writes (a rule, phase or access past the last, a flag that has no
// meaning, a text that does not end within its field or holds a byte that is no printable ASCII
// character, a call kind above 255, a detail for no rule).
bool FindingOfFacts(const FindingFacts& facts, Finding* finding, std::string* broken);
// The same of the call alone.
bool CallOfFacts(const CallFacts& facts, Finding* finding, std::string* broken);

// Whether two checks' findings are the same fault, so that a run prints it once. Only a finding
// that places its fault takes part, and then only with one that places it alike:
// - a fault by an instruction of the plug-in's (a crash, or an access the host forbids): the same
//   rule, access, handle and exception, the instruction at the same offset of the plug-in's
//   image, or at the same offset of the same other module called from the same offset of the
//   plug-in's, in the same phase and, for a call, of the same function (or call kind);
// - a rule broken by no one instruction (a register left changed, a byte of the block written):
//   the same rule and particulars, in the same phase, of the same function (or call kind);
// - a call that did not return, whose place in the code nobody knows: the same call too, the
//   same parameter under the same host condition;
// - a fault on a thread that the plug-in started: the same access by the same instruction, as
//   above, whatever rule the access broke (where it lands depends on how far the host had got
//   with the call that started the thread).
// The checks' names, their host conditions (but for a call that did not return), the data
// addresses and the parameters (but there) do not count. A finding with no rule, of the host's
// own failure, or of a crash that lies in no module and no call from the plug-in, is the same
// as no other.
bool SameFault(const Finding& a, const Finding& b);

}  // namespace cvhost
