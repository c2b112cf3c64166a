// The emulated host checked on its own. Its faults would hide the plug-in's: a moved block whose
// old place stays readable lets a plug-in that keeps a stale pointer pass, a memoryError with
// nothing above its 16 bits lets one that reads 32 bits pass, a block of zeros lets one that
// reads a field too wide pass, a log that says "data moved" when nothing moved lets a trace
// compare equal. Here the test itself plays the plug-in: it calls the routines the block lends
// and looks at the memory behind them.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "emulation/call_clock.h"
#include "emulation/emulated_host.h"
#include "emulation/entry_call.h"
#include "emulation/fault_report.h"
#include "emulation/plugin_threads.h"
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

// Each handle's data ends right before an inaccessible page, or, asked, starts right after one;
// a resize keeps to the same side.
TEST_F(EmulatedHostTest, HandlesLieAgainstAnInaccessiblePage) {
  for (const bool afterGuard : {false, true}) {
    host_.SetDataAfterGuard(afterGuard);
    const char* side = afterGuard ? "starting after a guard" : "ending before a guard";
    for (const std::string& bytes :
         {std::string(), std::string("abc"), std::string(4096, 'p'), std::string(5000, 'q')}) {
      HostHandle handle = host_.NewHandle(bytes);
      ASSERT_NE(handle, nullptr);
      const char* data = *handle;
      EXPECT_EQ(host_.Contents(handle), bytes);
      if (afterGuard) {
        EXPECT_TRUE(Inaccessible(data - 1))
            << side << ", " << bytes.size() << " bytes: the byte before the data can be reached";
      } else {
        EXPECT_TRUE(Inaccessible(data + bytes.size()))
            << side << ", " << bytes.size() << " bytes: the byte after the data can be reached";
      }
      if (!bytes.empty()) {
        EXPECT_FALSE(Inaccessible(data)) << side << ", " << bytes.size() << " bytes: the first";
        EXPECT_FALSE(Inaccessible(data + bytes.size() - 1))
            << side << ", " << bytes.size() << " bytes: the last";
      }
      std::string where;
      cvhost::FaultFacts facts = {};
      EXPECT_TRUE(
          host_.Classify(reinterpret_cast<uintptr_t>(afterGuard ? data - 1 : data + bytes.size()),
                         &where, &facts));
      EXPECT_EQ(where, std::string(afterGuard ? "before the start" : "past the end") +
                           " of handle #" + std::to_string(host_.Number(handle)) +
                           ", whose size is " + std::to_string(bytes.size()))
          << side;
      EXPECT_EQ(facts.rule, static_cast<uint32_t>(afterGuard ? cvhost::Rule::HandleStart
                                                             : cvhost::Rule::HandleEnd))
          << side;
      EXPECT_EQ(facts.flags, uint32_t{cvhost::FaultFacts::kHandle}) << side;
      EXPECT_EQ(facts.handle, static_cast<uint32_t>(host_.Number(handle))) << side;
    }
    HostHandle resized = host_.NewHandle("abc");
    AsPlugin([&](uint8_t* block) {
      Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(resized, 5000);
    });
    const char* data = *resized;
    EXPECT_TRUE(Inaccessible(afterGuard ? data - 1 : data + 5000)) << side << ", resized";
  }
  EXPECT_TRUE(Inaccessible(host_.NewPoisonedHandle())) << "a poisoned handle can be dereferenced";
}

// However many times the plug-in moves the data of its handles, the address space the host
// holds stays bounded; the most recent old places stay inaccessible.
// The address space that the host's regions take is counted as they are made and given back,
// whichever host holds them.
TEST(HostMemoryTest, CountsTheAddressSpaceOfItsRegions) {
  const size_t before = cvhost::HostMemory::AddressSpaceHeld();
  {
    cvhost::HostMemory memory;
    ASSERT_NE(memory.NewHandle(std::string(16u << 20, 'r')), nullptr);
    EXPECT_GE(cvhost::HostMemory::AddressSpaceHeld(), before + (16u << 20))
        << "a region of 16 MiB not counted";
  }
  EXPECT_EQ(cvhost::HostMemory::AddressSpaceHeld(), before) << "the regions given back still held";
}

