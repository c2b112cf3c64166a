// What the entry point and the external functions share inside the plug-in.
#pragma once

#include "host_interface.h"

// The block of the call under way; the external functions reach the host's routines through it.
extern ExternCallBlock* gCallBlock;

// Hands an answer text to the host: resize the handle, ask the host whether that worked, and
// only then copy the bytes (no terminator) to where the handle now points.
void ReturnText(HostHandle result, const char* text, uint32_t length);

void ExternVersion(HostHandle result);
void ExternPause(HostHandle parameter, HostHandle result);
