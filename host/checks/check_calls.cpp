// Every registered function (or those --functions names), called with every parameter under
// one host condition a check: each check looks for one way of breaking the host's rules. A
// fault during any call (an access outside a handle or the block, a pointer into a place the
// host has moved the data from, a crash) fails the check that made the call with the host's
// fault line, which names the call and how to repeat it.
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <utility>

#include "checks/check_support.h"
#include "checks/registry.h"
#include "emulation/fault_report.h"
#include "emulation/plugin_threads.h"

namespace cvhost {

namespace {

// What the host gives the result handle to start with in the failed-resize check: an earlier
// answer of this many noise bytes, which a plug-in must leave as it is.
constexpr size_t kEarlierAnswerBytes = 64;

// The calls answer-written makes of one function with one parameter, each with another byte
// at every offset that a resize adds: a byte reported unwritten held the host's byte in every
// one of them. A plug-in that writes bytes at random matches the host's byte with a chance of
// 1 in 256 a call, so in all of them with 1 in 2^64; one that writes the same byte every time
// matches at most one of them.
constexpr unsigned kFillRounds = 8;
// A call whose answer has another size than the first gives no evidence for the bytes beyond
// it: answer-written tries this many calls in all before it leaves a byte undecided (and so
// takes it for written).
constexpr unsigned kMostFillCalls = 24;

// The parameters answer-terminator adds of its own when every parameter of the run ends in a
// zero byte: none of these does, and none is a text that a fixture of the tests treats apart.
const char* const kTerminatorParameters[] = {"Zz", "12"};

// Makes two passes over the same loaded plug-in, with nothing but the data's place differing
// between them. There is no judge to say what went wrong: an access outside the bounds shows as a
// fault, and a page that was opened shows in the look that the last argument of LoadForCheck asks
// for.
CheckResult MemoryBounds(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  // After every call, the host's inaccessible pages must still be so: a plug-in that opened
  // one would pass through it unseen.
  if (!LoadForCheck(options, true, &plugin, &failure, true)) return failure;
  // The first pass leaves each handle's data where a plain host puts it, ending right before an
  // inaccessible page, which catches accesses past the end. Its failure is returned at once, so
  // the second pass starts only from a plug-in that came through this one.
  const CheckResult past = EveryCall(options, Always(kPlainHost), nullptr, std::string(), &plugin);
  if (past.verdict != Verdict::Passed) return past;
  // The same calls with every handle's data right after an inaccessible page, so that a read or
  // write before its start faults too.
  const Condition before = {
      "the host putting each handle's data right after an inaccessible "
      "page"};
  // The setting is made before every call by the ready function, on the host that the first pass
  // used. Passing the loaded plug-in keeps its state from the first pass and keeps the guard check
  // asked for at loading.
  return EveryCall(options,
                   Always(before, [](EmulatedHost& host) { host.SetDataAfterGuard(true); }),
                   nullptr, std::string(), &plugin);
}

// Whether the log holds a resize of the answer that worked, with memoryError saying so.
bool ResizedTheAnswer(const std::vector<HostEvent>& log) {
  // Looks for two neighbouring events, so the bound is written as i + 1 < size: with an empty log,
  // size - 1 would wrap round to a huge number. A log of one event has no pair and gives false.
  for (size_t i = 0; i + 1 < log.size(); ++i) {
    // The memoryError has to be the very next event, since its answer is about the routine before
    // it. A resize followed by a size query and then by memoryError does not count, even if both
    // answers are 0.
    if (log[i].routine == Routine::ResizeHandle && log[i].handle == kResultHandle &&
        log[i].answer == 0 && log[i + 1].routine == Routine::MemoryError &&
        log[i + 1].answer == 0) {
      return true;
    }
  }
  // No pair was found: the plug-in did not resize the answer, the resize failed, or memoryError
  // was not asked right after it. AnswerWritten then draws no conclusion from the answer's bytes.
  return false;
}

// A count with its unit for the messages: 1 gives "1 byte", 0 gives "0 bytes" and 64 gives "64
// bytes".
std::string Bytes(size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Finds bytes that a plug-in added to its answer but did not write. The host fills grown bytes
// with values it can name again (GrownByte); the judge notes which bytes of an answer still hold
// them, then repeats the call with other fills until each such byte has either differed once or
// matched often enough to be reported.
CheckResult AnswerWritten(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, true, &plugin, &failure)) return failure;
  EmulatedHost& host = *plugin.host;
  // Setting the lowest bit keeps the fill from being zero when the run's seed is 0. Seeds 6 and 7
  // therefore share the fill 7.
  const uint64_t fill = options.seed | 1;
  // Has to come before EveryCall: the judge compares the first answer with GrownByte, which must
  // describe the fill that was in force when that call was made.
  host.FillGrownBytes(fill);
  // The judge makes further calls of the plug-in itself, through the host and plug-in it holds by
  // reference. It thus changes the host's fill between two calls of EveryCall, and must put it
  // back before it returns from that part.
  const Judge judge = [&](const CallRecord& record, uint32_t index,
                          const Parameter& parameter) -> Broken {
    // An empty answer has no bytes to look at, and without a resize known to have worked the
    // host's bytes in it prove nothing. This return comes before the fill is touched, so there is
    // nothing to restore.
    if (record.answer.empty() || !ResizedTheAnswer(record.log)) return Broken();
    // The bytes that still hold the host's, and in how many calls each did.
    std::map<size_t, unsigned> left;
    // A match here is a suspicion, not yet a finding: a byte the plug-in did write equals the
    // host's by chance about once in 256, so a fully written answer of 1024 random bytes starts
    // with about four suspects. The first call counts as one match for each of them.
    for (size_t i = 0; i < record.answer.size(); ++i) {
      if (static_cast<uint8_t>(record.answer[i]) == host.GrownByte(i)) left[i] = 1;
    }
    // Counts the fills that gave evidence, the first call's being number 1, while call counts
    // every call made. They part when a repeat answers nothing comparable: call goes on and round
    // stays.
    unsigned round = 1;
    // Ends when no suspect is left, when 8 rounds gave evidence, or when 24 calls were made with
    // the first one counted, since call runs from 1 to 23. If every repeat gives evidence, seven
    // repeats are enough to take round from 1 to 8.
    for (unsigned call = 1; call < kMostFillCalls && round < kFillRounds && !left.empty(); ++call) {
      // Changes the bytes that the next resize adds, and with them what GrownByte answers below.
      // It must stand before the call; a round that gave no evidence is used again for the next
      // repeat.
      host.FillGrownBytes(fill, round);
      // The result handle starts empty. As call is at least 1 and differs each time, so does the
      // value mixed into the seed: every repeat gets a block noise seed of its own, while the
      // function and the parameter stay the same.
      const CallRecord again =
          MakeCall(options, plugin, index, parameter, kPlainHost, "",
                   CallSeed(options.seed, index, parameter) ^ (0x5151ull * call));
      bool evidence = false;
      // The loop has no step of its own, because erase already answers the next element; each of
      // the other branches moves the iterator itself. Adding a step to the loop head would skip
      // suspects.
      for (auto it = left.begin(); it != left.end();) {
        // The repeat says nothing of this offset when its answer is too short or its resize did
        // not work, so the count stays as it was. If the first answer had 10 bytes and this one
        // has 4, offsets 0 to 3 are compared and 4 to 9 are passed over.
        if (it->first >= again.answer.size() || !ResizedTheAnswer(again.log)) {
          ++it;
          continue;
        }
        // One comparable offset is enough for the round to count. A suspect passed over in such a
        // round misses a match it cannot make up later: compared in seven of the eight rounds, it
        // ends with 7 at most and is not reported.
        evidence = true;
        // A byte that differs from the host's was written in this call. One such call clears the
        // offset for good, since the question is whether the plug-in writes it at all.
        if (static_cast<uint8_t>(again.answer[it->first]) != host.GrownByte(it->first)) {
          it = left.erase(it);
        } else {
          // The same offset held the host's byte again although the fill is another one, which a
          // plug-in writing a constant there cannot keep up from round to round.
          ++it->second;
          ++it;
        }
      }
      // Moves to the next fill only after a repeat that could be compared, so that round stands
      // for evidence and not for attempts.
      if (evidence) ++round;
    }
    // Puts back the fill of the first call. EveryCall goes on to the next parameter with this
    // host, and the judge will compare that answer with GrownByte under this fill; with the last
    // round's left in place, unwritten bytes would no longer match and would be missed.
    host.FillGrownBytes(fill);
    std::vector<size_t> unwritten;
    for (const auto& [offset, matches] : left) {
      // Asks for a match in all 8 rounds. When the 24 calls ran out first, say at round 5, the
      // suspects have at most 5 matches and none is reported. The map is walked in rising order,
      // so the first offset stored is the lowest.
      if (matches >= kFillRounds) unwritten.push_back(offset);
    }
    if (unwritten.empty()) return Broken();
    const std::string size = Bytes(record.answer.size());
    // An answer of which nothing was written gets a message of its own, because it points to a
    // likely cause, the wide memoryError comparison, that a partly written answer does not. With
    // 12 of 12 bytes unwritten this branch is taken, with 3 of 12 the one below.
    if (unwritten.size() == record.answer.size()) {
      return Broken{"resized the answer (handle #2) to " + size +
                        ", memoryError answered 0, and the plug-in wrote none of it (memoryError's "
                        "code is its answer's low 16 bits only: the host's other 16 are not zero, "
                        "and here are 0x5a5a, so a plug-in that reads more takes every resize for "
                        "a failure)",
                    Rule::AnswerUnwritten, "none of it"};
    }
    // The message gives the count and the lowest offset, and the finding's detail keeps the offset
    // alone. For offsets 9, 10 and 11 of 12 bytes it says 3 of them, from byte 9 on.
    return Broken{"resized the answer (handle #2) to " + size + ", memoryError answered 0, and " +
                      std::to_string(unwritten.size()) + " of them, from byte " +
                      std::to_string(unwritten.front()) +
                      " on, were never written (they held what the host put there in " +
                      std::to_string(kFillRounds) +
                      " calls, each with other bytes): the answer holds whatever the host left "
                      "there",
                  Rule::AnswerUnwritten, "from byte " + std::to_string(unwritten.front())};
  };
  // The plug-in must be handed over here: the fill was set on its host, and the judge reads
  // GrownByte from that same host and repeats calls on it. A plug-in loaded by EveryCall itself
  // would have another host.
  return EveryCall(options, Always(kPlainHost), judge, std::string(), &plugin);
}

// Works as a count, not as a verdict on single calls: the judge collects figures for each function
// and answers that nothing is broken, and the decision falls after the last call. One answer that
// ends in a zero may be rightful, while every answer of a function doing so is suspicious.
CheckResult AnswerTerminator(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, true, &plugin, &failure)) return failure;
  // A zero at the end of an answer is evidence of a terminator only where the parameter the
  // answer was made from does not end in one: an echo answers its parameter as it is.
  struct Answers {
    // The number of answers that endInZero is measured against. Empty answers are left out of
    // both, as they have no last byte.
    size_t nonEmpty = 0;
    size_t endInZero = 0;
    std::string evidence;  // the first call whose answer ends in a zero and its parameter not
    // Kept together with evidence, so that the warning's words and its data speak of the same
    // call.
    Finding finding;       // that call's
  };
  // Keyed by function index and filled on a function's first nonempty answer; a function that
  // answers only empty texts has no entry. The order of the keys makes the lowest index the one
  // that is warned of.
  std::map<uint32_t, Answers> answers;
  // The test for empty comes first because back() of an empty string is undefined. An empty text
  // does not end in a zero, so an empty parameter can serve as evidence.
  const auto endsInZero = [](const std::string& bytes) {
    return !bytes.empty() && bytes.back() == '\0';
  };
  const Judge judge = [&](const CallRecord& record, uint32_t index,
                          const Parameter& parameter) -> Broken {
    if (!record.answer.empty()) {
      Answers& function = answers[index];
      ++function.nonEmpty;
      if (endsInZero(record.answer)) {
        ++function.endInZero;
        // Only the first such call is kept, for the message to name. The parameter "250" answered
        // by "250" and a zero is evidence; a parameter that itself ends in a zero and comes back
        // unchanged is counted in endInZero but proves nothing.
        if (!endsInZero(parameter.bytes) && function.evidence.empty()) {
          function.evidence = record.where;
          function.finding = FindingOf(record, {"", Rule::AnswerTerminator, ""});
        }
      }
    }
    return Broken();
  };
  const CheckResult calls = EveryCall(options, Always(kPlainHost), judge, std::string(), &plugin);
  // A call that broke a rule ends the check with that result. The figures collected so far are
  // dropped, as they would cover only part of the calls.
  if (calls.verdict != Verdict::Passed) return calls;
  // A run whose every parameter ends in a zero byte (a repeat narrowed to one, say) can give no
  // evidence: each function is called with parameters of the check's own too, which do not.
  bool noEvidence = true;
  // Goes through the same list that EveryCall used, since the same options give the same list. A
  // single parameter without a zero at its end makes noEvidence false, and the extra calls below
  // are then not made.
  for (const Parameter& parameter : ValidationParameters(options)) {
    noEvidence = noEvidence && endsInZero(parameter.bytes);
  }
  if (noEvidence) {
    for (const char* own : kTerminatorParameters) {
      const Parameter parameter = CheckParameter(own);
      for (uint32_t index : plugin.selected) {
        // Called directly, since EveryCall takes its parameters from the run's list and these are
        // not in it.
        const CallRecord record = MakeCall(options, plugin, index, parameter, kPlainHost,
                                           std::string(), CallSeed(options.seed, index, parameter));
        // Called for what it adds to answers; its return value can be dropped because this judge
        // reports no break.
        judge(record, index, parameter);
      }
    }
  }
  // Warns when all nonempty answers end in a zero and at least one came from a parameter that does
  // not. A function with 9 of 10 answers ending in a zero is passed over, and so is one with 10 of
  // 10 whose parameters all ended in one too.
  for (const auto& [index, function] : answers) {
    if (function.nonEmpty == 0 || function.endInZero != function.nonEmpty ||
        function.evidence.empty()) {
      continue;
    }
    // Returns at the first function that qualifies, so one run warns of one function even when
    // several would.
    return CheckResult::
        Warn("every answer of function " + std::to_string(index) + " \"" +
             Printable(plugin.names[index]) + "\" ends in a zero byte (" +
             std::to_string(function.nonEmpty) + (function.nonEmpty == 1 ? " answer" : " answers") +
             "), also where its parameter does not end in one: a C terminator counted in the "
             "answer's size? Texts travel without one, and the host takes the zero for a character "
             "of the text; the first such " +
             function.evidence)
            .Found(function.finding);
  }
  return CheckResult::Pass();
}

