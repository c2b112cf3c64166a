/*
 * Shrinks a failing byte string step by step, asking a caller-supplied test about each candidate.
 * The search is a state machine: Propose builds a candidate from the current phase and its
 * counters, and Settle moves those counters by the answer. Next loops over Propose, answering from
 * memory what already passed, and Take hands a real answer to Settle, so the two must alternate.
 * What they share is current_, replaced only by a candidate that failed the same way. Shrink
 * drives the whole loop and adds a time limit.
 */
#include "checks/shrink.h"

#include <utility>

namespace cvhost {

namespace {

// The values a byte is lowered to, simplest first.
constexpr char kZero = '\0';
constexpr char kDigitZero = '0';

// A byte's place in the order of simplicity: 0x00, the digits, then every other byte.
unsigned Rank(char byte) {
  const auto value = static_cast<unsigned char>(byte);
  if (value == 0) return 0;
  if (value >= '0' && value <= '9') return 1 + (value - '0');
  // The digits hold ranks 1 to 10, so the offset keeps the other bytes behind them: '9' is 10,
  // 0x01 is 12.
  return 11 + value;
}

// The values simpler than byte that the search lowers it to, in the order it tries them: 0x00,
// '0', and for a digit the digits below it.
std::string LowerValues(char byte) {
  std::string values;
  for (char value : {kZero, kDigitZero, '1', '2', '3', '4', '5', '6', '7', '8'}) {
    const bool digit = value >= '1';
    const bool fromDigit = byte >= '0' && byte <= '9';
    // '3' gives 0x00, '0', '1', '2'; 'a' gives 0x00 and '0'; 0x00 gives nothing.
    if (Rank(value) < Rank(byte) && (!digit || fromDigit)) values += value;
  }
  return values;
}

}  // namespace

bool Smaller(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    if (Rank(a[i]) != Rank(b[i])) return Rank(a[i]) < Rank(b[i]);
  }
  return false;
}

ParameterShrinker::ParameterShrinker(std::string failing, uint32_t mostTries)
    : current_(std::move(failing)), mostTries_(mostTries), fails_(current_.size()) {
  if (current_.size() <= 1) phase_ = Phase::Uniform;
}

