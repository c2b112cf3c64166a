/*
 * Makes a loaded module call the host's routines by overwriting its import slots: the file's
 * import table gives each slot's offset and name, and the page is made writable just for the
 * write.
 */
#include "emulation/import_slots.h"

#include <cstdint>

namespace cvhost {

int RouteImports(HMODULE module, const PluginFile* file, const ImportRoute* routes, size_t count) {
  if (module == nullptr || file == nullptr) return 0;
  auto* base = reinterpret_cast<uint8_t*>(module);
  int routed = 0;
  // The slots as the file names them, each checked to lie in the module.
  for (const PeFile::Import& import : file->Imports()) {
    for (const PeFile::ImportedRoutine& routine : import.routines) {
      if (routine.name.empty() || uint64_t{routine.slot} + sizeof(void*) > file->SizeOfImage()) {
        continue;
      }
      for (size_t i = 0; i < count; ++i) {
        if (routine.name != routes[i].name) continue;
        auto* slot = reinterpret_cast<void**>(base + routine.slot);
        DWORD old;
        if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) continue;
        // Kept before the slot is overwritten. A value already there stays, so routing a module
        // twice cannot save the host's own routine as the original.
        if (routes[i].original != nullptr && *routes[i].original == nullptr) {
          *routes[i].original = *slot;
        }
        *slot = routes[i].routine;
        VirtualProtect(slot, sizeof *slot, old, &old);
        ++routed;
      }
    }
  }
  return routed;
}

}  // namespace cvhost
