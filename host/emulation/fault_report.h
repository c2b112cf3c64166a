// What the host says when a plug-in faults during a call: one line on standard error that says
// what happened, at which address, whether that lies in the plug-in's image (and if not, in
// which module, fault_location.h), where it lies among the host's memory and during which call,
// and then the process ends with kExitPluginFault, leaving nothing running.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "emulation/finding_facts.h"

namespace cvhost {

// Installs the handlers that turn a fault during a call into its report: a fault in the host's
// guarded memory is seen first, before any handler of the plug-in's own; any other fault that
// the plug-in leaves unhandled is seen last, instead of the system's crash handling (which under
// Wine starts a debugger and waits). Once for the process; further calls do nothing.
void InstallFaultHandlers();
// Puts the host's handlers before any the plug-in added since, which might take the host's
// faults for its own: before every call.
void PutFaultHandlersFirst();

// What a report is of: a rule of the host's that the plug-in broke (an access to memory the host
// guards, a forbidden routine, a call from another thread), a crash of its own (an exception
// that nobody handled), or a failure of the host's.
enum class FaultKind { Rule = 1, Crash = 2, Host = 3 };

// Reports what the plug-in did and ends the process with kExitPluginFault (or the code that
// SetReportEnding gave). On a thread that the
// plug-in started, the report says so and names the call that started it instead of the call
// under way. facts: the same as data, for the sink (its call is the call's, SetCallFacts).
[[noreturn]] void PluginFault(const std::string& what, FaultKind kind, const FaultFacts& facts);
// The facts of a fault that its rule alone gives (no instruction, no address), with the rule's
// particulars.
FaultFacts RuleFacts(Rule rule, const char* detail = "");
// The same of a fault that nothing but its rule places.
[[noreturn]] void PluginFault(const std::string& what, Rule rule, const char* detail = "");
// A report with no facts: for cvhost call's child, whose report no one reads as data.
[[noreturn]] void PluginFault(const std::string& what);

// Reports a fault of cvhost's own code, outside any code of the plug-in's, as "cvhost: internal
// error" and ends the process with kExitHostFailure: never as the plug-in's fault, nor with
// another command's exit code. What cvhost was doing (the command) is said with it.
[[noreturn]] void InternalError(const std::string& what);
void SetActivity(const char* activity);

// Reports that the host itself cannot go on (out of memory, a bound of its own reached), which
// is no fault of the plug-in, and ends the process with kExitHostFailure.
[[noreturn]] void HostFailure(const std::string& what);

// What a process that runs the plug-in's code in its own (validate --in-process) does after a
// report, so as to finish as any run does (the check under way ended, the summary, the
// reports): given the report's line without its line end and what it is of, it answers the
// exit code that the process ends with. It runs once, on the thread that set it (a report of
// another thread's waits for that thread to take it, at its next call of the plug-in or with
// TakeWaitingReport, for up to 10 s), on a stack of its own; a report of its own during it ends
// the process at once. An internal error has none. pluginFaultCode is the exit code of a
// plug-in's fault from then on, with the ending or without it.
using ReportEnding = int (*)(const std::string& line, FaultKind kind);
void SetReportEnding(ReportEnding ending, int pluginFaultCode);
// On the thread that set the ending: runs it now, for a report of another thread's that waits.
void TakeWaitingReport();

// A note added to every report from now on, such as how to repeat the call ("" for none). Kept
// in fixed storage, so that even the report of a stack overflow can add it. An empty note ends
// the call's facts too.
void SetCallNote(const std::string& note);
// The call under way as data, from now on until the note is emptied: its phase, its call kind
// and function (for a call) and the host condition, cut to its field.
void SetCallFacts(Phase phase, uint32_t callKind = 0, uint32_t function = 0,
                  const std::string& condition = std::string());
// Where SetCallFacts keeps a copy of the call's facts, for a process that watches this one.
void SetCallFactsMirror(CallFacts* mirror);
const char* CurrentCallNote();
// The call under way in the host's words ("during the call of function 2") after separator, for
// a report; "" when the note names the call already.
std::string DuringTheCall(const char* separator);

// A buffer that SetCallNote keeps a copy of the note in, for a process that watches this one
// and must say which call did not return.
void SetCallNoteMirror(char* buffer, uint32_t capacity);

// A process reports once: the first report of a fault (of any thread) or of the host's failure
// stands, and whatever else would report waits for the process to end. A process that reports
// a result of its own claims the report with this first.
void ClaimTheReport();

// Where a report is said instead of standard error: for a process whose standard handles are
// the plug-in's.
void SetReportHandle(HANDLE handle);

// Where a report goes besides standard error: text into a buffer of capacity bytes, its length
// into *length, its kind into *kind and its facts into *facts. For a process that reports to
// another one.
void SetFaultSink(char* buffer, uint32_t capacity, volatile uint32_t* length,
                  volatile LONG* kind = nullptr, FaultFacts* facts = nullptr);

// What an exception is, in the words of a report ("access violation: write at 0x00000000
// (outside the plug-in's image), by the instruction at ..."), with the plug-in's image at module.
std::string DescribeException(const EXCEPTION_POINTERS& info, HMODULE module);

// "0x0040123a (in the plug-in's image at offset 0x123a)" or "... (outside the plug-in's image)",
// with the module that holds an address outside it: "(outside the plug-in's image, in
// msvcrt.dll)". The address of a faulting instruction is said with more (fault_report.cpp).
std::string AddressInWords(uintptr_t address, HMODULE module);

}  // namespace cvhost
