// The 64-bit tick count that cvhost.exe's stand-in for GetTickCount64 gives (tick_count64.cpp).
#pragma once

#include <windows.h>

namespace cvhost {

// The milliseconds since the system started, as library's GetTickCount64 counts them; where
// library has no GetTickCount64 (KERNEL32.dll of Windows XP), the system's GetTickCount, which
// wraps after 49.7 days of the system's uptime. Looked up on every call.
ULONGLONG TickCount64In(HMODULE library);

}  // namespace cvhost
