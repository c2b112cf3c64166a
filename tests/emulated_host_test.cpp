// The emulated host checked on its own. Its faults would hide the plug-in's: a moved block whose
// old place stays readable lets a plug-in that keeps a stale pointer pass, a memoryError with
// nothing above its 16 bits lets one that reads 32 bits pass, a block of zeros lets one that
// reads a field too wide pass, a log that says "data moved" when nothing moved lets a trace
// compare equal. Here the test itself plays the plug-in: it calls the routines the block lends
// and looks at the memory behind them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "emulated_host.h"
#include "test_support.h"

using cvhost::EmulatedHost;
using cvhost::HostHandle;
using cvhost::Routine;

namespace {

using ResizeHandle = void(__stdcall*)(HostHandle, uint32_t);
using HandleSize = uint32_t(__stdcall*)(HostHandle);
// Read as a plug-in must not read it: the whole register.
using MemoryError = uint32_t(__stdcall*)();

// The plug-in of these tests: whatever the case asks, run inside a call of the host.
std::function<void(uint8_t* block)> gPlugin;
void __stdcall PluginEntry(uint8_t* block) { gPlugin(block); }

template <typename T>
T Field(const uint8_t* block, size_t offset) {
  T value;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

// Whether touching the byte at address faults.
bool Inaccessible(const void* address) {
  MEMORY_BASIC_INFORMATION info = {};
  if (VirtualQuery(address, &info, sizeof info) == 0) return true;
  return info.State != MEM_COMMIT || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0;
}

class EmulatedHostTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.UseEntryPoint(&PluginEntry); }
  void TearDown() override { gPlugin = nullptr; }

  // Runs plugin as the plug-in of one external call.
  void AsPlugin(const std::function<void(uint8_t* block)>& plugin) {
    gPlugin = plugin;
    host_.PrepareBlock(cvhost::kCallExternal);
    host_.Call();
    gPlugin = nullptr;
  }

  EmulatedHost host_;
};

TEST_F(EmulatedHostTest, HandlesEndRightBeforeAnInaccessiblePage) {
  for (const std::string& bytes :
       {std::string(), std::string("abc"), std::string(4096, 'p'), std::string(5000, 'q')}) {
    HostHandle handle = host_.NewHandle(bytes);
    ASSERT_NE(handle, nullptr);
    const char* data = *handle;
    EXPECT_EQ(host_.Contents(handle), bytes);
    EXPECT_TRUE(Inaccessible(data + bytes.size()))
        << "a handle of " << bytes.size() << " bytes: the byte after its data can be reached";
    if (!bytes.empty()) {
      EXPECT_FALSE(Inaccessible(data)) << bytes.size() << " bytes: the first cannot be reached";
      EXPECT_FALSE(Inaccessible(data + bytes.size() - 1)) << bytes.size() << " bytes: the last";
    }
  }
  EXPECT_TRUE(Inaccessible(host_.NewPoisonedHandle())) << "a poisoned handle can be dereferenced";
}

// Every way the host moves a handle's data leaves the old place inaccessible, and the log says
// "moved" exactly when the data moved; every way that does not move it leaves it in place.
TEST_F(EmulatedHostTest, MovesLeaveTheOldPlaceInaccessibleAndAreLoggedAsTheyHappen) {
  struct Case {
    const char* what;
    bool moveOnResize;
    bool moveOnSizeQuery;
    bool sizeQuery;    // the routine called: handleSize, or else resizeHandle
    uint32_t newSize;  // for resizeHandle
    bool moves;
  };
  const Case cases[] = {
      {"a resize to a larger size", false, false, false, 5, true},
      {"a resize to a smaller size", false, false, false, 2, true},
      {"a resize to the same size", false, false, false, 3, false},
      {"a resize to the same size, moved on every resize", true, false, false, 3, true},
      {"a resize to the same size, moved on every size query", false, true, false, 3, false},
      {"a size query", false, false, true, 0, false},
      {"a size query, moved on every size query", false, true, true, 0, true},
      {"a size query, moved on every resize", true, false, true, 0, false},
  };
  for (const Case& c : cases) {
    host_.SetMoveOnResize(c.moveOnResize);
    host_.SetMoveOnSizeQuery(c.moveOnSizeQuery);
    HostHandle handle = host_.NewHandle("abc");
    const char* before = *handle;
    uint32_t answer = 0;
    host_.ClearLog();
    AsPlugin([&](uint8_t* block) {
      if (c.sizeQuery) {
        answer = Field<HandleSize>(block, cvhost::kOffsetHandleSize)(handle);
      } else {
        Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(handle, c.newSize);
      }
    });
    const char* after = *handle;
    const uint32_t size = c.sizeQuery ? 3 : c.newSize;
    const bool moved = after != before;
    EXPECT_EQ(moved, c.moves) << c.what << ": whether the data moved";
    ASSERT_EQ(host_.Log().size(), 1u) << c.what << ": " << Trace(host_.Log());
    EXPECT_EQ(host_.Log()[0].moved, moved)
        << c.what << ": the log says \"" << cvhost::EmulatedHost::Describe(host_.Log()[0])
        << "\", the data " << (moved ? "moved" : "stayed");
    if (moved) {
      EXPECT_TRUE(Inaccessible(before)) << c.what << ": the old place can still be reached";
      EXPECT_TRUE(Inaccessible(before + 2)) << c.what << ": the old place's last byte";
    }
    EXPECT_EQ(host_.Contents(handle),
              std::string("abc").substr(0, size) + std::string(size > 3 ? size - 3 : 0, '\0'))
        << c.what << ": the data, kept as far as it fits";
    EXPECT_TRUE(Inaccessible(after + size)) << c.what << ": the byte after the data";
    if (c.sizeQuery) {
      EXPECT_EQ(answer, 3u) << c.what << ": the size it answered";
    }
  }
}