uint64_t ParameterShrinker::Key(const std::string& bytes) {
  // FNV-1a, with the length mixed in.
  uint64_t hash = 0xCBF29CE484222325ull ^ (bytes.size() * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001B3ull;
  return hash;
}

void ParameterShrinker::StartPass(Phase phase) {
  phase_ = phase;
  // Taken from current_, so a new current_ must be set before the pass starts. One byte gives
  // chunk 0, which ends Remove at once.
  chunk_ = current_.size() / 2;
  at_ = 0;
  value_ = 0;
  passTook_ = false;
}

bool ParameterShrinker::Propose(std::string* candidate) {
  const size_t size = current_.size();
  switch (phase_) {
    case Phase::Prefix:
    case Phase::Suffix: {
      // A gap of 1 leaves no length between to try. The 0 that passes_ starts from stands for the
      // empty parameter, assumed to pass without a try.
      if (fails_ - passes_ <= 1) {
        if (phase_ == Phase::Prefix) {
          phase_ = Phase::Suffix;
          passes_ = 0;
          fails_ = size;
        } else {
          phase_ = Phase::Uniform;
          value_ = 0;
        }
        return false;
      }
      // With 10 bytes it tries 5; if that fails, 2; if 2 passes, 3; if 3 fails, the gap is 1 and 3
      // bytes stay.
      const size_t length = passes_ + (fails_ - passes_) / 2;
      *candidate =
          phase_ == Phase::Prefix ? current_.substr(0, length) : current_.substr(size - length);
      return true;
    }
    case Phase::Uniform: {
      if (value_ >= 2) {
        StartPass(Phase::Remove);
        return false;
      }
      *candidate = std::string(size, value_++ == 0 ? kZero : kDigitZero);
      // value_ has already moved on, so a candidate that is not smaller is skipped rather than
      // proposed forever.
      return Smaller(*candidate, current_);
    }
    case Phase::Remove: {
      if (chunk_ == 0) {
        // Another pass over what is left while one takes something; then the bytes.
        StartPass(passTook_ ? Phase::Remove : Phase::Lower);
        return false;
      }
      if (at_ >= size) {
        chunk_ /= 2;
        at_ = 0;
        return false;
      }
      const size_t length = chunk_ < size - at_ ? chunk_ : size - at_;
      // Removing this chunk would leave the empty parameter. Moving at_ to the end makes the next
      // call halve the chunk.
      if (length == size) {
        at_ = size;
        return false;
      }
      *candidate = current_.substr(0, at_) + current_.substr(at_ + length);
      return true;
    }
    case Phase::Lower: {
      if (at_ >= size) {
        // A lowered byte may let a chunk go that could not before.
        if (passTook_) {
          StartPass(Phase::Remove);
        } else {
          phase_ = Phase::Done;
        }
        return false;
      }
      // value_ indexes this list, which stays the same between tries because current_[at_] changes
      // only when a try fails, and Settle then goes to the next byte.
      const std::string values = LowerValues(current_[at_]);
      if (value_ >= values.size()) {
        ++at_;
        value_ = 0;
        return false;
      }
      *candidate = current_;
      (*candidate)[at_] = values[value_++];
      return true;
    }
    case Phase::Done:
      break;
  }
  return false;
}

void ParameterShrinker::Settle(const std::string& candidate, bool fails) {
  switch (phase_) {
    case Phase::Prefix:
    case Phase::Suffix:
      if (fails) {
        fails_ = candidate.size();
        current_ = candidate;
      } else {
        passes_ = candidate.size();
      }
      return;
    case Phase::Uniform:
      if (fails) {
        current_ = candidate;
        StartPass(Phase::Remove);
      }
      return;
    case Phase::Remove:
      if (fails) {
        current_ = candidate;
        passTook_ = true;
      } else {
        // Only a chunk that must stay is stepped over. After a removal at_ stands still, since the
        // bytes behind the chunk have moved up to it.
        at_ += chunk_;
      }
      return;
    case Phase::Lower:
      if (fails) {
        current_ = candidate;
        passTook_ = true;
        // The values come simplest first, so the first one that fails is the best for this byte.
        ++at_;
        value_ = 0;
      }
      return;
    case Phase::Done:
      return;
  }
}

bool ParameterShrinker::Next(std::string* candidate) {
  if (pending_) return false;
  while (phase_ != Phase::Done) {
    std::string proposed;
    // False here means only that the phase state moved on; the search ends at Phase::Done.
    if (!Propose(&proposed)) continue;
    // Tried before, and it passed (one that failed the same way would be the smallest now,
    // and the search proposes only parameters smaller than that).
    if (passed_.count(Key(proposed)) != 0) {
      Settle(proposed, false);
      continue;
    }
    // Checked only with an untried candidate in hand, so spent_ is not set when the search runs
    // out of candidates exactly at the bound.
    if (tries_ >= mostTries_) {
      spent_ = true;
      return false;
    }
    candidate_ = proposed;
    pending_ = true;
    *candidate = std::move(proposed);
    return true;
  }
  return false;
}

void ParameterShrinker::Take(bool failsTheSameWay) {
  if (!pending_) return;
  pending_ = false;
  ++tries_;
  if (!failsTheSameWay) passed_.insert(Key(candidate_));
  Settle(candidate_, failsTheSameWay);
}

ShrinkOutcome Shrink(const std::string& failing, uint32_t mostTries, double seconds,
                     const std::function<bool(const std::string&)>& failsTheSameWay,
                     const std::function<double()>& now) {
  ParameterShrinker search(failing, mostTries);
  ShrinkOutcome outcome;
  const double start = now();
  std::string candidate;
  while (search.Next(&candidate)) {
    // The clock is read before the test runs, so the candidate in hand is dropped and not counted
    // in tries.
    if (now() - start >= seconds) {
      outcome.end = ShrinkOutcome::End::Time;
      break;
    }
    search.Take(failsTheSameWay(candidate));
  }
  if (search.spent()) outcome.end = ShrinkOutcome::End::Tries;
  outcome.smallest = search.smallest();
  outcome.tries = search.tries();
  return outcome;
}

}  // namespace cvhost