// The plug-in's share of the address space grown since its load is the growth less the host's
// own; at half of what was free at the load it is the plug-in's fault, below it not. Each row
// differs from the first in one figure.
TEST(EmulatedHostMemoryTest, BlamesThePluginForHalfOfWhatWasFreeAtItsLoad) {
  using Use = EmulatedHost::AddressSpaceUse;
  constexpr uint64_t kMiB = 1u << 20;
  struct Case {
    const char* what;
    Use use;
    uint64_t taken;
    bool plugins;
  };
  // 2048 MiB in all, 1024 in use at the load, so 1024 free: half of it is 512.
  const Case cases[] = {
      {"the plug-in took half", {2048 * kMiB, 1024 * kMiB, 1536 * kMiB, 0, 0}, 512 * kMiB, true},
      {"a byte less than half",
       {2048 * kMiB, 1024 * kMiB, 1536 * kMiB - 1, 0, 0},
       512 * kMiB - 1,
       false},
      {"the host took a byte of it",
       {2048 * kMiB, 1024 * kMiB, 1536 * kMiB, 0, 1},
       512 * kMiB - 1,
       false},
      {"the host held more at the load",
       {2048 * kMiB, 1024 * kMiB, 1536 * kMiB, 8, 8},
       512 * kMiB,
       true},
      {"less free at the load", {2048 * kMiB, 1536 * kMiB, 1792 * kMiB, 0, 0}, 256 * kMiB, true},
      {"the host took it all", {2048 * kMiB, 1024 * kMiB, 1536 * kMiB, 0, 512 * kMiB}, 0, false},
      {"twice the space in all", {4096 * kMiB, 1024 * kMiB, 1536 * kMiB, 0, 0}, 512 * kMiB, false},
      {"less in use than at the load", {2048 * kMiB, 1024 * kMiB, 512 * kMiB, 0, 0}, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EmulatedHost::TakenByThePlugin(c.use), c.taken) << c.what;
    EXPECT_EQ(EmulatedHost::PluginTookTheMemory(c.use), c.plugins) << c.what;
  }
}

TEST_F(EmulatedHostTest, TheOldPlacesOfDataStayBoundedAndTheRecentOnesInaccessible) {
  MEMORYSTATUSEX before = {};
  before.dwLength = sizeof before;
  GlobalMemoryStatusEx(&before);
  // Each old place takes 64 KiB of address space: 2.4 GiB in all, more than a 32-bit process
  // has. Each handle is moved as often as the host moves one in a call.
  constexpr uint32_t kMoves = 40000;
  const uint32_t perHandle = EmulatedHost::kMovesPerHandle;
  std::vector<const char*> places;
  int failed = 0;
  AsPlugin([&](uint8_t* block) {
    for (uint32_t done = 0; done < kMoves; done += perHandle) {
      HostHandle handle = host_.NewHandle("a");
      for (uint32_t i = 0; i < perHandle; ++i) {
        places.push_back(*handle);
        Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(handle, 1 + i % 2);
        failed += (Field<MemoryError>(block, cvhost::kOffsetMemoryError)() & 0xFFFF) != 0;
      }
    }
  });
  MEMORYSTATUSEX after = {};
  after.dwLength = sizeof after;
  GlobalMemoryStatusEx(&after);
  EXPECT_EQ(failed, 0) << "resizes that failed of " << places.size();
  const uint64_t taken = before.ullAvailVirtual - after.ullAvailVirtual;
  EXPECT_LT(taken, EmulatedHost::kQuarantineBytes + (64u << 20))
      << "address space taken by " << places.size() << " moves";
  for (size_t back : {size_t{1}, size_t{2}, size_t{100}, size_t{2000}}) {
    EXPECT_TRUE(Inaccessible(places[places.size() - back]))
        << "the old place of " << back << " moves back can be reached";
  }
  host_.ClearLog();
}

// The host moves a handle's data a bounded number of times in a call: after that a resize that
// fits where the data is keeps it there, and one that does not still moves it.
TEST_F(EmulatedHostTest, MovesAHandlesDataABoundedNumberOfTimes) {
  host_.SetMoveOnResize(true);
  host_.FillGrownBytes(5);
  HostHandle handle = host_.NewHandle("abc");
  size_t moved = 0;
  AsPlugin([&](uint8_t* block) {
    for (uint32_t i = 0; i < EmulatedHost::kMovesPerHandle + 10; ++i) {
      Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(handle, 3 + i % 2);
    }
    for (const cvhost::HostEvent& event : host_.Log()) moved += event.moved;
    host_.ClearLog();
    const char* data = *handle;
    Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(handle, 4000);
    EXPECT_FALSE(host_.Log().back().moved) << "a resize that fits, after the bound";
    EXPECT_NE(*handle, data) << "the data ends at its guard: its start moves with its size";
    EXPECT_TRUE(Inaccessible(*handle + 4000)) << "the byte after the data, resized in place";
    Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(handle, 5000);
    EXPECT_TRUE(host_.Log().back().moved) << "a resize that does not fit, after the bound";
  });
  EXPECT_EQ(moved, EmulatedHost::kMovesPerHandle) << "moves of one handle in a call";
  const std::string contents = host_.Contents(handle);
  ASSERT_EQ(contents.size(), 5000u);
  EXPECT_EQ(contents.substr(0, 3), "abc") << "kept through every resize";
  for (size_t i = 4; i < contents.size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t>(contents[i]), host_.GrownByte(i)) << "the grown byte " << i;
  }
}