// Gives the result handle a known earlier answer, makes every resize fail, and compares the answer
// afterwards with what it was. Two passes share one plug-in and one judge: the first with the code
// for no memory, the second with a code chosen for each call.
CheckResult FailedResize(const ValidateOptions& options) {
  std::string earlier(kEarlierAnswerBytes, '\0');
  // Gives a pattern in which neighbouring bytes differ and which lies outside ASCII: 0xA0 at
  // offset 0, 0xBF at 31, then 0xA0 again at 32. Text written over it, or a zero, changes it
  // visibly.
  for (size_t i = 0; i < earlier.size(); ++i) earlier[i] = static_cast<char>(0xA0 + i % 32);
  // Puts the code into the condition's words, so that a message names the failure the plug-in was
  // given.
  auto conditionFor = [](int16_t code) {
    const std::string codeText = std::to_string(code);
    return Condition{"every resize failing with " + codeText +
                     " (the result handle holding an earlier answer of " +
                     std::to_string(kEarlierAnswerBytes) + " bytes)"};
  };
  const Judge judge = [&](const CallRecord& record, uint32_t, const Parameter&) -> Broken {
    // Compares the size as well as the bytes. As every resize fails under this condition, an
    // answer that differs in either was changed by the plug-in in spite of the failure.
    if (record.answer == earlier) return Broken();
    std::string code = "?";
    // Takes the first code that the plug-in was told, for the message alone. The cast shows it as
    // a signed 16-bit number, 0xFF94 as -108; a plug-in that did not ask memoryError leaves the
    // question mark.
    for (const HostEvent& event : record.log) {
      if (event.routine == Routine::MemoryError) {
        code = std::to_string(static_cast<int16_t>(event.answer));
        break;
      }
    }
    return Broken{
        "wrote into the answer (handle #2) after its resize failed and memoryError "
        "answered " +
            code + ": on any code but 0 the answer must be left as it is",
        Rule::WroteAfterFailedResize, ""};
  };
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, true, &plugin, &failure)) return failure;
  // Every call with the code a real host gives when it runs out of memory; then the calls again
  // with codes that a plug-in reading fewer than 16 bits (a low byte of zero) or only negative
  // codes takes for success, and one from the seed, each code in turn.
  const CheckResult memFull =
      EveryCall(options,
                Always(conditionFor(kMemFullError),
                       [](EmulatedHost& host) { host.FailEveryResize(kMemFullError); }),
                judge, earlier, &plugin);
  // The second pass is made only when the first one passed, so a plug-in that ignores failures
  // altogether is reported with the plain code -108.
  if (memFull.verdict != Verdict::Passed) return memFull;
  // 256, -256 and -32768 are 0x0100, 0xFF00 and 0x8000, whose low byte is zero; 1, 256 and 32767
  // are positive. The last code comes from the run's seed, so it is the same in a repeat with that
  // seed.
  const int16_t codes[] = {1, 256, -256, -32768, 32767, -1, RandomFailureCode(options.seed)};
  const size_t count = sizeof codes / sizeof codes[0];
  return EveryCall(
      options,
      [&](EmulatedHost& host, uint64_t callSeed) {
        // Each call gets one of the seven codes by its seed: 15 % 7 is 1, which picks 256. The
        // seed depends on the run's seed, the function and the parameter's bytes, so a repeat of
        // one call alone fails with the same code whatever its place in the run.
        const int16_t code = codes[callSeed % count];
        host.FailEveryResize(code);
        return conditionFor(code);
      },
      judge, earlier, &plugin);
}