// memoryError's code is 16 bits wide; the rest of the register is never zero, so that a plug-in
// that reads more takes every answer for a failure.
TEST_F(EmulatedHostTest, MemoryErrorAnswersSixteenBitsWithNoiseAbove) {
  struct Case {
    const char* what;
    bool fail;
    int16_t code;
    uint32_t size;
  };
  const Case cases[] = {{"after a resize that worked", false, 0, 5},
                        {"after a resize that failed with -108", true, -108, 5},
                        {"after a resize that failed with 1", true, 1, 5},
                        {"after a resize beyond what the host has", false, 0, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    HostHandle handle = host_.NewHandle("abc");
    if (c.fail) host_.FailNextResize(c.code);
    uint32_t answer = 0;
    AsPlugin([&](uint8_t* block) {
      Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(handle, c.size);
      answer = Field<MemoryError>(block, cvhost::kOffsetMemoryError)();
    });
    const int16_t expected = c.size == 0xFFFFFFFFu ? cvhost::kMemFullError : c.code;
    EXPECT_EQ(static_cast<int16_t>(answer & 0xFFFF), expected) << c.what << ": the code";
    EXPECT_NE(answer >> 16, 0u) << c.what << ": nothing above the code's 16 bits";
    if (c.fail || c.size == 0xFFFFFFFFu) {
      EXPECT_EQ(host_.Contents(handle), "abc") << c.what << ": the failed resize changed the data";
    }
  }
}

// Every byte of the block that the host does not define for the call is noise: never zero, and
// another with every seed; the block ends against an inaccessible page, and a renewed block
// leaves the old one inaccessible.
TEST_F(EmulatedHostTest, TheBlockIsNoiseAroundItsFields) {
  std::set<size_t> defined = {cvhost::kOffsetCallKind};
  for (size_t offset :
       {cvhost::kOffsetResizeHandle, cvhost::kOffsetHandleSize, cvhost::kOffsetMemoryError}) {
    for (size_t i = 0; i < 4; ++i) defined.insert(offset + i);
  }
  std::vector<std::vector<uint8_t>> blocks;
  for (uint64_t seed : {0x9E3779B97F4A7C15ull, 1ull, 2ull, 0xDEADBEEFull, 0xFFFFFFFFFFFFull}) {
    host_.PrepareBlock(cvhost::kCallExternal, seed);
    const uint8_t* block = host_.Block();
    blocks.emplace_back(block, block + cvhost::kBlockSize);
    for (size_t i = 0; i < cvhost::kBlockSize; ++i) {
      if (defined.count(i) == 0 && block[i] == 0) {
        ADD_FAILURE() << "seed " << seed << ": byte " << i << " of the block is zero";
      }
    }
    EXPECT_EQ(block[cvhost::kOffsetCallKind], cvhost::kCallExternal) << "seed " << seed;
    EXPECT_TRUE(Inaccessible(block + cvhost::kBlockSize))
        << "seed " << seed << ": the byte after the block";
  }
  for (size_t a = 0; a < blocks.size(); ++a) {
    for (size_t b = a + 1; b < blocks.size(); ++b) {
      size_t same = 0;
      for (size_t i = 0; i < cvhost::kBlockSize; ++i) {
        same += defined.count(i) == 0 && blocks[a][i] == blocks[b][i];
      }
      EXPECT_LT(same, 8u) << "seeds number " << a << " and " << b << " give " << same
                          << " equal bytes of noise";
    }
  }
  const uint8_t* old = host_.Block();
  host_.RenewBlock();
  EXPECT_NE(host_.Block(), old);
  EXPECT_TRUE(Inaccessible(old)) << "the block of an earlier call can still be reached";
  EXPECT_FALSE(Inaccessible(host_.Block()));
}

// The routines in the block are the host's: what they do shows in the handles and in the log.
TEST_F(EmulatedHostTest, TheLogShowsEveryRoutineWithItsAnswer) {
  HostHandle handle = host_.NewHandle("250");
  host_.OverstateSize(handle, 11);
  host_.FailNextResize(-108);
  host_.ClearLog();
  AsPlugin([&](uint8_t* block) {
    Field<HandleSize>(block, cvhost::kOffsetHandleSize)(handle);
    Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(handle, 7);
    Field<MemoryError>(block, cvhost::kOffsetMemoryError)();
    Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(handle, 1);
    Field<MemoryError>(block, cvhost::kOffsetMemoryError)();
  });
  EXPECT_EQ(Trace(host_.Log()),
            "handleSize(#1) -> 11; resizeHandle(#1, 7); memoryError() -> -108; "
            "resizeHandle(#1, 1), data moved; memoryError() -> 0; ");
  EXPECT_EQ(host_.Contents(handle), "2");
}

}  // namespace
