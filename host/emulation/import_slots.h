// The slots of a loaded plug-in's imports, pointed at routines of the host's own: how the host
// routes the plug-in's clock, the routines that end a process, and those that start threads.
#pragma once

#include <windows.h>

#include <cstddef>

#include "file/plugin_file.h"

namespace cvhost {

// One import to route: the routine's name (from any library), the host's routine, and where
// to keep the routine the slot held before (the first one seen), or null.
struct ImportRoute {
  const char* name;
  void* routine;
  void** original;
};
// Points the module's import slots for the named routines at the host's, finding the slots by
// the file's import table; answers how many.
int RouteImports(HMODULE module, const PluginFile* file, const ImportRoute* routes, size_t count);

}  // namespace cvhost
