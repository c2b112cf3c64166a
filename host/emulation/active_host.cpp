/*
 * Keeps one process-wide, unowned pointer to a host, null until one is set.
 */
#include "emulation/active_host.h"

namespace cvhost {

namespace {

ActiveHost* gActiveHost = nullptr;

}  // namespace

ActiveHost* TheActiveHost() { return gActiveHost; }

void SetActiveHost(ActiveHost* host) { gActiveHost = host; }

}  // namespace cvhost
