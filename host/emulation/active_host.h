// The host as the code that runs with no context of its own finds it: the fault handlers, and
// the routines that the plug-in's imports are routed to. The emulated host is the one there is;
// it makes itself the active host for its load, each call and its unload.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "emulation/finding_facts.h"
#include "emulation/host_event.h"

namespace cvhost {

class ActiveHost {
 public:
  // Whether a call is under way, and on which thread the host called the plug-in.
  virtual bool InCall() const = 0;
  virtual DWORD CallingThread() const = 0;
  // The system runs the plug-in's DllMain: while it loads the plug-in, or unloads it.
  virtual bool Loading() const = 0;
  virtual bool Unloading() const = 0;
  // The kind and function index of the call under way.
  virtual uint8_t CallKind() const = 0;
  virtual uint32_t CallIndex() const = 0;
  // "during the call of function 2", "while the system loaded the plug-in (in its DllMain)".
  virtual std::string DescribeCall() const = 0;
  // The plug-in's module once LoadLibrary has returned it.
  virtual HMODULE module() const = 0;
  // The plug-in's image for a fault's report, as soon as the system has mapped it: module(), or
  // while the plug-in loads, the image that the system's loader announced for its path before
  // DllMain ran; null for none. Reads two fields and asks nobody: for the report of a stack
  // overflow too.
  virtual HMODULE Image() const = 0;
  // For a fault at address: Image(), or while the plug-in loads on a system that announced no
  // image (one older than Windows Vista announces none), the image that holds the address if
  // the system loaded it from the plug-in's path, which asks the system's loader.
  virtual HMODULE ModuleOf(uintptr_t address) const = 0;
  // Where an address lies among the host's memory, in words, with the rule that an access there
  // breaks (and the handle's number) in *facts; false when it is none of the host's.
  virtual bool Classify(uintptr_t address, std::string* where, FaultFacts* facts) const = 0;
  // The parameter of the external call under way: where the host put its data, its size and
  // its handle's number; false when no such call is under way or the host cannot say at once.
  // For a fault's report: no heap.
  virtual bool CallParameter(const char** data, uint32_t* size, int* number) const = 0;
  // The first fault the plug-in's DllMain met during the load stands.
  virtual void NoteLoadFault(const std::string& fault) = 0;
  // Adds to the log of the call under way.
  virtual void Record(const HostEvent& event) = 0;

 protected:
  ~ActiveHost() = default;
};

// The host whose call is under way, or that was active last; null for none.
ActiveHost* TheActiveHost();
void SetActiveHost(ActiveHost* host);

}  // namespace cvhost