// Needs no judge: after a move the old place is inaccessible, so a plug-in that uses a pointer
// from before the resize faults, and the fault fails the check. The setting is made before each
// call.
CheckResult ResizeMoves(const ValidateOptions& options) {
  return EveryCall(options,
                   Always({"the host moving a handle's data on every resize"},
                          [](EmulatedHost& host) { host.SetMoveOnResize(true); }),
                   nullptr);
}

// The same way of finding a kept pointer as in ResizeMoves, with the size query as the moment of
// the move. It catches code that reads the data pointer first and asks the size afterwards.
CheckResult SizeQueryMoves(const ValidateOptions& options) {
  return EveryCall(options,
                   Always({"the host moving a handle's data whenever its size is asked"},
                          [](EmulatedHost& host) { host.SetMoveOnSizeQuery(true); }),
                   nullptr);
}

// Catches a pointer read between the resize and memoryError, which the move on the resize itself
// does not: such a pointer is already the new one after the resize, and goes stale only when
// memoryError is asked.
CheckResult MemoryErrorMoves(const ValidateOptions& options) {
  return EveryCall(options,
                   Always({"the host moving the data of the handle last resized whenever "
                           "memoryError is asked"},
                          [](EmulatedHost& host) { host.SetMoveOnMemoryError(true); }),
                   nullptr);
}

