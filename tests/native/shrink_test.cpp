// The search for a smaller failing parameter, with a predicate in place of the plug-in: the
// smallest it finds for failures of several shapes, that every parameter it settles on fails,
// that it keeps to its bounds, and that the same answers give the same search.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "checks/shrink.h"

namespace {

using cvhost::ParameterShrinker;
using cvhost::ShrinkOutcome;

std::string Random(size_t length, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// bytes with needle at offset at, and nowhere else: each other place that held it with its
// first byte's top bit flipped.
std::string Plant(std::string bytes, const std::string& needle, size_t at) {
  for (size_t found; (found = bytes.find(needle)) != std::string::npos;) bytes[found] ^= '\x80';
  bytes.replace(at, needle.size(), needle);
  return bytes;
}

std::string Planted(size_t length, uint64_t seed, const std::string& needle, size_t at) {
  return Plant(Random(length, seed), needle, at);
}

bool Holds(const std::string& bytes, const std::string& needle) {
  return bytes.find(needle) != std::string::npos;
}

// Every try, in the order made.
struct Search {
  ShrinkOutcome outcome;
  std::vector<std::string> tried;
};

Search ShrinkAll(const std::string& failing, uint32_t tries,
                 const std::function<bool(const std::string&)>& fails) {
  Search search;
  double clock = 0;
  search.outcome = cvhost::Shrink(
      failing, tries, 1e9,
      [&](const std::string& candidate) {
        search.tried.push_back(candidate);
        return fails(candidate);
      },
      [&] { return clock += 0.001; });
  return search;
}

std::string Hex(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    text += "0123456789abcdef"[c >> 4];
    text += "0123456789abcdef"[c & 15];
  }
  return text;
}

const std::string kPair = "\xC3\x28";

struct Shape {
  const char* what;
  std::string failing;
  std::function<bool(const std::string&)> fails;
  std::string smallest;  // what the search must come to
  uint32_t mostTries;    // at most so many tries to get there
};

TEST(ShrinkTest, FindsTheSmallestParameterOfEachShape) {
  const std::string number = "0987";
  const Shape shapes[] = {
      {"two bytes anywhere in 64 KiB", Planted(65536, 1, kPair, 40000),
       [](const std::string& p) { return Holds(p, kPair); }, kPair, 40},
      {"two bytes at the very start of 64 KiB", Planted(65536, 2, kPair, 0),
       [](const std::string& p) { return Holds(p, kPair); }, kPair, 25},
      {"two bytes at the very end of 64 KiB", Planted(65536, 3, kPair, 65534),
       [](const std::string& p) { return Holds(p, kPair); }, kPair, 40},
      {"two bytes in a parameter of at least 4", Planted(65536, 4, kPair, 31337),
       [](const std::string& p) { return p.size() >= 4 && Holds(p, kPair); },
       std::string(2, '\0') + kPair, 50},
      {"two bytes in a parameter of at least 4, at its start", Planted(4096, 5, kPair, 0),
       [](const std::string& p) { return p.size() >= 4 && Holds(p, kPair); },
       kPair + std::string(2, '\0'), 35},
      {"two sequences far apart, in order", Plant(Planted(8192, 6, "AB", 100), "CD", 7000),
       [](const std::string& p) {
         const size_t a = p.find("AB");
         return a != std::string::npos && p.find("CD", a + 2) != std::string::npos;
       },
       "ABCD", 90},
      {"a first and a last byte, 3 bytes at least", "A" + Random(300, 7) + "Z",
       [](const std::string& p) { return p.size() >= 3 && p.front() == 'A' && p.back() == 'Z'; },
       std::string("A\0Z", 3), 60},
      // Where nothing can go, each pass of removals tries about twice the length.
      {"any 100 bytes", Random(5000, 8), [](const std::string& p) { return p.size() >= 100; },
       std::string(100, '\0'), 30},
      {"any 100 bytes but zeros", Random(5000, 9),
       [](const std::string& p) { return p.size() >= 100 && p.find('\0') == std::string::npos; },
       std::string(100, '0'), 150},
      {"a number from 5 on, in digits", number,
       [](const std::string& p) {
         if (p.empty() || p.size() > 9) return false;
         unsigned value = 0;
         for (char c : p) {
           if (c < '0' || c > '9') return false;
           value = value * 10 + static_cast<unsigned>(c - '0');
         }
         return value >= 5;
       },
       "5", 10},
      // Lowered to 0x00 and digits only: a byte that neither stands in for stays as it is.
      {"any byte but zero and the digits", "\x80\x81",
       [](const std::string& p) {
         return !p.empty() && (p[0] < '0' || p[0] > '9') && p[0] != '\0';
       },
       "\x80", 3},
      {"nothing else than itself", "exact", [](const std::string& p) { return p == "exact"; },
       "exact", 25},
      {"one byte, already the simplest", std::string(1, '\0'),
       [](const std::string& p) { return p.size() == 1; }, std::string(1, '\0'), 0},
  };
  for (const Shape& shape : shapes) {
    const Search search = ShrinkAll(shape.failing, 10000, shape.fails);
    EXPECT_EQ(Hex(search.outcome.smallest), Hex(shape.smallest)) << shape.what;
    EXPECT_EQ(search.outcome.end, ShrinkOutcome::End::Done) << shape.what;
    EXPECT_EQ(search.outcome.tries, search.tried.size()) << shape.what;
    EXPECT_LE(search.outcome.tries, shape.mostTries) << shape.what;
  }
}

TEST(ShrinkTest, SettlesOnlyOnWhatFailedAndNeverTriesAParameterTwice) {
  // Predicates of no shape at all: a hash of the bytes decides, for several densities.
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const std::string failing = Random(1 + seed * 37 % 700, seed);
    const uint64_t density = 2 + seed % 5;
    const auto fails = [&](const std::string& p) {
      uint64_t hash = seed;
      for (unsigned char c : p) hash = (hash ^ c) * 0x100000001B3ull;
      return hash % density == 0;
    };
    const Search search = ShrinkAll(failing, 400, fails);
    const std::string& smallest = search.outcome.smallest;
    EXPECT_TRUE(smallest == failing || fails(smallest)) << "seed " << seed;
    EXPECT_FALSE(smallest.empty()) << "seed " << seed << ": the empty parameter is never tried";
    EXPECT_FALSE(cvhost::Smaller(failing, smallest)) << "seed " << seed;
    std::set<std::string> seen;
    for (const std::string& tried : search.tried) {
      EXPECT_TRUE(seen.insert(tried).second) << "seed " << seed << ": tried twice: " << Hex(tried);
      EXPECT_FALSE(tried.empty()) << "seed " << seed;
      EXPECT_LE(tried.size(), failing.size()) << "seed " << seed;
    }
    EXPECT_LE(search.outcome.tries, 400u) << "seed " << seed;
  }
}

