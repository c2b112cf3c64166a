// The plug-in's answer to the host's CallInit, which announces the host's interface version.
#include <cstdio>
#include <cstring>

#include "checks/check_support.h"
#include "checks/registry.h"
#include "emulation/fault_report.h"

namespace cvhost {

namespace {

// Calls the plug-in's CallInit and judges what comes back. Each check loads the plug-in for
// itself, makes the call through MakeInitCall, and works on the InitCall that returns: copies of
// the block from just before and just after the call, plus the reply read out of it. One check
// judges the value of the reply, one compares the replies of two calls, and one looks for writes
// outside the result field. The reply means something only when replied is true; otherwise it is
// the host's own noise.
struct InitCall {
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
  std::string changedBeforeBlock;
  int32_t reply = 0;
  bool replied = false;  // the result field holds anything but the host's noise
};

// The order matters here. The block is filled with noise first and the version is put in after, so
// the noise cannot overwrite it. The first copy is taken only then, or the host's own write of the
// version would look like a change made by the plug-in.
InitCall MakeInitCall(EmulatedHost& host, int16_t version, uint64_t noiseSeed) {
  InitCall call;
  host.RenewBlock();
  host.PrepareBlock(kCallInit, noiseSeed);
  PutField(host.Block(), kOffsetInterfaceVersion, version);
  call.before.assign(host.Block(), host.Block() + kBlockSize);
  host.Call();
  call.after.assign(host.Block(), host.Block() + kBlockSize);
  call.changedBeforeBlock = host.ChangedBeforeBlock();
  std::memcpy(&call.reply, host.Block() + kOffsetResult, sizeof call.reply);
  // The noise serves as a marker: if the four result bytes are the same before and after, the call
  // counts as unanswered. This is why a reply of 0 can be told from no reply at all.
  call.replied = std::memcmp(&call.before[kOffsetResult], &call.after[kOffsetResult], 4) != 0;
  return call;
}

// Used for the call note and for the messages alike, so both word the version the same way, such
// as "host interface version 4".
std::string Announced(const ValidateOptions& options) {
  return "host interface version " + std::to_string(options.hostVersion);
}

CheckResult InitReply(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, false, &plugin, &failure)) return failure;
  SetCallNote("in CallInit, announcing " + Announced(options));
  const InitCall call = MakeInitCall(*plugin.host, options.hostVersion, 0x1217);
  SetCallNote("");
  // Must come before any test of the value, since without a reply the number is only noise and
  // could happen to fall in the accepted range.
  if (!call.replied) {
    return CheckResult::Fail("wrote no reply to CallInit announcing " + Announced(options) +
                             ": the result field (bytes 24 to 27 of the block) still holds what "
                             "the host left there; write the interface version the plug-in "
                             "speaks, or -1 to refuse the host");
  }
  // Tested ahead of the range below, which would otherwise turn a refusal into a failure, as -1 is
  // less than 1.
  if (call.reply == -1) {
    return CheckResult::Warn("refused " + Announced(options) +
                             " (answered -1 to CallInit): a plug-in may refuse a version it "
                             "cannot serve, but no host of that version can use it");
  }
  // With a host version of 4, replies 1 to 4 pass, while 0, 5 and -2 fail.
  if (call.reply < 1 || call.reply > options.hostVersion) {
    return CheckResult::Fail("answered " + std::to_string(call.reply) + " to CallInit announcing " +
                             Announced(options) +
                             ": the reply is the interface version the plug-in speaks, from 1 to "
                             "the host's, or -1 to refuse");
  }
  return CheckResult::Pass();
}

// Both calls go to the same loaded plug-in, so state kept from the first can show in the second.
// Only sameness counts: two refusals pass, and so would two replies out of range, which init-reply
// judges.
CheckResult InitRepeat(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, false, &plugin, &failure)) return failure;
  SetCallNote("in CallInit, announcing " + Announced(options));
  const InitCall first = MakeInitCall(*plugin.host, options.hostVersion, 0x1217);
  const InitCall second = MakeInitCall(*plugin.host, options.hostVersion, options.seed | 2);
  SetCallNote("");
  // Both calls must have been answered before the values are compared; a reply missing from either
  // one fails the check.
  if (first.replied && second.replied && first.reply == second.reply) return CheckResult::Pass();
  return CheckResult::Fail(
      "answered CallInit announcing " + Announced(options) + " with " +
      (first.replied ? std::to_string(first.reply) : std::string("no reply")) +
      " the first time and with " +
      (second.replied ? std::to_string(second.reply) : std::string("no reply")) +
      " the second: a host may ask again, and must get the same answer");
}

// A plug-in that writes nothing passes here, because the missing reply is init-reply's concern.
CheckResult InitBlock(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, false, &plugin, &failure)) return failure;
  SetCallNote("in CallInit, announcing " + Announced(options));
  const InitCall call = MakeInitCall(*plugin.host, options.hostVersion, options.seed | 1);
  SetCallNote("");
  // The four result bytes, 24 up to but not including 28, are left out of the comparison, since
  // the reply belongs there.
  const std::string changed =
      ChangedByte(call.before, call.after, kOffsetResult, kOffsetResult + sizeof(int32_t));
  if (!changed.empty()) {
    return CheckResult::Fail("CallInit changed " + changed +
                             ": it may write the reply (bytes 24 to 27) and nothing else");
  }
  if (!call.changedBeforeBlock.empty()) {
    return CheckResult::Fail("CallInit changed " + call.changedBeforeBlock +
                             ", which is the host's memory: it may write the reply (bytes 24 to "
                             "27 of the block) and nothing else");
  }
  return CheckResult::Pass();
}

}  // namespace

std::vector<Check> InitChecks() {
  return {
      {"init-reply",
       "CallInit is answered with an interface version the host speaks, or -1 (warns)",
       "CallInit (call kind 0) is answered, in the block's result field (bytes 24 to 27), with the "
       "interface version the plug-in speaks, from 1 to the host's, or with -1, which refuses the "
       "host. A plug-in that writes nothing leaves the host whatever was there. A refusal is no "
       "fault, since a plug-in may refuse a version it cannot serve, but it warns: no host of that "
       "version can use the plug-in, and the checks that need one that takes it are skipped.",
       "CallInit once, announcing the host's version (--host-version, 4 by default)", InitReply, 0},
      {"init-repeat", "a second CallInit gets the same answer",
       "A second CallInit gets the same answer: keep no state that changes it.",
       "CallInit twice in a row, each with other noise in the block", InitRepeat, 0},
      {"init-block", "CallInit writes nothing in the block, nor before it, but the reply",
       "CallInit writes the reply and nothing else, in the block or in the host's memory in front "
       "of it.",
       "CallInit once, with noise from the seed in every byte of the block it may not write",
       InitBlock, 0},
  };
}

}  // namespace cvhost
