// The plug-in's answer to the host's CallInit, which announces the host's interface version.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "checks/check_support.h"
#include "checks/registry.h"
#include "emulation/fault_report.h"
#include "emulation/noise.h"

namespace cvhost {

namespace {

struct InitCall {
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
  std::string changedBeforeBlock;
  std::vector<HostEvent> log;  // the host's routines the call called, GetTickCount and Sleep
  int32_t reply = 0;
  bool replied = false;  // the result field holds anything but the host's noise
};

// CallInit under way, as its note says it ("in CallInit, " and words) and as data: its words are
// the call's condition.
void InitNote(const std::string& words) {
  SetCallNote("in CallInit, " + words);
  SetCallFacts(Phase::Init, 0, 0, words);
}

// The noise of the block in init-reply's first call and in both of init-repeat's.
constexpr uint64_t kInitNoise = 0x1217;

// Whether the block's byte at offset holds nothing that CallInit defines: every byte but
// interfaceVersion (0 and 1), the call kind (9), the result (24 to 27) and the host's routines
// (36 to 43, 68 to 71).
bool AroundInitFields(size_t offset) {
  return !(offset < 2 || offset == kOffsetCallKind ||
           (offset >= kOffsetResult && offset < kOffsetResult + 4) ||
           (offset >= kOffsetResizeHandle && offset < kOffsetHandleSize + 4) ||
           offset >= kOffsetMemoryError);
}

// CallInit announcing version in a new block of noise from noiseSeed; with around, the bytes
// around the fields (AroundInitFields) are around's instead.
InitCall MakeInitCall(EmulatedHost& host, int16_t version, uint64_t noiseSeed,
                      const std::vector<uint8_t>* around = nullptr) {
  InitCall call;
  host.RenewBlock();
  host.PrepareBlock(kCallInit, noiseSeed);
  PutField(host.Block(), kOffsetInterfaceVersion, version);
  if (around != nullptr) {
    for (size_t i = 0; i < kBlockSize && i < around->size(); ++i) {
      if (AroundInitFields(i)) host.Block()[i] = (*around)[i];
    }
  }
  call.before.assign(host.Block(), host.Block() + kBlockSize);
  host.ClearLog();
  host.Call();
  call.log = host.Log();
  call.after.assign(host.Block(), host.Block() + kBlockSize);
  call.changedBeforeBlock = host.ChangedBeforeBlock();
  std::memcpy(&call.reply, host.Block() + kOffsetResult, sizeof call.reply);
  call.replied = std::memcmp(&call.before[kOffsetResult], &call.after[kOffsetResult], 4) != 0;
  return call;
}

// Used for the call note and for the messages alike, so both word the version the same way, such
// as "host interface version 4".
std::string Announced(const ValidateOptions& options) {
  return "host interface version " + std::to_string(options.hostVersion);
}

std::string ReplyText(const InitCall& call) {
  return call.replied ? std::to_string(call.reply) : std::string("no reply");
}

bool SameReply(const InitCall& a, const InitCall& b) {
  return a.replied == b.replied && (!a.replied || a.reply == b.reply);
}

// Whether a host of this version calls the plug-in after this reply: one from 1 to its own.
bool Takes(const InitCall& call, int16_t version) {
  return call.replied && call.reply >= 1 && call.reply <= version;
}

// "byte 2", "bytes 2 and 3", "bytes 2 to 8, 10 and 12 to 23": the offsets, in order, in runs.
std::string ByteRuns(const std::vector<size_t>& offsets) {
  std::vector<std::string> runs;
  size_t named = 0;  // offsets named, up to two
  for (size_t i = 0; i < offsets.size();) {
    size_t end = i;
    while (end + 1 < offsets.size() && offsets[end + 1] == offsets[end] + 1) ++end;
    if (end == i + 1) {
      // Two in a row read better as two.
      runs.push_back(std::to_string(offsets[i]));
      runs.push_back(std::to_string(offsets[end]));
      named += 2;
    } else {
      runs.push_back(end == i ? std::to_string(offsets[i])
                              : std::to_string(offsets[i]) + " to " + std::to_string(offsets[end]));
      named += end == i ? 1 : 2;
    }
    i = end + 1;
  }
  std::string text = named == 1 ? "byte " : "bytes ";
  for (size_t i = 0; i < runs.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == runs.size() ? " and " : ", ") + runs[i];
  }
  return text;
}

// The bytes around CallInit's fields in init-reply's calls after the first, which has the
// host's noise there: each a fill of its own, or noise from the run's seed.
struct Around {
  const char* words;  // what the bytes hold, for the message
  int fill;           // every byte this value; -1 for the seed's noise
};
const Around kArounds[] = {
    {"every byte 0x00", 0x00},
    {"every byte 0xff", 0xFF},
    {"noise from the seed", -1},
};

std::vector<uint8_t> AroundBytes(const Around& around, uint64_t seed) {
  std::vector<uint8_t> bytes(kBlockSize);
  for (size_t i = 0; i < kBlockSize; ++i) {
    bytes[i] =
        around.fill >= 0 ? static_cast<uint8_t>(around.fill) : NoiseAt(seed ^ 0x1A17C0DEull, i);
  }
  return bytes;
}

// The reply followed bytes outside the fields: which, and what it answered.
CheckResult WiderThanTheFields(const ValidateOptions& options, const InitCall& first,
                               const std::vector<InitCall>& others, size_t differing,
                               const std::vector<size_t>& followed) {
  std::vector<size_t> around;
  for (size_t i = 0; i < kBlockSize; ++i) {
    if (AroundInitFields(i)) around.push_back(i);
  }
  std::string seen = ReplyText(first) + " with the host's noise there";
  for (size_t k = 0; k < others.size(); ++k) {
    seen += std::string(k + 1 == others.size() ? " and " : ", ") + ReplyText(others[k]) + " with " +
            kArounds[k].words;
  }
  const auto has = [&followed](size_t offset) {
    for (size_t each : followed) {
      if (each == offset) return true;
    }
    return false;
  };
  std::string which, hint;
  if (followed.empty()) {
    which = "with none of them changed alone, only with several together";
  } else {
    which = "with " + ByteRuns(followed) + (followed.size() == 1 ? " alone" : "");
  }
  if (has(2) || has(3)) {
    hint =
        "reads interfaceVersion wider than its 16 bits? It is a 16-bit signed number (short, "
        "int16_t) in bytes 0 and 1, and bytes 2 and 3 are the host's";
  } else if (has(8) || has(10) || has(11)) {
    hint =
        "reads the call kind wider than its byte? It is byte 9 alone, and the bytes beside "
        "it are the host's";
  } else {
    hint =
        "reads bytes of the block that CallInit does not define? For CallInit the plug-in "
        "reads interfaceVersion (bytes 0 and 1) and the call kind (byte 9), nothing else";
  }
  std::string fills;
  for (size_t k = 0; k < others.size(); ++k) {
    fills += std::string(k == 0 ? "" : k + 1 == others.size() ? " and " : ", ") + kArounds[k].words;
  }
  return CheckResult::Fail(
             "answered CallInit announcing " + Announced(options) + " with " + ReplyText(first) +
             " or " + ReplyText(others[differing]) +
             " as the block's other bytes changed, the version the same: " + ByteRuns(around) +
             " held the host's noise, then " + fills + " (replies seen: " + seen +
             "); the reply changes " + which + ": " + hint)
      .Found(Rule::InitReply, Phase::Init);
}

// The first version above the announced one, up to kLaterVersions of them, that the plug-in
// takes; 0 when it takes none.
constexpr int kLaterVersions = 16;
int LaterVersionTaken(EmulatedHost& host, int16_t announced) {
  for (int version = announced + 1; version <= announced + kLaterVersions && version <= 32767;
       ++version) {
    InitNote("announcing host interface version " + std::to_string(version) +
             " (looking for a later version that the plug-in takes)");
    const InitCall call = MakeInitCall(host, static_cast<int16_t>(version), kInitNoise);
    SetCallNote("");
    if (Takes(call, static_cast<int16_t>(version))) return version;
  }
  return 0;
}

CheckResult InitReply(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, false, &plugin, &failure)) return failure;
  EmulatedHost& host = *plugin.host;
  // The same version every time, the bytes around the fields varied; the first call's bytes
  // once more at the end, to tell a reply that changes from call to call (init-repeat's) from
  // one that follows those bytes.
  InitNote("announcing " + Announced(options));
  const InitCall call = MakeInitCall(host, options.hostVersion, kInitNoise);
  std::vector<InitCall> others;
  for (const Around& around : kArounds) {
    InitNote("announcing " + Announced(options) + ", the bytes around its " + "fields " +
             around.words);
    const std::vector<uint8_t> bytes = AroundBytes(around, options.seed);
    others.push_back(MakeInitCall(host, options.hostVersion, kInitNoise, &bytes));
  }
  InitNote("announcing " + Announced(options));
  const InitCall again = MakeInitCall(host, options.hostVersion, kInitNoise);
  for (size_t k = 0; k < others.size() && SameReply(call, again); ++k) {
    if (SameReply(others[k], call)) continue;
    // Made again, to see that the reply follows the bytes; then each byte that differs from
    // the first call's alone.
    const std::vector<uint8_t> bytes = AroundBytes(kArounds[k], options.seed);
    if (!SameReply(MakeInitCall(host, options.hostVersion, kInitNoise, &bytes), others[k])) {
      continue;
    }
    std::vector<size_t> followed;
    for (size_t i = 0; i < kBlockSize; ++i) {
      if (!AroundInitFields(i) || bytes[i] == call.before[i]) continue;
      std::vector<uint8_t> one = call.before;
      one[i] = bytes[i];
      if (!SameReply(MakeInitCall(host, options.hostVersion, kInitNoise, &one), call)) {
        followed.push_back(i);
      }
    }
    SetCallNote("");
    return WiderThanTheFields(options, call, others, k, followed);
  }
  SetCallNote("");
  if (!call.replied) {
    return CheckResult::Fail("wrote no reply to CallInit announcing " + Announced(options) +
                             ": the result field (bytes 24 to 27 of the block) still holds what "
                             "the host left there; write the interface version the plug-in "
                             "speaks, or -1 to refuse the host")
        .Refused()
        .Found(Rule::InitReply, Phase::Init);
  }
  // A refusal, and a later version's number, are what a plug-in made for a later edition of
  // the host answers: no fault, but no host of this version calls it.
  const std::string skipped =
      ": a plug-in may refuse a version it cannot serve, but no host of that version can use "
      "it, and the checks that call its functions are skipped (exit code 6)";
  if (call.reply == -1) {
    const int later = LaterVersionTaken(host, options.hostVersion);
    const std::string first = std::to_string(options.hostVersion + 1);
    const std::string last = std::to_string(std::min(options.hostVersion + kLaterVersions, 32767));
    return CheckResult::Warn(
               "refused " + Announced(options) + " (answered -1 to CallInit)" + skipped +
               (later != 0 ? "; it takes version " + std::to_string(later) +
                                 ": made for a later edition of the host? validate it with "
                                 "--host-version " +
                                 std::to_string(later)
                           : "; it takes none of the versions " + first + " to " + last +
                                 " either: for a plug-in made for a later edition of the host, "
                                 "validate it with --host-version N, N that edition's version"))
        .Refused()
        .Found(Rule::InitReply, Phase::Init);
  }
  // A later version is one that --host-version can announce.
  if (call.reply > options.hostVersion && call.reply <= 32767) {
    const std::string later = std::to_string(call.reply);
    return CheckResult::Warn("refused " + Announced(options) + " (answered " + later +
                             " to CallInit, a later version than the host's)" + skipped +
                             "; made for a later edition of the host? validate it with "
                             "--host-version " +
                             later + "; to serve this host, answer a version from 1 to " +
                             std::to_string(options.hostVersion) + ", or -1")
        .Refused()
        .Found(Rule::InitReply, Phase::Init);
  }
  if (!Takes(call, options.hostVersion)) {
    return CheckResult::Fail("answered " + std::to_string(call.reply) + " to CallInit announcing " +
                             Announced(options) +
                             ": the reply is the interface version the plug-in speaks, from 1 to "
                             "the host's, or -1 to refuse")
        .Refused()
        .Found(Rule::InitReply, Phase::Init);
  }
  return CheckResult::Pass();
}