CheckResult NewBlock(const ValidateOptions& options) {
  Condition renewed = {
      "the host passing every call a new block and making the one before "
      "inaccessible"};
  // A pointer kept from one call faults in a later one, since a single call has no earlier block
  // to go back to. The repeat line therefore makes the call twice.
  renewed.repeatCalls = 2;
  return EveryCall(options, Always(renewed, [](EmulatedHost& host) { host.RenewBlock(); }),
                   nullptr);
}

// The judges of what one call may not change, each a check of its own, and all together in the
// thorough level's checks.
Broken BlockChanged(const CallRecord& record, uint32_t, const Parameter&) {
  // With no range given, ChangedByte exempts no byte of the block. The copies come from the call
  // record, taken before and after the call, so the host may have released the handles by now.
  const std::string changed = ChangedByte(record.blockBefore, record.blockAfter);
  if (!changed.empty()) {
    // The detail keeps the place without the values: "byte 30 of the call block (0x23 to 0x22)"
    // becomes "byte 30". The cut looks for the wording that ChangedByte uses, so the two must be
    // changed together; if the wording is not found, the whole text stays.
    return {"changed " + changed + ": an external call reads the block and writes nothing in it",
            Rule::BlockChanged, changed.substr(0, changed.find(" of the call block"))};
  }
  if (!record.changedBeforeBlock.empty()) {
    return {"changed " + record.changedBeforeBlock +
                ", which is the host's memory: a write before the block's start (a negative "
                "offset, or a pointer to a field that was moved back)",
            Rule::BeforeBlockChanged, ""};
  }
  return Broken();
}

Broken ParameterChanged(const CallRecord& record, uint32_t, const Parameter& parameter) {
  // Resizes are looked for first, because they explain a changed size better than the byte
  // comparison below could. The resize's own answer is not looked at: asking for it breaks the
  // rule, even if it failed or kept the size.
  for (const HostEvent& event : record.log) {
    if (event.routine == Routine::ResizeHandle && event.handle == kParameterHandle) {
      return {"resized the parameter (handle #1) to " + Bytes(event.argument) +
                  ": the parameter is the host's, to be read only, and the answer goes into "
                  "handle #2, the block's result",
              Rule::ParameterResized, ""};
    }
  }
  const std::string& after = record.parameterAfter;
  // Compares as far as both texts reach, which keeps the index within each of them. An empty
  // parameter has no byte to compare.
  for (size_t i = 0; i < after.size() && i < parameter.bytes.size(); ++i) {
    if (after[i] == parameter.bytes[i]) continue;
    char text[160];
    // The casts to uint8_t matter: a char may be signed, and a byte 0xFF passed as it is would
    // print as 0xffffffff. The offset is narrowed to match %u.
    std::snprintf(text, sizeof text,
                  "wrote into the parameter (handle #1): its byte %u changed from 0x%02x to "
                  "0x%02x",
                  static_cast<unsigned>(i), static_cast<uint8_t>(parameter.bytes[i]),
                  static_cast<uint8_t>(after[i]));
    // Reports the first changed byte and stops there, which is enough to show that the plug-in
    // wrote into the parameter.
    return {std::string(text) +
                ": the parameter is the host's, to be read only; work on a copy, and answer in "
                "handle #2, the block's result",
            Rule::ParameterChanged, ""};
  }
  return Broken();
}