// A handle that the host has released leads to an inaccessible page, and the host says so.
TEST_F(EmulatedHostTest, ReleasedHandlesLeadNowhere) {
  host_.SetEndReleasedData(true);
  HostHandle handle = host_.NewHandle("abc");
  const char* data = *handle;
  host_.ReleaseHandles();
  EXPECT_TRUE(Inaccessible(data)) << "the data of a released handle can be reached";
  EXPECT_TRUE(Inaccessible(*handle)) << "a released handle still leads to data";
  std::string where;
  cvhost::FaultFacts facts = {};
  EXPECT_TRUE(host_.Classify(reinterpret_cast<uintptr_t>(*handle), &where, &facts));
  EXPECT_EQ(where, "through a handle of an earlier call, which the host has released since");
  EXPECT_EQ(facts.rule, static_cast<uint32_t>(cvhost::Rule::ReleasedHandle));
  EXPECT_EQ(facts.flags, 0u) << "the handle it leads to is no handle of the host's";
  facts = {};
  EXPECT_TRUE(host_.Classify(reinterpret_cast<uintptr_t>(data), &where, &facts));
  EXPECT_EQ(where, "in handle #1 of an earlier call, which the host has released since");
  EXPECT_EQ(facts.rule, static_cast<uint32_t>(cvhost::Rule::EarlierHandle));
  EXPECT_EQ(facts.handle, 1u);
}

// A change the plug-in makes to a handle's pointer is seen, whether it calls a routine after it
// or not; the host keeps its own record of where the data is.
TEST_F(EmulatedHostTest, ItSeesAChangedHandlePointer) {
  struct Case {
    const char* what;
    bool callsARoutine;
    const char* seen;
  };
  const Case cases[] = {
      {"a pointer moved on", false, "(seen when it called nothing more"},
      {"a pointer moved on, then its size asked", true, "(seen when it called handleSize)"}};
  for (const Case& c : cases) {
    host_.ReleaseHandles();
    host_.ClearLog();
    HostHandle handle = host_.NewHandle("abc");
    AsPlugin([&](uint8_t* block) {
      *handle += 1;
      if (c.callsARoutine) Field<HandleSize>(block, cvhost::kOffsetHandleSize)(handle);
    });
    const std::string changed = host_.ChangedHandlePointer();
    EXPECT_NE(changed.find("changed the pointer of handle #1 to its data from "), std::string::npos)
        << c.what << ": " << changed;
    EXPECT_NE(changed.find(c.seen), std::string::npos) << c.what << ": " << changed;
    EXPECT_EQ(host_.Contents(handle), "abc") << c.what << ": the host's own record";
  }
  // The call's last handle alone, not the first only.
  host_.ReleaseHandles();
  host_.ClearLog();
  host_.NewHandle("abc");
  HostHandle answer = host_.NewHandle("de");
  AsPlugin([&](uint8_t*) { *answer += 1; });
  EXPECT_NE(host_.ChangedHandlePointer().find("changed the pointer of handle #2 to its data"),
            std::string::npos)
      << host_.ChangedHandlePointer();
  host_.ReleaseHandles();
  host_.ClearLog();
  host_.NewHandle("abc");
  AsPlugin([](uint8_t*) {});
  EXPECT_EQ(host_.ChangedHandlePointer(), "") << "a call that changed nothing";
}