CheckResult InitRepeat(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, false, &plugin, &failure)) return failure;
  InitNote("announcing " + Announced(options));
  // The same bytes both times: only what the first call left behind can change the answer
  // (init-reply varies the bytes).
  const InitCall first = MakeInitCall(*plugin.host, options.hostVersion, kInitNoise);
  const InitCall second = MakeInitCall(*plugin.host, options.hostVersion, kInitNoise);
  SetCallNote("");
  const bool refused = !Takes(first, options.hostVersion);
  if (first.replied && second.replied && first.reply == second.reply) {
    return CheckResult::Pass().Refused(refused);
  }
  return CheckResult::Fail("answered CallInit announcing " + Announced(options) + " with " +
                           ReplyText(first) + " the first time and with " + ReplyText(second) +
                           " the second: a host may ask again, and must get the same answer")
      .Refused(refused)
      .Found(Rule::InitRepeat, Phase::Init);
}

CheckResult InitBlock(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, false, &plugin, &failure)) return failure;
  InitNote("announcing " + Announced(options));
  const InitCall call = MakeInitCall(*plugin.host, options.hostVersion, options.seed | 1);
  SetCallNote("");
  const bool refused = !Takes(call, options.hostVersion);
  const std::string changed =
      ChangedByte(call.before, call.after, kOffsetResult, kOffsetResult + sizeof(int32_t));
  if (!changed.empty()) {
    return CheckResult::Fail("CallInit changed " + changed +
                             ": it may write the reply (bytes 24 to 27) and nothing else")
        .Refused(refused)
        .Found(Rule::InitBlock, Phase::Init);
  }
  if (!call.changedBeforeBlock.empty()) {
    return CheckResult::Fail("CallInit changed " + call.changedBeforeBlock +
                             ", which is the host's memory: it may write the reply (bytes 24 to "
                             "27 of the block) and nothing else")
        .Refused(refused)
        .Found(Rule::InitBlock, Phase::Init);
  }
  for (const HostEvent& event : call.log) {
    if (event.routine == Routine::ReadTicks || event.routine == Routine::Sleep) continue;
    return CheckResult::Fail("CallInit called the host's " + EmulatedHost::Describe(event) +
                             ": CallInit calls none of the host's routines (it has no handle to "
                             "work on; they serve the external calls)")
        .Refused(refused)
        .Found(Rule::InitBlock, Phase::Init);
  }
  return CheckResult::Pass().Refused(refused);
}

}  // namespace