// The record already holds the words that say which handle's pointer was changed, so the judge
// adds the rule and the advice.
Broken PointerChanged(const CallRecord& record, uint32_t, const Parameter&) {
  if (record.changedPointer.empty()) return Broken();
  return {record.changedPointer +
              ": a handle's pointer to its data is the host's; read it anew after every host "
              "routine, and keep a cursor of your own instead of moving it",
          Rule::HandlePointerChanged, ""};
}

// Reads the registers as the call left them. The message names what changed in words, while the
// finding's detail has its own shorter form from FloatStateDetail.
Broken FloatStateChanged(const CallRecord& record, uint32_t, const Parameter&) {
  const std::string changed = DescribeChangedFloatState(record.registers);
  if (changed.empty()) return Broken();
  return {changed +
              ": a call leaves the floating-point control state as it found it (restore what "
              "_controlfp, _control87, fesetround or ldmxcsr changed before returning) and the "
              "x87 register stack empty",
          Rule::FloatState, FloatStateDetail(record.registers)};
}

// Every rule of one call at once, but the calling convention, which every check holds a call
// to (EveryCall, ConventionBrokenIn).
Broken AnyRuleBroken(const CallRecord& record, uint32_t index, const Parameter& parameter) {
  // The list works because the four judges have the same signature, which is why some of them take
  // arguments they do not name. Their order decides what is reported when a call breaks several
  // rules: the floating-point state comes before the block, the parameter and the pointers.
  for (const auto judge : {FloatStateChanged, BlockChanged, ParameterChanged, PointerChanged}) {
    const Broken broken = judge(record, index, parameter);
    if (!broken.empty()) return broken;
  }
  return Broken();
}

// One rule to a check: a call that breaks several of them fails each check under its own name,
// where AnyRuleBroken would report the first alone.
CheckResult BlockUnchanged(const ValidateOptions& options) {
  return EveryCall(options, Always(kPlainHost), BlockChanged);
}

CheckResult ParameterUnchanged(const ValidateOptions& options) {
  return EveryCall(options, Always(kPlainHost), ParameterChanged);
}

CheckResult HandlePointers(const ValidateOptions& options) {
  return EveryCall(options, Always(kPlainHost), PointerChanged);
}

// The convention on a plain host; every other check holds its calls to it under its own
// condition (EveryCall). CallInit's is looked at even when the plug-in then refuses the host.
CheckResult CallingConvention(const ValidateOptions& options) {
  // The result of loading is kept, not acted on at once, since a refusal comes after CallInit has
  // returned and its registers are worth judging. Returning on the failure first would hide a
  // broken convention behind a skipped check.
  LoadedPlugin plugin;
  CheckResult failure;
  const bool loaded = LoadForCheck(options, true, &plugin, &failure);
  const CheckResult initBroken = InitConventionBroken(options, plugin);
  if (initBroken.verdict != Verdict::Passed) return initBroken;
  if (!loaded) return failure;
  // No judge is passed because EveryCall itself holds each call to the convention; this check adds
  // the plain host and CallInit.
  return EveryCall(options, Always(kPlainHost), nullptr, std::string(), &plugin);
}

// Judges three moments in the order in which they happen, loading, CallInit and the calls, so that
// the first one to change the state is the one named. The loading result is put aside until the
// first two were looked at.
CheckResult FloatStateCheck(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  const bool loaded = LoadForCheck(options, true, &plugin, &failure);
  const std::string repeat = "; repeat with: " + RepeatCheckCommand(options, options.checkName);
  // A load that failed may have left no host, so the pointer is tested before it is used. When
  // there is one, a change made while loading is reported even if LoadForCheck failed afterwards.
  if (plugin.host != nullptr && !plugin.host->LoadChangedFloatState().empty()) {
    return CheckResult::Fail(
               "loading the plug-in " + plugin.host->LoadChangedFloatState() +
               " of the host's thread: its DllMain or the start-up of its runtime changed it (a "
               "library built with -ffast-math sets flush-to-zero when it loads), and every "
               "computation of the host's after that goes differently" +
               repeat)
        .Found(Rule::FloatState, Phase::Load);
  }
  // The registers mean something only after CallInit was made; before that they hold no reply of
  // the plug-in's.
  if (plugin.initialised) {
    const std::string changed = DescribeChangedFloatState(plugin.initRegisters);
    if (!changed.empty()) {
      Finding finding;
      finding.rule = Rule::FloatState;
      finding.phase = Phase::Init;
      finding.detail = FloatStateDetail(plugin.initRegisters);
      // The repeat line runs the whole check again, as there is no function or parameter to narrow
      // it to. The host version is named because CallInit is given it and may act on it.
      return CheckResult::Fail(changed + ", in CallInit, announcing host interface version " +
                               std::to_string(options.hostVersion) + repeat)
          .Found(finding);
    }
  }
  // A failed load or a refusal ends the check here, after load and CallInit were judged and before
  // any function is called.
  if (!loaded) return failure;
  return EveryCall(options, Always(kPlainHost), FloatStateChanged, std::string(), &plugin);
}