// The host's memory in front of the block is noise that it compares after the call.
TEST_F(EmulatedHostTest, ItSeesAWriteBeforeTheBlock) {
  AsPlugin([](uint8_t*) {});
  EXPECT_EQ(host_.ChangedBeforeBlock(), "");
  AsPlugin([](uint8_t* block) { block[-5] = static_cast<uint8_t>(~block[-5]); });
  EXPECT_NE(host_.ChangedBeforeBlock().find("the byte 5 before the call block (0x"),
            std::string::npos)
      << host_.ChangedBeforeBlock();
  AsPlugin([](uint8_t* block) { block[-4000] ^= 1; });
  EXPECT_NE(host_.ChangedBeforeBlock().find("the byte 4000 before the call block"),
            std::string::npos)
      << host_.ChangedBeforeBlock();
  // The edges alone: the byte right before the block, and the first of the page it lies in,
  // which is the host's too.
  size_t front = 0;
  AsPlugin([&front](uint8_t* block) { front = reinterpret_cast<uintptr_t>(block) & 4095; });
  ASSERT_GT(front, 1u);
  for (const size_t back : {size_t{1}, front}) {
    AsPlugin([back](uint8_t* block) { block[-static_cast<ptrdiff_t>(back)] ^= 0x80; });
    EXPECT_NE(host_.ChangedBeforeBlock().find("the byte " + std::to_string(back) +
                                              " before the call block"),
              std::string::npos)
        << "byte " << back << " before the block: [" << host_.ChangedBeforeBlock() << "]";
  }
}

