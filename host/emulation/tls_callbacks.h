// The plug-in's TLS callbacks, run under a handler of the host's. The loader calls a DLL's TLS
// callbacks before its DllMain: at its load, at its unload, and as each thread of the process
// begins and ends. What it does with an exception that a callback leaves unhandled is its own
// affair: a callback returns nothing, so no fault of one can fail the load; Wine's loader skips
// the rest of the list for that notice and goes on (the load succeeds), and Microsoft's
// description of the format does not say what Windows does. So that such a fault is seen whatever
// the loader does with it, the host takes the callbacks over as soon as the system tells it that it
// has mapped the plug-in (the notice that LdrRegisterDllNotification asks for), before the loader
// has called any: it points the mapped TLS directory at a list of the host's, whose one callback
// walks the plug-in's own list (which stays as it is: a runtime may look at its entries) and calls
// each in its order, all under an exception handler of the host's that lies below every handler of
// the plug-in's own. An exception that reaches it ends the walk for that notice, as Wine's loader
// ends it, is written down, and the loader goes on; the load, or the check that looks, fails with
// it.
//
// A system that gives no such notice (Windows before Vista), or gives it once the loader has
// called the callbacks, leaves them to the loader.
#pragma once

#include <string>

#include "file/plugin_file.h"

namespace cvhost {

// Before the plug-in at path (its full path, as the loader will name it) is loaded: takes its
// callbacks, as the file lists them, over from the loader when the system has mapped it.
void TakeOverTlsCallbacks(const std::string& path, const PluginFile& file);
// The first fault that one of them met since, in words ("its TLS callback
// at offset 0x1010 met access violation: ..., when the loader called it for the load
// (DLL_PROCESS_ATTACH), before DllMain"); "" for none.
std::string TlsCallbackFault();
// Whether the calling thread runs one of them under the host's handler now: an exception it
// meets is the callback's, and reaches the host's handler unless the plug-in handles it.
bool InTlsCallback();

}  // namespace cvhost
