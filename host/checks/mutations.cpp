#include "checks/mutations.h"

#include <utility>

namespace cvhost {

namespace {

// The bytes that break a reader most often: the ends of a signed and an unsigned byte, the
// digits' ends, signs, a decimal point and an exponent, blanks and line ends, quotes, a format's
// percent sign, a path's backslash.
constexpr unsigned char kInterestingBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, '0',  '9', '-', '+',
                                               '.',  'e',  ' ',  '\t', '\r', '\n', '"', '%', '\\'};

// Words that a plug-in that reads a number or a text meets at its edges: the ends of 16, 32 and
// 64 bits as text and as little-endian bytes, numbers in the forms text gives them, format
// directives, a byte order mark, a character of two and of three bytes in UTF-8, one of code
// page 932, a UTF-16 one.
const char* const kDictionary[] = {
    "-1",
    "0",
    "65535",
    "65536",
    "2147483647",
    "2147483648",
    "-2147483649",
    "4294967295",
    "4294967296",
    "18446744073709551616",
    "1e308",
    "-0.0",
    "NaN",
    "0x7fffffff",
    "%s%n%x",
    "\r\n",
    "\xef\xbb\xbf",
    "\xc3\xa9",
    "\xe2\x82\xac",
    "\x82\xa0",
    "\xff\xfe",
    "\xff\xff\xff\xff",
    "\x00\x00\x00\x80",
    "\xff\xff\xff\x7f",
};

// splitmix64: a state that each number moves on.
uint64_t NextRandom(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A number below bound (bound > 0).
size_t Below(uint64_t* state, size_t bound) {
  return static_cast<size_t>(NextRandom(state) % bound);
}

char RandomByte(uint64_t* state) { return static_cast<char>(NextRandom(state)); }

// Cuts bytes to the longest input.
void Bound(std::string* bytes) {
  if (bytes->size() > kMostMutatedBytes) bytes->resize(kMostMutatedBytes);
}

// Inserts what at a random place, as much of it as the longest input leaves room for.
void InsertAtRandom(std::string* bytes, const std::string& what, uint64_t* state) {
  const size_t at = Below(state, bytes->size() + 1);
  const size_t room = kMostMutatedBytes - bytes->size();
  bytes->insert(at, what, 0, what.size() < room ? what.size() : room);
}

}  // namespace

const char* MutationName(Mutation mutation) {
  switch (mutation) {
    case Mutation::FlipBit:
      return "flip-bit";
    case Mutation::SetByte:
      return "set-byte";
    case Mutation::InterestingByte:
      return "interesting-byte";
    case Mutation::ShiftByte:
      return "shift-byte";
    case Mutation::InsertBytes:
      return "insert-bytes";
    case Mutation::InsertRepeated:
      return "insert-repeated";
    case Mutation::InsertWord:
      return "insert-word";
    case Mutation::InsertRandom:
      return "insert-random";
    case Mutation::Erase:
      return "erase";
    case Mutation::CopyPart:
      return "copy-part";
    case Mutation::Splice:
      return "splice";
    case Mutation::Resize:
      return "resize";
  }
  return "?";
}

const std::vector<size_t>& InterestingLengths() {
  static const std::vector<size_t> lengths = [] {
    std::vector<size_t> list = {0, 1, 2, 3, 4};
    for (size_t power = 8; power <= kMostMutatedBytes; power *= 2) {
      for (size_t length : {power - 1, power, power + 1}) {
        if (length > list.back() && length <= kMostMutatedBytes) list.push_back(length);
      }
    }
    return list;
  }();
  return lengths;
}

Mutator::Mutator(std::vector<std::string> pool) : pool_(std::move(pool)) {
  if (pool_.empty()) pool_.emplace_back();
  for (std::string& input : pool_) Bound(&input);
}

void Mutator::Change(Mutation mutation, std::string* bytes, uint64_t* state) const {
  std::string& b = *bytes;
  // A change of a byte in place needs one: on an empty input, it inserts one instead.
  const bool inPlace = mutation == Mutation::FlipBit || mutation == Mutation::SetByte ||
                       mutation == Mutation::InterestingByte || mutation == Mutation::ShiftByte;
  if (inPlace && b.empty()) mutation = Mutation::InsertBytes;
  switch (mutation) {
    case Mutation::FlipBit:
      b[Below(state, b.size())] ^= static_cast<char>(1u << Below(state, 8));
      break;
    case Mutation::SetByte:
      b[Below(state, b.size())] = RandomByte(state);
      break;
    case Mutation::InterestingByte:
      b[Below(state, b.size())] =
          static_cast<char>(kInterestingBytes[Below(state, sizeof kInterestingBytes)]);
      break;
    case Mutation::ShiftByte: {
      const size_t at = Below(state, b.size());
      const int by = 1 + static_cast<int>(Below(state, 35));
      b[at] = static_cast<char>(static_cast<unsigned char>(b[at]) + (Below(state, 2) ? by : -by));
      break;
    }
    case Mutation::InsertBytes: {
      std::string inserted(1 + Below(state, 8), '\0');
      for (char& c : inserted) c = RandomByte(state);
      InsertAtRandom(bytes, inserted, state);
      break;
    }
    case Mutation::InsertRepeated: {
      const char byte =
          Below(state, 2)
              ? RandomByte(state)
              : static_cast<char>(kInterestingBytes[Below(state, sizeof kInterestingBytes)]);
      InsertAtRandom(bytes, std::string(3 + Below(state, 126), byte), state);
      break;
    }
    case Mutation::InsertWord: {
      const char* word = kDictionary[Below(state, sizeof kDictionary / sizeof kDictionary[0])];
      // The one word that begins with 0x00 is no C string: its four bytes are all of it.
      std::string text = word;
      if (text.empty()) text.assign(word, 4);
      InsertAtRandom(bytes, text, state);
      break;
    }
    case Mutation::InsertRandom: {
      std::string inserted(16 + Below(state, 4081), '\0');
      for (char& c : inserted) c = RandomByte(state);
      InsertAtRandom(bytes, inserted, state);
      break;
    }
    case Mutation::Erase: {
      if (b.empty()) break;
      const size_t at = Below(state, b.size());
      const size_t most = b.size() - at;
      b.erase(at, 1 + Below(state, most < 2 ? 1 : (most + 1) / 2));
      break;
    }
    case Mutation::CopyPart: {
      if (b.empty()) break;
      const size_t from = Below(state, b.size());
      const std::string part = b.substr(from, 1 + Below(state, b.size() - from));
      if (Below(state, 2)) {
        InsertAtRandom(bytes, part, state);
      } else {
        const size_t to = Below(state, b.size());
        b.replace(to, part.size() < b.size() - to ? part.size() : b.size() - to, part);
        Bound(bytes);
      }
      break;
    }
    case Mutation::Splice: {
      const std::string& other = pool_[Below(state, pool_.size())];
      const size_t keep = Below(state, b.size() + 1);
      const size_t from = Below(state, other.size() + 1);
      b.resize(keep);
      b.append(other, from, std::string::npos);
      Bound(bytes);
      break;
    }
    case Mutation::Resize: {
      const std::vector<size_t>& lengths = InterestingLengths();
      const size_t length = lengths[Below(state, lengths.size())];
      if (length <= b.size()) {
        b.resize(length);
        break;
      }
      // Grown with the input's own bytes again and again, with one byte, or with random ones.
      const size_t fill = Below(state, 3);
      const size_t had = b.size();
      if (fill == 0 && had > 0) {
        while (b.size() < length) b.append(b, 0, length - b.size() < had ? length - b.size() : had);
      } else if (fill == 1) {
        b.resize(length,
                 static_cast<char>(kInterestingBytes[Below(state, sizeof kInterestingBytes)]));
      } else {
        b.reserve(length);
        while (b.size() < length) b += RandomByte(state);
      }
      break;
    }
  }
  Bound(bytes);
}

std::string Mutator::Input(uint64_t seed, uint64_t n, std::vector<Mutation>* changes,
                           size_t* base) const {
  // Each input's state from the seed and its number alone.
  uint64_t state = seed ^ (0xD1B54A32D192ED03ull * (n + 1));
  NextRandom(&state);
  const size_t from = Below(&state, pool_.size());
  if (base != nullptr) *base = from;
  std::string bytes = pool_[from];
  const size_t count = 1 + Below(&state, 4);
  for (size_t i = 0; i < count; ++i) {
    const auto mutation = static_cast<Mutation>(Below(&state, kMutationKinds));
    if (changes != nullptr) changes->push_back(mutation);
    Change(mutation, &bytes, &state);
  }
  return bytes;
}

}  // namespace cvhost
