// The search for a smaller parameter that fails the way a failing one did. It knows nothing of
// plug-ins, checks or processes: whoever drives it tries each parameter it asks for and answers
// whether that parameter still fails the same way. The same answers give the same tries and
// the same smallest parameter, whatever the time each try took: the search is a function of
// the answers alone.
//
// Smaller means shorter, or as long and simpler: byte by byte from the first, a byte is simpler
// than another when it comes first in 0x00, '0', '1', ..., '9', then every other byte by its
// value. The search cuts the parameter to its shortest failing prefix and then to its shortest
// failing suffix (each found by halving: about log2 of the length in tries, 16 each for 64 KiB),
// tries every byte as 0x00 and then as '0' at once, then removes chunks (halves, quarters, ...
// single bytes: about twice the length in tries where nothing can go), pass after pass while a
// pass takes something, then lowers each byte in turn to 0x00, to '0' and, for a digit, to the
// digits below it; a byte lowered, it removes chunks again. It never tries the empty parameter,
// which every run of validate calls first, nor a parameter twice.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

namespace cvhost {

// Whether a is smaller than b in the order above.
bool Smaller(const std::string& a, const std::string& b);

class ParameterShrinker {
 public:
  // failing: the parameter that failed; mostTries: how many parameters it may try.
  ParameterShrinker(std::string failing, uint32_t mostTries);

  // The next parameter to try, into *candidate; false once the search is done, or when the next
  // one would be a try beyond the bound (spent() then says so). A parameter that Next gave is
  // tried only once Take is told of it: a driver that stops before then has not tried it.
  bool Next(std::string* candidate);
  // What became of the parameter Next gave last: whether it fails the same way.
  void Take(bool failsTheSameWay);

  // The smallest parameter known to fail the same way: the one it began with until a try finds
  // a smaller one.
  const std::string& smallest() const { return current_; }
  uint32_t tries() const { return tries_; }
  // The bound on tries ended the search while it had parameters left to try.
  bool spent() const { return spent_; }

 private:
  enum class Phase { Prefix, Suffix, Uniform, Remove, Lower, Done };
  // The next parameter of the phase under way, into *candidate: false when the phase has moved
  // on (or skipped one that is no smaller) without one.
  bool Propose(std::string* candidate);
  // Begins a pass of Remove or Lower over the whole parameter.
  void StartPass(Phase phase);
  void Settle(const std::string& candidate, bool fails);
  static uint64_t Key(const std::string& bytes);

  std::string current_;
  uint32_t mostTries_;
  uint32_t tries_ = 0;
  bool spent_ = false;
  Phase phase_ = Phase::Prefix;
  // Prefix and Suffix: the longest length known to pass and the shortest known to fail.
  size_t passes_ = 0, fails_ = 0;
  // Uniform: the byte of the next try; Remove: the chunk and where it starts; Lower: the byte
  // and its next value.
  size_t chunk_ = 0, at_ = 0, value_ = 0;
  bool passTook_ = false;  // a try of this pass's failed the same way
  bool pending_ = false;   // Next gave a parameter that Take has not been told of
  std::string candidate_;
  // The parameters tried that did not fail the same way, by their length and a 64-bit hash of
  // their bytes: two of them alike there would skip a try, never take a parameter untried.
  std::unordered_set<uint64_t> passed_;
};

// What a whole search came to.
struct ShrinkOutcome {
  std::string smallest;
  uint32_t tries = 0;
  enum class End {
    Done,   // the search had nothing more to try
    Tries,  // the bound on tries ended it
    Time,   // the bound on time ended it, with a try still to make
  } end = End::Done;
};

// The whole search at once: each parameter tried by failsTheSameWay, at most mostTries of them,
// and none begun once seconds have passed by now (a clock in seconds, from any start) since the
// search began. The bound on tries decides the result; the one on time only ends a search that
// would take longer (its result then depends on the machine's speed, and says so in End::Time).
ShrinkOutcome Shrink(const std::string& failing, uint32_t mostTries, double seconds,
                     const std::function<bool(const std::string&)>& failsTheSameWay,
                     const std::function<double()>& now);

}  // namespace cvhost
