// Answers travel back in the host's result handle; this is the one way they get there.
#include "externs.h"
#include "kvhush_version.h"

void ReturnText(HostHandle result, const char* text, uint32_t length) {
  gCallBlock->resizeHandle(result, length);
  if (gCallBlock->memoryError() != 0) return;
  // Fetched only now: the resize may have moved the block.
  char* data = *result;
  for (uint32_t i = 0; i < length; ++i) data[i] = text[i];
}

void ExternVersion(HostHandle result) {
  static const char kVersionText[] = KVHUSH_VERSION_TEXT;
  ReturnText(result, kVersionText, sizeof kVersionText - 1);
}