// The thorough level's: every condition of the host's at once, a resize failing in every other
// call (which calls, and with which code, from the call's seed).
CheckResult CombinedConditions(const ValidateOptions& options) {
  std::string earlier(kEarlierAnswerBytes, '\0');
  // Lower-case letters from a to z, over and over: offset 25 is z, 26 is a again, and the last
  // one, 63, is l since 63 % 26 is 11.
  for (size_t i = 0; i < earlier.size(); ++i) earlier[i] = static_cast<char>(0x61 + i % 26);
  // The host keeps its settings between calls, so each one that varies is set anew for every call,
  // also to its off value. Everything variable comes from callSeed, so one call repeated alone
  // meets the same conditions.
  const Prepare prepare = [](EmulatedHost& host, uint64_t callSeed) {
    host.SetMoveOnResize(true);
    host.SetMoveOnSizeQuery(true);
    host.SetMoveOnMemoryError(true);
    // Bit 1 of the seed chooses the side of the guard page and bit 0 whether resizes fail, so the
    // two vary independently. A seed ending in binary 10 puts the data after the page with working
    // resizes; one ending in 11 adds the failures.
    host.SetDataAfterGuard(callSeed & 2);
    host.RenewBlock();
    const bool fails = callSeed & 1;
    const int16_t code = RandomFailureCode(callSeed);
    // Passing 0 in the other calls takes back the failure code that an earlier call may have set.
    // Without it, one failing call would make the resizes of those after it fail too.
    host.FailEveryResize(fails ? code : 0);
    Condition all = {
        std::string("the host moving a handle's data on every resize, size query and "
                    "memoryError, putting it right ") +
        (callSeed & 2 ? "after" : "before") +
        " an inaccessible page, passing a new block and making the call's memory inaccessible "
        "as soon as it returns" +
        (fails ? ", every resize failing with " + std::to_string(code) : std::string()) +
        " (the result handle holding an earlier answer of " + std::to_string(kEarlierAnswerBytes) +
        " bytes)"};
    all.endMemoryOnReturn = true;
    // Two calls in the repeat, because the new block for each call can show a kept block pointer
    // no earlier than in the following call.
    all.repeatCalls = 2;
    return all;
  };
  const Judge judge = [&](const CallRecord& record, uint32_t index,
                          const Parameter& parameter) -> Broken {
    // The rules that hold under every condition come first; the answer is looked at only when none
    // of them is broken.
    const Broken broken = AnyRuleBroken(record, index, parameter);
    if (!broken.empty()) return broken;
    bool failed = false;
    for (const HostEvent& event : record.log) {
      // Goes by what the plug-in was told, not by the seed: one nonzero code from memoryError is
      // enough. In a call whose resizes work, the answer may differ from the earlier one, which is
      // why the comparison below depends on this.
      failed = failed || (event.routine == Routine::MemoryError && event.answer != 0);
    }
    if (failed && record.answer != earlier) {
      return Broken{
          "wrote into the answer (handle #2) after its resize failed: on any code but "
          "0 the answer must be left as it is",
          Rule::WroteAfterFailedResize, ""};
    }
    return Broken();
  };
  // No plug-in is handed over, so EveryCall loads one itself, and the judge gets along with the
  // record alone.
  return EveryCall(options, prepare, judge, earlier);
}

// The thorough level's: every function with every parameter in one loaded plug-in, in an
// order shuffled from the seed, so that what one call leaves behind meets every other.
CheckResult RandomOrder(const ValidateOptions& options) {
  // One plug-in serves all the calls, which is the point of the check: loading it anew between
  // them would wipe out what a call left behind.
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, true, &plugin, &failure)) return failure;
  const std::vector<Parameter> parameters = ValidationParameters(options);
  std::vector<std::pair<uint32_t, size_t>> calls;
  for (uint32_t index : plugin.selected) {
    // Lists every pair of function and parameter once; 3 functions and 200 parameters make 600
    // calls. The pair holds the parameter's place in the list, which spares copying long
    // parameters.
    for (size_t n = 0; n < parameters.size(); ++n) calls.emplace_back(index, n);
  }
  // The C++ standard fixes the numbers this generator gives for a seed, so the same seed gives the
  // same order again. The constant keeps its start apart from the run's seed itself.
  std::mt19937_64 random(options.seed ^ 0x0DDE4ull);
  // A Fisher-Yates shuffle: the last open place is swapped with one from 0 up to itself, then the
  // range shrinks by one. Four calls take three swaps, for i of 4, 3 and 2; a list of none or one
  // is left as it is. It is written out because std::shuffle may order differently from one
  // library to another.
  for (size_t i = calls.size(); i > 1; --i) std::swap(calls[i - 1], calls[random() % i]);
  Condition order = {
      "the host making the call's handles and block inaccessible as soon as it returns, every "
      "call of the check in an order from the seed"};
  order.endMemoryOnReturn = true;
  for (const auto& [index, n] : calls) {
    const Parameter& parameter = parameters[n];
    // The noise seed depends on the function and the parameter, not on the place in the order. A
    // call that fails here but passes alone therefore differs by the calls before it, not by its
    // block.
    const CallRecord record = MakeCall(options, plugin, index, parameter, order, std::string(),
                                       CallSeed(options.seed, index, parameter));
    // These calls are made without EveryCall, so the convention has to be checked here. It comes
    // first, and the other rules are looked at only when it was kept.
    Broken broken = ConventionBrokenIn(record, plugin);
    if (broken.empty()) broken = AnyRuleBroken(record, index, parameter);
    // Stops at the first break. The calls after it would run in a plug-in whose state is already
    // in doubt.
    if (!broken.empty()) return FailedCall(broken, record);
  }
  return CheckResult::Pass();
}