std::vector<Check> InitChecks() {
  return {
      {"init-reply",
       "CallInit is answered with an interface version the host speaks, or -1 (warns)",
       "CallInit (call kind 0) is answered, in the block's result field (bytes 24 to 27), with the "
       "interface version the plug-in speaks, from 1 to the host's, or with -1, which refuses the "
       "host. A plug-in that writes nothing leaves the host whatever was there. The reply follows "
       "the version alone: interfaceVersion is a 16-bit signed number (short, int16_t) in bytes 0 "
       "and 1, and every byte of the block around CallInit's fields (all but bytes 0 and 1, the "
       "call kind's byte 9, the result and the host's routines) is the host's. The same version "
       "is announced with those bytes holding the host's noise, then every byte 0x00, every byte "
       "0xff and noise from the seed: a reply that changes with them fails, with the bytes it "
       "follows (each changed alone) and the replies seen; a plug-in that reads interfaceVersion "
       "as a 32-bit number reads bytes 2 and 3 with it. A refusal is no fault, since a "
       "plug-in may refuse a version it cannot serve, but it warns: no host of that version can "
       "use the plug-in, the checks that need one that takes it are skipped, and the run ends "
       "with exit code 6 (with --strict too) unless a check fails. So does a reply above the "
       "host's version, the version of a later edition of the host, which a plug-in made for "
       "that edition answers: validate it with --host-version and that version. After a refusal "
       "with -1 the 16 versions above the host's are announced in turn, and the first that the "
       "plug-in takes is named.",
       "CallInit announcing the host's version (--host-version, 4 by default) five times, the "
       "bytes around its fields holding the host's noise, every byte 0x00, every byte 0xff, noise "
       "from the seed and the host's noise again; when the reply changes, once more with the "
       "bytes that changed it and with each of them alone; after a refusal with -1, the 16 "
       "versions above the host's, up to the first that the plug-in takes",
       InitReply, 0},
      {"init-repeat", "a second CallInit gets the same answer",
       "A second CallInit gets the same answer: keep no state that changes it.",
       "CallInit twice in a row, each in a new block with the same bytes (init-reply varies them)",
       InitRepeat, 0},
      {"init-block",
       "CallInit writes nothing in the block, nor before it, but the reply, and calls no routine",
       "CallInit writes the reply and nothing else, in the block or in the host's memory in front "
       "of it, and calls none of the host's routines (resizeHandle, handleSize, memoryError): "
       "there is no handle to work on, and the routines serve the external calls.",
       "CallInit once, with noise from the seed in every byte of the block it may not write",
       InitBlock, 0},
  };
}

}  // namespace cvhost
