// The mutation engine of cvhost fuzz, alone: each kind of change does what it says and nothing
// more, every input keeps to the longest length whatever the pool, the same seed and number give
// the same input, and the inputs of one seed reach what the fuzz command's one-fault fixtures
// need (a pair of bytes that no input of the pool holds, a length that no input of the pool has)
// within the runs its tests make.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "checks/mutations.h"

namespace {

using cvhost::kMostMutatedBytes;
using cvhost::Mutation;
using cvhost::Mutator;

std::vector<Mutation> AllKinds() {
  std::vector<Mutation> kinds;
  for (size_t k = 0; k < cvhost::kMutationKinds; ++k) kinds.push_back(static_cast<Mutation>(k));
  return kinds;
}

// How many bits differ between two inputs of one length.
size_t BitsChanged(const std::string& a, const std::string& b) {
  size_t bits = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    bits += static_cast<size_t>(
        __builtin_popcount(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return bits;
}

size_t BytesChanged(const std::string& a, const std::string& b) {
  size_t bytes = 0;
  for (size_t i = 0; i < a.size(); ++i) bytes += a[i] != b[i];
  return bytes;
}

// Whether after is before with one run of bytes taken out.
bool OneRunErased(const std::string& before, const std::string& after) {
  if (after.size() >= before.size()) return false;
  size_t front = 0;
  while (front < after.size() && before[front] == after[front]) ++front;
  const size_t gone = before.size() - after.size();
  return before.compare(front + gone, std::string::npos, after, front, std::string::npos) == 0;
}

// Whether after is before with one run of count bytes put in.
bool OneRunInserted(const std::string& before, const std::string& after, size_t* count) {
  if (after.size() <= before.size()) return false;
  *count = after.size() - before.size();
  size_t front = 0;
  while (front < before.size() && before[front] == after[front]) ++front;
  return after.compare(front + *count, std::string::npos, before, front, std::string::npos) == 0;
}

TEST(Mutations, EachKindChangesWhatItSaysAndNothingElse) {
  const std::string input = "the quick brown fox 0123456789";
  const Mutator mutator({input, "ZYXWVUTSRQ"});
  const std::vector<size_t>& lengths = cvhost::InterestingLengths();
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    for (Mutation kind : AllKinds()) {
      std::string bytes = input;
      uint64_t state = seed;
      mutator.Change(kind, &bytes, &state);
      const std::string what = std::string(cvhost::MutationName(kind)) + " with state " +
                               std::to_string(seed) + " gave \"" + bytes + "\"";
      size_t inserted = 0;
      switch (kind) {
        case Mutation::FlipBit:
          ASSERT_EQ(bytes.size(), input.size()) << what;
          EXPECT_EQ(BitsChanged(input, bytes), 1u) << what;
          break;
        case Mutation::SetByte:
        case Mutation::InterestingByte:
          ASSERT_EQ(bytes.size(), input.size()) << what;
          EXPECT_LE(BytesChanged(input, bytes), 1u) << what;
          break;
        case Mutation::ShiftByte:
          ASSERT_EQ(bytes.size(), input.size()) << what;
          EXPECT_EQ(BytesChanged(input, bytes), 1u) << what;
          break;
        case Mutation::InsertBytes:
          ASSERT_TRUE(OneRunInserted(input, bytes, &inserted)) << what;
          EXPECT_LE(inserted, 8u) << what;
          break;
        case Mutation::InsertRepeated: {
          ASSERT_TRUE(OneRunInserted(input, bytes, &inserted)) << what;
          EXPECT_GE(inserted, 3u) << what;
          EXPECT_LE(inserted, 128u) << what;
          break;
        }
        case Mutation::InsertWord:
          ASSERT_TRUE(OneRunInserted(input, bytes, &inserted)) << what;
          EXPECT_LE(inserted, 20u) << what;
          break;
        case Mutation::InsertRandom:
          ASSERT_TRUE(OneRunInserted(input, bytes, &inserted)) << what;
          EXPECT_GE(inserted, 16u) << what;
          EXPECT_LE(inserted, 4096u) << what;
          break;
        case Mutation::Erase:
          EXPECT_TRUE(OneRunErased(input, bytes)) << what;
          break;
        case Mutation::CopyPart: {
          // Every byte it holds came from the input.
          EXPECT_GE(bytes.size(), input.size()) << what;
          for (char c : bytes) EXPECT_NE(input.find(c), std::string::npos) << what;
          break;
        }
        case Mutation::Splice: {
          // A start of the input, then an end of one of the pool's.
          bool found = false;
          for (const std::string& other : {input, std::string("ZYXWVUTSRQ")}) {
            for (size_t keep = 0; keep <= input.size() && !found; ++keep) {
              const size_t rest = bytes.size() - std::min(bytes.size(), keep);
              found = bytes.size() >= keep && bytes.compare(0, keep, input, 0, keep) == 0 &&
                      rest <= other.size() &&
                      bytes.compare(keep, rest, other, other.size() - rest, rest) == 0;
            }
          }
          EXPECT_TRUE(found) << what;
          break;
        }
        case Mutation::Resize:
          EXPECT_NE(std::find(lengths.begin(), lengths.end(), bytes.size()), lengths.end()) << what;
          EXPECT_EQ(bytes.compare(0, std::min(bytes.size(), input.size()), input, 0,
                                  std::min(bytes.size(), input.size())),
                    0)
              << what << ": not the input's start";
          break;
      }
    }
  }
}

TEST(Mutations, NoInputIsLongerThanTheLongestWhateverThePool) {
  const std::string longest(kMostMutatedBytes, 'q');
  const struct {
    const char* name;
    std::vector<std::string> pool;
  } pools[] = {
      {"no input", {}},
      {"the empty input", {""}},
      {"one byte", {"x"}},
      {"the longest", {longest}},
      {"longer than the longest", {longest + longest}},
      {"the empty and the longest", {"", longest}},
  };
  for (const auto& pool : pools) {
    const Mutator mutator(pool.pool);
    for (uint64_t n = 0; n < 400; ++n) {
      const std::string input = mutator.Input(7, n);
      ASSERT_LE(input.size(), kMostMutatedBytes) << pool.name << ", input " << n;
    }
    // Every kind, also where the input is at the bound already.
    for (Mutation kind : AllKinds()) {
      for (uint64_t seed = 0; seed < 20; ++seed) {
        std::string bytes = pool.pool.empty() ? std::string() : pool.pool.back();
        uint64_t state = seed;
        mutator.Change(kind, &bytes, &state);
        ASSERT_LE(bytes.size(), kMostMutatedBytes)
            << pool.name << ", " << cvhost::MutationName(kind) << " with state " << seed;
      }
    }
  }
}

TEST(Mutations, TheSameSeedAndNumberGiveTheSameInput) {
  const Mutator mutator({"", "250", "Hello, world", std::string(300, '\x80')});
  std::set<std::string> distinct;
  for (uint64_t n = 0; n < 200; ++n) {
    std::vector<Mutation> first, again;
    const std::string input = mutator.Input(42, n, &first);
    EXPECT_EQ(mutator.Input(42, n, &again), input) << "input " << n;
    EXPECT_EQ(first, again) << "input " << n;
    EXPECT_GE(first.size(), 1u);
    EXPECT_LE(first.size(), 4u);
    distinct.insert(input);
  }
  // Another seed makes other inputs, and inputs of one seed are mostly not alike.
  size_t same = 0;
  for (uint64_t n = 0; n < 200; ++n) same += mutator.Input(43, n) == mutator.Input(42, n);
  EXPECT_LT(same, 20u);
  EXPECT_GT(distinct.size(), 150u);
}

// What the fuzz command's fixtures need of the search, from a pool none of whose inputs has it:
// the first input of seed 1 that does, which must come well before the runs its tests make.
TEST(Mutations, TheInputsReachWhatNoInputOfThePoolHas) {
  const Mutator mutator({"", "0", "1", "abc", std::string(256, 'a')});
  const struct {
    const char* what;
    bool (*has)(const std::string&);
    uint64_t within;
  } targets[] = {
      {"the bytes 0xC3 0x28",
       [](const std::string& b) { return b.find("\xC3\x28") != std::string::npos; }, 400},
      {"a length from 1000 to 1100 bytes",
       [](const std::string& b) { return b.size() >= 1000 && b.size() <= 1100; }, 100},
      {"the word 4294967296",
       [](const std::string& b) { return b.find("4294967296") != std::string::npos; }, 200},
  };
  for (const auto& target : targets) {
    uint64_t first = 0;
    while (first < target.within && !target.has(mutator.Input(1, first))) ++first;
    EXPECT_LT(first, target.within)
        << "no input of the first " << target.within << " holds " << target.what;
  }
  // Every kind of change comes among the first inputs.
  std::set<Mutation> seen;
  for (uint64_t n = 0; n < 100; ++n) {
    std::vector<Mutation> changes;
    mutator.Input(1, n, &changes);
    seen.insert(changes.begin(), changes.end());
  }
  EXPECT_EQ(seen.size(), cvhost::kMutationKinds);
}

TEST(Mutations, InterestingLengthsAreTheSizesAroundEachPowerOfTwo) {
  const std::vector<size_t>& lengths = cvhost::InterestingLengths();
  EXPECT_TRUE(std::is_sorted(lengths.begin(), lengths.end()));
  for (size_t length :
       {0u, 1u, 4u, 7u, 8u, 9u, 255u, 256u, 257u, 4095u, 4096u, 4097u, 65535u, 65536u}) {
    EXPECT_NE(std::find(lengths.begin(), lengths.end(), length), lengths.end()) << length;
  }
  EXPECT_EQ(lengths.back(), kMostMutatedBytes);
}

}  // namespace