TEST(ShrinkTest, OrdersParametersShorterFirstThenByTheirBytes) {
  struct Order {
    std::string a, b;
    bool smaller;
  };
  const Order orders[] = {
      {"9", "00", true},     {std::string(1, '\0'), "0", true},
      {"0", "1", true},      {"9", "A", true},
      {"A", "B", true},      {"\xff", "A", false},
      {"\x01", "9", false},  {"10", "09", false},
      {"abc", "abc", false}, {"", std::string(1, '\0'), true},
  };
  for (const Order& o : orders) {
    EXPECT_EQ(cvhost::Smaller(o.a, o.b), o.smaller) << Hex(o.a) << " before " << Hex(o.b);
  }
}

TEST(ShrinkTest, MakesNoTryBeyondItsBound) {
  const std::string failing = Planted(65536, 11, kPair, 12345);
  const auto fails = [](const std::string& p) { return Holds(p, kPair); };
  for (uint32_t bound : {0u, 1u, 5u, 20u}) {
    const Search search = ShrinkAll(failing, bound, fails);
    EXPECT_EQ(search.tried.size(), bound) << "bound " << bound;
    EXPECT_EQ(search.outcome.tries, bound) << "bound " << bound;
    EXPECT_EQ(search.outcome.end, ShrinkOutcome::End::Tries) << "bound " << bound;
    EXPECT_TRUE(fails(search.outcome.smallest)) << "bound " << bound;
  }
  // A bound that the search does not reach is no end of its.
  const Search enough = ShrinkAll(failing, 45, fails);
  EXPECT_EQ(enough.outcome.end, ShrinkOutcome::End::Done);
  EXPECT_EQ(enough.outcome.smallest, kPair);
}

TEST(ShrinkTest, BeginsNoTryOnceItsTimeHasPassed) {
  const std::string failing = Planted(65536, 12, kPair, 777);
  int made = 0;
  double clock = 100;
  // Each try takes 0.25 s of the fake clock: a bound of 1 s leaves room for four.
  const ShrinkOutcome outcome = cvhost::Shrink(
      failing, 1000, 1.0,
      [&](const std::string& p) {
        ++made;
        clock += 0.25;
        return Holds(p, kPair);
      },
      [&] { return clock; });
  EXPECT_EQ(made, 4);
  EXPECT_EQ(outcome.tries, 4u);
  EXPECT_EQ(outcome.end, ShrinkOutcome::End::Time);
  EXPECT_TRUE(Holds(outcome.smallest, kPair));
  EXPECT_LT(outcome.smallest.size(), failing.size());
}

TEST(ShrinkTest, GivesTheSameSearchForTheSameAnswersWhateverTheClock) {
  const std::string failing = Planted(20000, 13, kPair, 9999);
  const auto fails = [](const std::string& p) { return p.size() >= 5 && Holds(p, kPair); };
  std::vector<std::vector<std::string>> searches;
  for (double step : {0.0, 0.001, 0.9}) {
    std::vector<std::string> tried;
    double clock = 0;
    const ShrinkOutcome outcome = cvhost::Shrink(
        failing, 1000, 1000.0,
        [&](const std::string& p) {
          tried.push_back(p);
          return fails(p);
        },
        [&] { return clock += step; });
    EXPECT_EQ(outcome.end, ShrinkOutcome::End::Done) << "a step of " << step;
    tried.push_back(outcome.smallest);
    searches.push_back(tried);
  }
  EXPECT_EQ(searches[0], searches[1]);
  EXPECT_EQ(searches[0], searches[2]);
}

TEST(ShrinkTest, IsDrivenOneTryAtATime) {
  // The driver's side, as a scheduler holds it: Next and Take in turn, Next again before Take
  // gives nothing, and a search left before Take keeps what it had.
  ParameterShrinker search(Planted(1024, 14, kPair, 700), 100);
  std::string candidate, again;
  ASSERT_TRUE(search.Next(&candidate));
  EXPECT_EQ(candidate.size(), 512u) << "the first half, first";
  EXPECT_FALSE(search.Next(&again)) << "a second parameter before the first was taken";
  search.Take(Holds(candidate, kPair));
  EXPECT_EQ(search.tries(), 1u);
  EXPECT_EQ(search.smallest().size(), 1024u) << "the first half does not hold the bytes";
  ASSERT_TRUE(search.Next(&candidate));
  EXPECT_EQ(candidate.size(), 768u);
  search.Take(true);
  EXPECT_EQ(search.smallest(), candidate);
  EXPECT_EQ(search.tries(), 2u);
}

}  // namespace
