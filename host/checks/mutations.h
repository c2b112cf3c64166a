// The parameters that cvhost fuzz calls a plug-in with: each made from one of a pool of inputs
// (the generated parameters of the run's level and seed, the files of a corpus folder) by a few
// changes of the kinds a fuzzer makes: bits flipped, bytes set, shifted or inserted, words of a
// dictionary of numbers and texts put in, bytes erased or copied, two inputs spliced, the length
// set to one at or beside a size that matters (a power of two, a page, 64 KiB) with the room
// filled. It knows nothing of plug-ins, checks or processes, and reads nothing but the pool it
// is given: any bytes are an input.
//
// Input n of a seed is a function of the seed, n and the pool alone, so that the same run makes
// the same parameters on any machine, whatever --jobs, and one input can be made again alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cvhost {

// The longest input: the longest parameter that validate generates.
constexpr size_t kMostMutatedBytes = 65536;

// The kinds of change, in the order that Mutator::Change's names give them.
enum class Mutation {
  FlipBit,          // one bit of one byte
  SetByte,          // one byte to a random value
  InterestingByte,  // one byte to 0x00, 0xFF, a digit, a sign, a blank, a quote, ...
  ShiftByte,        // one byte up or down by 1 to 35
  InsertBytes,      // 1 to 8 random bytes
  InsertRepeated,   // one byte 3 to 128 times
  InsertWord,       // a word of the dictionary
  InsertRandom,     // a block of 16 to 4096 random bytes
  Erase,            // a run of bytes
  CopyPart,         // a run of the input's own bytes, over another place or into it
  Splice,           // the input's start and another input's end
  Resize,           // to a length that matters, filled as it grows
};
constexpr size_t kMutationKinds = 12;

const char* MutationName(Mutation mutation);

// The lengths that Resize sets: 0 to 4 and each power of two from 8 to 65536, with the lengths
// one below and one above each.
const std::vector<size_t>& InterestingLengths();

class Mutator {
 public:
  // pool: the inputs to start from, each cut to kMostMutatedBytes; none is taken as one empty
  // input.
  explicit Mutator(std::vector<std::string> pool);

  // Input number n of the seed: pool input base changed by 1 to 4 changes, each recorded in
  // *changes when given, never longer than kMostMutatedBytes.
  std::string Input(uint64_t seed, uint64_t n, std::vector<Mutation>* changes = nullptr,
                    size_t* base = nullptr) const;

  // One change of the kind to bytes, with random numbers from state (a splitmix64 state), from
  // the pool for a splice; what it gives is cut to kMostMutatedBytes.
  void Change(Mutation mutation, std::string* bytes, uint64_t* state) const;

  size_t poolSize() const { return pool_.size(); }

 private:
  std::vector<std::string> pool_;
};

}  // namespace cvhost