// Each round of the fill puts another byte at every offset, so that a byte that a plug-in writes
// the same in every call can match the host's in one round at most.
TEST_F(EmulatedHostTest, EachRoundOfTheFillDiffersAtEveryOffset) {
  for (size_t offset = 0; offset < 2000; ++offset) {
    std::set<uint8_t> bytes;
    for (unsigned round = 0; round < 8; ++round) {
      host_.FillGrownBytes(77, round);
      bytes.insert(host_.GrownByte(offset));
    }
    ASSERT_EQ(bytes.size(), 8u) << "offset " << offset << ": rounds that put the same byte";
  }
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

// Inside a call, the time the host's own routines take does not count as the plug-in's, and the
// plug-in's own time after a routine does. Each row keeps the host busy in one routine: a resize
// that fills what it adds with the host's bytes, a size query or a memoryError that moves 16 MiB
// of data. The plug-in calls the routine until the routines have taken long enough to tell, and
// its clock stands still meanwhile; its wait after them counts.
TEST_F(EmulatedHostTest, TheHostsRoutinesDoNotCount) {
  constexpr uint32_t kMoved = 16u << 20;
  struct Case {
    const char* routine;
    std::function<void(uint8_t* block, HostHandle handle, unsigned round)> call;
  };
  const Case cases[] = {
      {"resizeHandle",
       [](uint8_t* block, HostHandle handle, unsigned round) {
         Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(
             handle, round % 2 == 0 ? EmulatedHost::kMaxHandleSize : 1);
       }},
      {"handleSize", [](uint8_t* block, HostHandle handle,
                        unsigned) { Field<HandleSize>(block, cvhost::kOffsetHandleSize)(handle); }},
      // Each moves the data of the call's last resize, which the row makes before its clock
      // is read.
      {"memoryError", [](uint8_t* block, HostHandle,
                         unsigned) { Field<MemoryError>(block, cvhost::kOffsetMemoryError)(); }},
  };
  for (const Case& c : cases) {
    host_.ReleaseHandles();
    host_.FillGrownBytes(9);
    host_.SetMoveOnSizeQuery(true);
    host_.SetMoveOnMemoryError(true);
    HostHandle handle =
        host_.NewHandle(std::string(c.routine == std::string("handleSize") ? kMoved : 0, 'm'));
    cvhost::CallClock clock = {};
    cvhost::UseCallClock(&clock);
    DWORD routineMs = 0, afterRoutine = 0, pluginMs = 0, pluginAfter = 0, begun = 0;
    unsigned rounds = 0;
    AsPlugin([&](uint8_t* block) {
      if (c.routine == std::string("memoryError")) {
        Field<ResizeHandle>(block, cvhost::kOffsetResizeHandle)(handle, kMoved);
      }
      begun = cvhost::ReadCallClock(clock, GetTickCount()).pluginMs;
      for (; routineMs < 200 && rounds < 1000; ++rounds) {
        const DWORD before = GetTickCount();
        c.call(block, handle, rounds);
        routineMs += GetTickCount() - before;
      }
      const DWORD after = GetTickCount();
      pluginMs = cvhost::ReadCallClock(clock, after).pluginMs - begun;
      Sleep(200);
      const DWORD now = GetTickCount();
      afterRoutine = now - after;
      pluginAfter = cvhost::ReadCallClock(clock, now).pluginMs - begun;
    });
    cvhost::UseCallClock(nullptr);
    host_.SetMoveOnSizeQuery(false);
    host_.SetMoveOnMemoryError(false);
    ASSERT_GE(routineMs, 200u) << c.routine << ": " << rounds << " calls too quick to tell";
    EXPECT_LT(pluginMs, routineMs / 2) << c.routine << ": the plug-in's time in the call, its "
                                       << rounds << " calls of " << routineMs << " ms left out";
    EXPECT_GE(pluginAfter + 20, afterRoutine)
        << c.routine << ": the plug-in's own " << afterRoutine << " ms after the routine";
    EXPECT_LT(pluginAfter, afterRoutine + routineMs / 2)
        << c.routine << ": the routine's time counted after all";
  }
}

// Between the calls too: the host's work after one call and before the next (a parameter copied
// in, compared after) is no call's time, and while it goes on the reader sees the host at work,
// not the plug-in. Each call's clock starts when the plug-in gets the thread.
TEST_F(EmulatedHostTest, TheHostsWorkBetweenCallsDoesNotCount) {
  cvhost::CallClock clock = {};
  cvhost::UseCallClock(&clock);
  AsPlugin([](uint8_t*) {});
  const DWORD ended = GetTickCount();
  Sleep(300);  // the host's work between the calls
  const cvhost::ClockReading between = cvhost::ReadCallClock(clock, GetTickCount());
  const DWORD hostMs = GetTickCount() - ended;
  DWORD atStart = 0;
  AsPlugin([&](uint8_t*) { atStart = cvhost::ReadCallClock(clock, GetTickCount()).pluginMs; });
  cvhost::UseCallClock(nullptr);
  EXPECT_FALSE(between.pluginRuns) << "the host's " << hostMs << " ms after a call taken for "
                                   << "the plug-in's, " << between.pluginMs << " ms";
  EXPECT_LT(atStart, hostMs / 2) << "the next call began with the host's " << hostMs
                                 << " ms between the calls on its clock";
}

// The call of the entry point gives the host back its own registers, its stack and a clear
// direction flag whatever the plug-in did: here the plug-in clears EBX, ESI, EDI and EBP, sets
// the direction flag and pops an argument too many, and the caller of the call sees its own
// values again.
extern "C" {
extern cvhost::EntryPoint gEntryToCall;
extern uint8_t* gBlockToPass;
uint32_t gSeenRegisters[5];
void CallWithMarkedRegisters();
void __stdcall BreakEverything(uint8_t*);
}
asm(R"(
    .text
_BreakEverything@4:
    xorl %ebx, %ebx
    xorl %esi, %esi
    xorl %edi, %edi
    xorl %ebp, %ebp
    std
    ret $8
    .globl _CallWithMarkedRegisters
_CallWithMarkedRegisters:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl $0x11111111, %ebx
    movl $0x22222222, %esi
    movl $0x33333333, %edi
    movl $0x44444444, %ebp
    call _CallEntryWithKnownRegisters
    movl %ebx, _gSeenRegisters
    movl %esi, _gSeenRegisters+4
    movl %edi, _gSeenRegisters+8
    movl %ebp, _gSeenRegisters+12
    pushfl
    popl %eax
    movl %eax, _gSeenRegisters+16
    cld
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

TEST(EntryCallTest, TheHostsRegistersComeBack) {
  uint8_t block[cvhost::kBlockSize] = {};
  gEntryToCall = &BreakEverything;
  gBlockToPass = block;
  CallWithMarkedRegisters();
  EXPECT_EQ(gSeenRegisters[0], 0x11111111u) << "EBX";
  EXPECT_EQ(gSeenRegisters[1], 0x22222222u) << "ESI";
  EXPECT_EQ(gSeenRegisters[2], 0x33333333u) << "EDI";
  EXPECT_EQ(gSeenRegisters[3], 0x44444444u) << "EBP";
  EXPECT_EQ(gSeenRegisters[4] & 0x400, 0u) << "the direction flag";
}

DWORD WINAPI FaultLate(void*) { cvhost::PluginFault("a late fault"); }

// A process reports once: once the check's own result has claimed the report, a thread of the
// plug-in's that faults afterwards waits for the end instead of writing over it.
TEST(FaultReportTest, OneReportStands) {
  char sink[256] = {};
  volatile uint32_t length = 0;
  cvhost::SetFaultSink(sink, sizeof sink, &length);
  cvhost::ClaimTheReport();
  HANDLE late = CreateThread(nullptr, 0, &FaultLate, nullptr, 0, nullptr);
  EXPECT_EQ(WaitForSingleObject(late, 500), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the fault's report went on";
  EXPECT_EQ(length, 0u) << "the sink holds [" << std::string(sink, length) << "]";
  cvhost::SetFaultSink(nullptr, 0, nullptr);
  // It waits in Sleep, holding nothing.
  TerminateThread(late, 0);
  WaitForSingleObject(late, INFINITE);
  CloseHandle(late);
}

// The clock that holds each call to its limit counts the plug-in's time in the call, and not the
// host's in its routines: a host routine that takes long leaves the call's time as it was. The
// bounds are what the test itself measured around each stretch.
TEST(CallClockTest, TheCallClockCountsThePluginsTimeOnly) {
  cvhost::CallClock clock = {};
  cvhost::UseCallClock(&clock);
  const DWORD begun = GetTickCount();
  cvhost::PluginGetsThread(true);
  Sleep(50);
  cvhost::HostGetsThread(false);
  const DWORD hostBegun = GetTickCount();
  Sleep(400);
  const cvhost::ClockReading inHost = cvhost::ReadCallClock(clock, GetTickCount());
  const DWORD hostEnded = GetTickCount();
  cvhost::PluginGetsThread(false);
  Sleep(50);
  const DWORD now = GetTickCount();
  const cvhost::ClockReading inPlugin = cvhost::ReadCallClock(clock, now);
  cvhost::HostGetsThread(true);
  const cvhost::ClockReading ended = cvhost::ReadCallClock(clock, GetTickCount());
  cvhost::UseCallClock(nullptr);
  const DWORD pluginMs = (hostBegun - begun) + (now - hostEnded);
  EXPECT_FALSE(inHost.pluginRuns);
  EXPECT_GE(inHost.hostMs, 400u - 20u) << "the host's own time, while it has the thread";
  EXPECT_TRUE(inPlugin.pluginRuns);
  // The plug-in had the thread for at most pluginMs, as the test measured it; the host's 400 ms
  // in between would take it far above that.
  EXPECT_LE(inPlugin.pluginMs, pluginMs + 20) << "the plug-in's time, the host's left out";
  EXPECT_GE(inPlugin.pluginMs + 20, 100u) << "the plug-in's two stretches of 50 ms";
  EXPECT_EQ(inPlugin.calls, 1);
  EXPECT_FALSE(ended.pluginRuns) << "the call has returned";
}

LONG WINAPI ContinueSearch(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

// Each part of the process's state that a call changes and leaves so is named with what it was
// and became, and the host puts its own back; without the look, the host neither tells nor
// puts back. Each row changes one part alone.
TEST_F(EmulatedHostTest, ItSeesEveryPartOfTheProcessACallLeavesChangedAndPutsItBack) {
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string says;
    bool harms;
  };
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const Case cases[] = {
      {"folder", [] { SetCurrentDirectoryA("C:\\"); }, "\" to \"C:\\\\\"", true},
      {"error mode", [] { SetErrorMode(GetErrorMode() ^ SEM_NOGPFAULTERRORBOX); },
       "changed the process's error mode from 0x", true},
      {"thread priority", [] { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST); },
       "changed the priority of the host's thread from normal (0) to lowest (-2)", true},
      {"priority class", [] { SetPriorityClass(GetCurrentProcess(), IDLE_PRIORITY_CLASS); },
       "changed the process's priority class from normal to idle", true},
      {"locale", [] { std::setlocale(LC_ALL, "French"); },
       "changed the C runtime's locale (msvcrt's setlocale) from \"C\" to \"French", true},
      {"filter", [] { SetUnhandledExceptionFilter(&ContinueSearch); },
       "replaced the process's unhandled-exception filter", true},
      {"variable added", [] { SetEnvironmentVariableA("KVHUSH_ADDED", "x"); },
       "set the environment variable KVHUSH_ADDED to \"x\", which the host did not have", true},
      {"variable changed", [] { SetEnvironmentVariableA("KVHUSH_KEPT", "after"); },
       "changed the environment variable KVHUSH_KEPT from \"before\" to \"after\"", true},
      {"variable removed", [] { SetEnvironmentVariableA("KVHUSH_KEPT", nullptr); },
       "removed the environment variable KVHUSH_KEPT (it was \"before\")", true},
      {"standard input", [] { SetStdHandle(STD_INPUT_HANDLE, INVALID_HANDLE_VALUE); },
       "replaced the process's standard input", false},
  };
  SetEnvironmentVariableA("KVHUSH_KEPT", "before");
  host_.SetProcessStateCheck(true);
  for (const Case& c : cases) {
    const cvhost::ProcessState before = cvhost::CurrentProcessState();
    AsPlugin([&c](uint8_t*) { c.change(); });
    const std::vector<cvhost::StateChange>& changes = host_.CallChangedProcess();
    ASSERT_EQ(changes.size(), 1u) << c.what << ": one change, seen";
    EXPECT_NE(changes[0].words.find(c.says), std::string::npos)
        << c.what << ": expected [" << c.says << "] in [" << changes[0].words << "]";
    EXPECT_EQ(changes[0].harms, c.harms) << c.what;
    const cvhost::ProcessState after = cvhost::CurrentProcessState();
    EXPECT_TRUE(cvhost::ProcessStateChanges(before, after).empty())
        << c.what << ": the host put its own back, and yet: "
        << cvhost::ProcessStateChanges(before, after)[0].words;
  }
  // A call that changes nothing, or changes and puts back, leaves no change to tell.
  AsPlugin([](uint8_t*) {
    const int priority = GetThreadPriority(GetCurrentThread());
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    SetThreadPriority(GetCurrentThread(), priority);
  });
  EXPECT_TRUE(host_.CallChangedProcess().empty());
  // Without the look, what a call changes stays changed and untold.
  host_.SetProcessStateCheck(false);
  AsPlugin([](uint8_t*) { SetEnvironmentVariableA("KVHUSH_KEPT", "untold"); });
  char value[16] = {};
  GetEnvironmentVariableA("KVHUSH_KEPT", value, sizeof value);
  EXPECT_STREQ(value, "untold");
  SetEnvironmentVariableA("KVHUSH_KEPT", nullptr);
  SetStdHandle(STD_INPUT_HANDLE, input);
}

// The host follows the plug-in's threads however many come and go: it asks about many of them
// at once, forgets those that have ended and uses their entries again, and one that still runs
// among more of them than it holds at once is neither taken for ended, nor forgotten, nor seen
// twice. The echo copy starts and waits for a thread in every call of Echo-Text, and leaves one
// running in the call after the 1100th, through CreateThread, which the host routes: it knows
// for certain which call started it.
TEST(PluginThreadsTest, FollowsAThreadThatRunsAmongMoreThatEndedThanItHolds) {
  EmulatedHost host;
  std::string error;
  const std::string path = std::string(ECHO_FAULTS_FOLDER) + "/echo-lingering-among-joined.CVX";
  ASSERT_EQ(host.Load(path, &error), EmulatedHost::LoadResult::Loaded) << error;
  ASSERT_EQ(host.Init(cvhost::kHostInterfaceVersion), cvhost::kHostInterfaceVersion);
  const uint32_t mark = cvhost::ThreadMark();
  // On every way out, before the host unloads the plug-in: the thread that runs waits in a
  // sleep that nothing wakes, holding nothing, and is ended.
  struct EndsWhatStillRuns {
    uint32_t mark;
    ~EndsWhatStillRuns() {
      for (const cvhost::PluginThread& thread : cvhost::ThreadsStillRunning(mark, 0)) {
        HANDLE handle = OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, thread.id);
        if (handle == nullptr) continue;
        TerminateThread(handle, 0);
        WaitForSingleObject(handle, INFINITE);
        CloseHandle(handle);
      }
    }
  } ending{mark};
  constexpr int kCalls = 1200;
  for (int call = 0; call < kCalls; ++call) {
    HostHandle parameter = host.NewHandle("x");
    HostHandle result = host.NewHandle("");
    ASSERT_TRUE(parameter != nullptr && result != nullptr) << "call " << call;
    host.CallExternal(0, parameter, result);
    ASSERT_EQ(host.Contents(result), "x") << "call " << call;
    host.ReleaseHandles();
  }
  EXPECT_EQ(cvhost::ThreadMark() - mark, static_cast<uint32_t>(kCalls + 1))
      << "the threads the calls started, each seen once";
  const std::vector<cvhost::PluginThread> running = cvhost::ThreadsStillRunning(mark, 0);
  ASSERT_EQ(running.size(), 1u) << "the threads found running of the " << kCalls + 1
                                << " that the calls started";
  EXPECT_EQ(running.front().origin, "during the call of function 0");
}

// Each control bit of the floating-point state that a call leaves changed is told, alone; no
// status bit is (a call may leave an exception flag raised, as any arithmetic does): the x87
// control word's exception masks (bits 0 to 5), precision (8, 9) and rounding (10, 11), and
// MXCSR's denormals-are-zero (6), exception masks (7 to 12), rounding (13, 14) and
// flush-to-zero (15). Bit 12 of the x87 word, the infinity control, means nothing to an x87
// since the 387 and is not the host's.
TEST(EntryCallTest, EveryControlBitOfTheFloatStateIsToldAndNoStatusBitIs) {
  constexpr uint16_t kX87Control = 0x0F3F;
  constexpr uint32_t kMxcsrControl = 0xFFC0;
  for (int bit = 0; bit < 16; ++bit) {
    cvhost::EntryRegisters x87;
    x87.x87Control = static_cast<uint16_t>(cvhost::kEntryX87Control ^ (1u << bit));
    EXPECT_EQ(cvhost::DescribeChangedFloatState(x87).empty(), ((kX87Control >> bit) & 1) == 0)
        << "x87 control word bit " << bit << ": [" << cvhost::DescribeChangedFloatState(x87) << "]";
    cvhost::EntryRegisters sse;
    sse.sse = true;
    sse.mxcsr = cvhost::kEntryMxcsr ^ (1u << bit);
    EXPECT_EQ(cvhost::DescribeChangedFloatState(sse).empty(), ((kMxcsrControl >> bit) & 1) == 0)
        << "MXCSR bit " << bit << ": [" << cvhost::DescribeChangedFloatState(sse) << "]";
  }
  // Each of the eight tags of a register in use, alone.
  for (int slot = 0; slot < 8; ++slot) {
    cvhost::EntryRegisters stack;
    stack.x87Tags = static_cast<uint16_t>(cvhost::kEmptyX87Tags & ~(3u << (2 * slot)));
    EXPECT_NE(cvhost::DescribeChangedFloatState(stack).find("left 1 value on the x87 register"),
              std::string::npos)
        << "x87 tag of register " << slot;
  }
}

}  // namespace