// Tells two things apart: a thread that touches a call's memory after the return faults and fails
// the check, while one that merely still runs ends in a warning.
CheckResult CallThreads(const ValidateOptions& options) {
  LoadedPlugin plugin;
  CheckResult failure;
  if (!LoadForCheck(options, true, &plugin, &failure)) return failure;
  Condition ended = {
      "the host making the call's handles and block inaccessible as soon as it "
      "returns"};
  // Without this, a thread reading the block after the return would find it still there and go
  // unnoticed.
  ended.endMemoryOnReturn = true;
  const CheckResult calls = EveryCall(options, Always(ended), nullptr, std::string(), &plugin);
  if (calls.verdict != Verdict::Passed) return calls;
  // Has to follow the last call, as the grace period counts from there. Threads that touch the
  // memory during the wait still fault, and the destructor does not wait a second time.
  const std::vector<PluginThread> running = plugin.WaitForThreads();
  if (running.empty()) return CheckResult::Pass();
  // The list is not empty at this point, so front() has an element. The seconds in the text are
  // computed from kThreadGraceMs, 2000 / 1000 giving 2.
  return CheckResult::Warn(
             std::to_string(running.size()) +
             (running.size() == 1 ? " thread that a call started still ran "
                                  : " threads that the calls started still ran ") +
             std::to_string(kThreadGraceMs / 1000) +
             " s after the last call: a host may unload the plug-in as soon as a call has "
             "returned; end "
             "such a thread (or wait for it) before the call returns. The first was started " +
             running.front().origin)
      .Found(Rule::ThreadsRunOn, Phase::Thread);
}

}  // namespace

// Each entry follows the order of Check's fields: name, description, details, calls, function,
// fatal exit code. The 0 means that a failure here does not end the run, and entries that stop
// there run from the quick level on; the thorough ones spell out a null inParent to reach the
// level. The texts repeat numbers held in constants, such as 8 calls, 24 tries, 2 s, "Zz" and
// "12", and must be changed along with them.
std::vector<Check> CallChecks() {
  return {
      {"memory-bounds",
       "each function reads and writes only within its handles' sizes and the block",
       "Every function reads and writes only within its handles' sizes and the block. Each "
       "parameter is passed twice: once with each handle's data ending right before an "
       "inaccessible page, once with it starting right after one (cvhost call --underrun-guard), "
       "so that an access past the end or before the start faults. After every call those pages "
       "must still be inaccessible, and so the page after the block and the one that released "
       "handles lead to: a plug-in that opens one (VirtualProtect, VirtualAlloc) fails here. Ask "
       "handleSize before reading a parameter, read no more than it answers, read and write "
       "nothing before a handle's first byte, and write no more into the answer than its size (no "
       "terminator: texts travel without one).",
       "every selected function with every parameter of the run, twice: with the data before an "
       "inaccessible page, then after one",
       MemoryBounds, 0},
      {"answer-written",
       "an answer resized with success is written, every byte (memoryError is 16 bits)",
       "After a resize of the answer that worked, the plug-in writes every byte of it. The host "
       "fills what a resize adds with bytes of its own, and a byte counts as never written only "
       "when it held the host's byte in 8 calls, each with other bytes: a plug-in that writes a "
       "byte, even a random one, matches all 8 with a chance of 1 in 2^64. memoryError's code is "
       "the low 16 bits of its answer only; a plug-in that compares the whole 32-bit register with "
       "zero takes every resize for a failure and never answers. Declare it as returning a 16-bit "
       "number (short), or mask the answer with 0xFFFF.",
       "every selected function with every parameter of the run, the bytes a resize adds from the "
       "seed; a call whose answer "
       "bytes held the host's again, with other bytes, up to 24 times",
       AnswerWritten, 0},
      {"answer-terminator", "no function ends every answer in a zero byte (warns)",
       "Warns when every answer of a function ends in a zero byte, some of them where the "
       "parameter the answer was made from does not end in one: a C string's terminator counted "
       "in the answer's size. A zero at the end of an answer whose parameter ends in one too is "
       "no evidence, since an echo answers its parameter as it is; when every parameter of the "
       "run ends in a zero byte (a repeat narrowed to one of them, say), each function is called "
       "with \"Zz\" and \"12\" too. Texts travel without a terminator, and the host takes the "
       "zero for a character of the text. Resize the answer to the text's length, without the "
       "terminator.",
       "every selected function with every parameter of the run, on a plain host; when every one "
       "of them ends in a zero byte, with \"Zz\" and \"12\" too",
       AnswerTerminator, 0},
      {"failed-resize", "nothing is written into the answer after its resize failed",
       "After a resize whose memoryError code is not 0, nothing is written into the answer, which "
       "keeps what it held. Every call is made with every resize failing with -108, the host's "
       "code for no memory, and then once more with one of the codes 1, 256, -256, -32768, 32767, "
       "-1 and one from the seed, chosen by the call's seed: codes whose low byte is 0, and "
       "positive ones, are failures too. "
       "Call memoryError right after every resizeHandle, look at its 16 bits, and stop on any code "
       "but 0.",
       "every selected function with every parameter of the run, twice: every resize failing with "
       "-108, then with one of "
       "1, 256, -256, -32768, 32767, -1 and the seed's code, chosen by the call's seed",
       FailedResize, 0},
      {"resize-moves", "no pointer is kept across a resize that moved the data",
       "No pointer into a handle's data is kept across a resize: the host may move the data, and "
       "here it does on every resize, one to the size the data already has too (cvhost call "
       "--move). Read the data pointer anew (*handle) after every host routine.",
       "every selected function with every parameter of the run, the data moved on every resize",
       ResizeMoves, 0},
      {"size-query-moves", "no pointer is kept across a size query that moved the data",
       "The same for handleSize, which may move the data too (cvhost call --move-on-size): ask the "
       "size first, then read the pointer, and read it anew after every size query.",
       "every selected function with every parameter of the run, the data moved on every size "
       "query",
       SizeQueryMoves, 0},
      {"memory-error-moves", "no pointer read before memoryError is used after it",
       "The same for memoryError, which may move the data of the handle just resized (cvhost "
       "call --move-on-memory-error): read the data pointer only after memoryError has answered "
       "0. A pointer read between the resize and memoryError leads to the old place once "
       "memoryError has moved the data; here it does on every call.",
       "every selected function with every parameter of the run, the data of the handle last "
       "resized moved on every memoryError",
       MemoryErrorMoves, 0},
      {"new-block", "no pointer to the block of an earlier call is kept",
       "No pointer to the block of an earlier call is used: the host may pass every call a new "
       "block, and here it does, making the one before inaccessible. Keep the block pointer of the "
       "call under way only.",
       "every selected function with every parameter of the run, each in a new block", NewBlock, 0},
      {"block-unchanged",
       "an external call leaves every byte of the block, and the memory before it, as it was",
       "An external call (call kind 3) writes nothing in the block, nor in the host's memory in "
       "front of it: the answer goes into the result handle's data, through resizeHandle.",
       "every selected function with every parameter of the run, noise from the call's seed in the "
       "block",
       BlockUnchanged, 0},
      {"parameter-unchanged", "a call leaves the parameter's size and every byte as they were",
       "A call leaves the parameter's size and every byte of it as the host gave them: the "
       "parameter is the host's. Work on a copy of it, and hand the answer back in the result "
       "handle (the block's bytes 24 to 27), never in the parameter's.",
       "every selected function with every parameter of the run, on a plain host",
       ParameterUnchanged, 0},
      {"handle-pointers", "a call leaves every handle's pointer to its data as the host set it",
       "A call leaves every handle's pointer to its data (*handle) as the host set it: read it "
       "anew after every host routine, never write it, and keep a cursor of your own instead of "
       "moving the handle's.",
       "every selected function with every parameter of the run, on a plain host", HandlePointers,
       0},
      {"calling-convention",
       "each call removes its argument and keeps EBX, ESI, EDI, EBP and the direction flag",
       "Every call returns as the Windows standard calling convention (__stdcall) asks: with its "
       "one argument removed from the stack, and with EBX, ESI, EDI and EBP as they were and the "
       "direction flag clear. A function declared without __stdcall (or WINAPI) leaves its "
       "argument; assembly that uses those registers must save and restore them, and clear the "
       "direction flag (cld) after using it. Every other check holds each of its calls to the "
       "same, under its own host condition, and so do the calls a plug-in ignores "
       "(unknown-index, unknown-call-kinds): a convention broken on one path only (where a resize "
       "fails, say) fails the checks whose condition takes that path. A call that leaves its "
       "argument is said to use the C convention only when no call before it removed it.",
       "CallInit, then every selected function with every parameter of the run", CallingConvention,
       0},
      {"float-state",
       "loading and every call leave the x87 control word, MXCSR's control bits and an empty "
       "x87 stack",
       "Loading the plug-in and every call leave the host thread's floating-point state as they "
       "found it: the x87 control word (precision, rounding, exception masks), the control bits of "
       "MXCSR (rounding, exception masks, flush-to-zero, denormals-are-zero) and an empty x87 "
       "register stack. Each call starts with 0x027f and 0x1f80, a Windows program's own. Restore "
       "what _controlfp, _control87, fesetround or ldmxcsr changed before returning, pop what you "
       "push on the x87 stack, and do not build the plug-in with -ffast-math, whose start-up sets "
       "flush-to-zero for the whole thread.",
       "the load, CallInit, then every selected function with every parameter of the run",
       FloatStateCheck, 0},
      {"call-threads",
       "no thread a call starts touches the call's memory after it returns, nor runs on (warns)",
       "No thread that a call starts touches the call's handles or block after the call has "
       "returned: here they become inaccessible as soon as it returns. A thread that touches "
       "them fails the check, named as a thread that the plug-in started in the call that "
       "started it; so does one that reaches them through a handle in any other check, since "
       "a handle the host has released leads to an inaccessible page. A thread that merely "
       "still runs 2 s after the check's last call warns: a host may unload the plug-in as "
       "soon as a call has returned. Wait for the threads a call starts before it returns.",
       "every selected function with every parameter of the run, the call's memory inaccessible "
       "once it returns; then 2 s "
       "for the threads to end",
       CallThreads, 0},
      {"combined-conditions",
       "every host condition at once: moves, guards, new blocks, failing resizes (thorough)",
       "The thorough level's: every call under every host condition at once, each rule of a call "
       "checked after it. The host moves a handle's data on every resize, size query and "
       "memoryError, puts it "
       "before or after an inaccessible page, passes every call a new block, makes the call's "
       "memory inaccessible as soon as it returns, and fails every resize of every other call "
       "with a code from the call's seed. What passes each condition alone may still rely on two "
       "of them never meeting.",
       "every selected function with every parameter of the run, the conditions and the failing "
       "code from the call's seed",
       CombinedConditions, 0, nullptr, Level::Thorough},
      {"random-order",
       "every call in one loaded plug-in, in an order shuffled from the seed (thorough)",
       "The thorough level's: every function with every parameter in one loaded plug-in, in an "
       "order shuffled from the seed, each rule of a call checked after it, so that whatever one "
       "call leaves behind (a static buffer, a cache, a count) meets every other call. Its repeat "
       "line is narrowed to the failing call where that call alone fails the same way; otherwise "
       "it takes in the calls before it, mostly the whole check, since only the same calls before "
       "a failing one make it fail.",
       "every selected function with every parameter of the run, once each, in an order from the "
       "seed",
       RandomOrder, 0, nullptr, Level::Thorough},
  };
}

}  // namespace cvhost