// The host takes a plug-in's TLS callbacks over wherever the system maps the plug-in: at its
// image's own base, and elsewhere, where the system relocates it, with the address space there
// taken first. A callback that crashes at the load fails the load, with the crash placed in the
// image as it lies; one that does nothing harmful loads.
TEST(TlsCallbackTest, TakesTheCallbacksOverWhereverTheImageLies) {
  for (const bool elsewhere : {false, true}) {
    for (const std::string copy : {"tls-callback", "tls-crash-at-load"}) {
      const std::string what = copy + (elsewhere ? ", relocated" : ", at its base");
      const std::string path = std::string(ECHO_FAULTS_FOLDER) + "/echo-" + copy + ".CVX";
      const std::string bytes = ReadWholeFile(path);
      ASSERT_GT(bytes.size(), sizeof(IMAGE_DOS_HEADER)) << path;
      IMAGE_DOS_HEADER dos;
      std::memcpy(&dos, bytes.data(), sizeof dos);
      IMAGE_NT_HEADERS32 headers;
      ASSERT_LE(static_cast<size_t>(dos.e_lfanew) + sizeof headers, bytes.size()) << path;
      std::memcpy(&headers, bytes.data() + dos.e_lfanew, sizeof headers);
      auto* const base = reinterpret_cast<void*>(uintptr_t{headers.OptionalHeader.ImageBase});
      void* taken = nullptr;
      if (elsewhere) {
        taken = VirtualAlloc(base, headers.OptionalHeader.SizeOfImage, MEM_RESERVE, PAGE_NOACCESS);
        ASSERT_EQ(taken, base) << what << ": the image's own base could not be taken";
      }
      {
        EmulatedHost host;
        std::string error;
        const EmulatedHost::LoadResult loaded = host.Load(path, &error);
        EXPECT_EQ(host.module() == static_cast<HMODULE>(base), !elsewhere)
            << what << ": loaded at " << static_cast<void*>(host.module());
        if (copy == "tls-callback") {
          EXPECT_EQ(loaded, EmulatedHost::LoadResult::Loaded) << what << ": " << error;
        } else {
          EXPECT_EQ(loaded, EmulatedHost::LoadResult::CannotLoad) << what;
          for (const char* piece :
               {": its TLS callback at offset 0x", " met access violation: write at 0x00000000",
                "(in the plug-in's image at offset 0x", "(DLL_PROCESS_ATTACH), before DllMain"}) {
            EXPECT_NE(error.find(piece), std::string::npos)
                << what << ": expected [" << piece << "] in [" << error << "]";
          }
        }
      }
      if (taken != nullptr) VirtualFree(taken, 0, MEM_RELEASE);
    }
  }
}
