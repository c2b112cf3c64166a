// The plug-in as the host sees it: initialisation, the kinds of call and function indices it
// ignores, and the Version function's answer through the host's memory routines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "emulation/emulated_host.h"
#include "file/plugin_file.h"
#include "test_support.h"

using cvhost::EmulatedHost;
using cvhost::HostEvent;
using cvhost::HostHandle;
using cvhost::Routine;

namespace {

constexpr uint32_t kVersionIndex = 0;
constexpr uint32_t kPauseIndex = 1;

// The answer as the release pins it, not as the build derives it.
std::string VersionText() { return ShippedText("answer Kvrt-Version#"); }

class PluginCallTest : public LoadedPluginTest {
 protected:
  std::vector<uint8_t> Snapshot() { return {host_.Block(), host_.Block() + cvhost::kBlockSize}; }

  template <typename T>
  void Put(size_t offset, T value) {
    std::memcpy(host_.Block() + offset, &value, sizeof value);
  }
};

TEST_F(PluginCallTest, InitAcceptsHostVersionsFourTo255) {
  struct Case {
    uint16_t version;  // the two bytes at offset 0
    int32_t reply;
  };
  const Case cases[] = {{0, -1},      {3, -1},      {4, 4},      {5, 4},       {128, 4},
                        {255, 4},     {256, -1},    {260, -1},   {0x7FFF, -1}, {0x8000, -1},
                        {0x8004, -1}, {0xFF04, -1}, {0xFFFF, -1}};
  for (const Case& c : cases) {
    for (uint64_t seed : {1ull, 0xDEADBEEFull, 0xFFFFFFFFFFFFull}) {
      SCOPED_TRACE(testing::Message() << "version " << c.version << ", noise seed " << seed);
      host_.PrepareBlock(cvhost::kCallInit, seed);
      Put(cvhost::kOffsetInterfaceVersion, c.version);
      const std::vector<uint8_t> before = Snapshot();
      host_.ClearLog();
      host_.Call();
      std::vector<uint8_t> after = Snapshot();
      int32_t reply;
      std::memcpy(&reply, &after[cvhost::kOffsetResult], sizeof reply);
      EXPECT_EQ(reply, c.reply);
      // Only the reply may change, and no host routine is called.
      std::memcpy(&after[cvhost::kOffsetResult], &before[cvhost::kOffsetResult], 4);
      EXPECT_EQ(after, before);
      EXPECT_TRUE(host_.Log().empty()) << Trace(host_.Log());
    }
  }
}

TEST_F(PluginCallTest, UnservedCallKindsChangeNothing) {
  HostHandle parameter = host_.NewHandle("250");
  HostHandle result = host_.NewHandle("untouched");
  for (int kind : {1, 2, 4, 5, 6, 7, 0x13, 0x80, 0xFE, 0xFF}) {
    for (uint32_t index : {kVersionIndex, kPauseIndex}) {
      SCOPED_TRACE(testing::Message() << "callKind " << kind << ", functionIndex " << index);
      host_.PrepareBlock(static_cast<uint8_t>(kind), 0x1234 + kind);
      Put(cvhost::kOffsetInterfaceVersion, int16_t{4});
      Put(cvhost::kOffsetFunctionIndex, index);
      Put(cvhost::kOffsetParameter, parameter);
      Put(cvhost::kOffsetResult, result);
      const std::vector<uint8_t> before = Snapshot();
      host_.ClearLog();
      host_.Call();
      EXPECT_EQ(Snapshot(), before);
      EXPECT_TRUE(host_.Log().empty()) << Trace(host_.Log());
      EXPECT_EQ(host_.Contents(parameter), "250");
      EXPECT_EQ(host_.Contents(result), "untouched");
    }
  }
}

TEST_F(PluginCallTest, UnservedFunctionIndicesChangeNothing) {
  HostHandle parameter = host_.NewHandle("250");
  HostHandle result = host_.NewHandle("untouched");
  // 0x100 and 0x10001 catch an index read narrower than 32 bits.
  for (uint32_t index :
       {2u, 3u, 4u, 0x100u, 0x101u, 0x10000u, 0x10001u, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "functionIndex " << index);
    host_.ClearLog();
    host_.CallExternal(index, parameter, result);
    EXPECT_TRUE(host_.Log().empty()) << Trace(host_.Log());
    EXPECT_EQ(host_.Contents(parameter), "250");
    EXPECT_EQ(host_.Contents(result), "untouched");
  }
}

// The entry point records the block of every call, whatever its kind, in the plug-in's one
// global: after a call the plug-in's data holds the address of that call's block.
TEST_F(PluginCallTest, EveryCallRecordsItsBlock) {
  auto* base = reinterpret_cast<uint8_t*>(host_.module());
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  auto holdsBlockAddress = [&] {
    const auto wanted = reinterpret_cast<uintptr_t>(host_.Block());
    IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (unsigned s = 0; s < nt->FileHeader.NumberOfSections; ++s, ++section) {
      if (!(section->Characteristics & IMAGE_SCN_MEM_WRITE)) continue;
      const uint8_t* data = base + section->VirtualAddress;
      for (DWORD i = 0; i + 4 <= section->Misc.VirtualSize; i += 4) {
        uintptr_t value;
        std::memcpy(&value, data + i, sizeof value);
        if (value == wanted) return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(holdsBlockAddress());
  for (int kind : {0, 1, 2, 3, 4, 5, 6, 0xFF}) {
    SCOPED_TRACE(testing::Message() << "callKind " << kind);
    host_.RenewBlock();
    host_.PrepareBlock(static_cast<uint8_t>(kind));
    Put(cvhost::kOffsetFunctionIndex, uint32_t{0xFFFFFFFF});  // an index that is ignored
    host_.Call();
    EXPECT_TRUE(holdsBlockAddress());
  }
}

TEST_F(PluginCallTest, VersionAnswersExactlyTheVersionText) {
  struct Case {
    std::string before;  // what the result handle held
    bool move;           // the host moves the block on every resize
  };
  const std::string version = VersionText();
  const auto versionLength = static_cast<uint32_t>(version.size());
  const Case cases[] = {{"", false},      {"", true},      {"x", false},
                        {version, false}, {version, true}, {"an older and longer answer", true}};
  for (const Case& c : cases) {
    host_.SetMoveOnResize(c.move);
    // A parameter that faults on any access: the Version function must not look at it.
    HostHandle parameter = host_.NewPoisonedHandle();
    HostHandle result = host_.NewHandle(c.before);
    for (int call = 1; call <= 3; ++call) {
      // The data moves when the size changes, and on every resize when the host is told so.
      const bool moves = c.move || host_.Size(result) != versionLength;
      host_.ClearLog();
      host_.CallExternal(kVersionIndex, parameter, result);
      const std::string expected =
          "answer \"" + version + "\" (" + std::to_string(versionLength) + " bytes); " +
          Trace({{Routine::ResizeHandle, host_.Number(result), versionLength, 0, moves},
                 {Routine::MemoryError, 0, 0, 0}});
      const std::string got = "answer \"" + Printable(host_.Contents(result)) + "\" (" +
                              std::to_string(host_.Size(result)) + " bytes); " + Trace(host_.Log());
      if (got != expected) {
        ADD_FAILURE() << "result held \"" << c.before << "\", " << (c.move ? "" : "no ")
                      << "moves on resize, call " << call << " of 3:\n  expected " << expected
                      << "\n  got      " << got;
        break;
      }
    }
  }
}

TEST_F(PluginCallTest, VersionWritesNothingAfterAFailedResize) {
  // Every nonzero 16-bit code is a failure, negative ones and those with only high bits too.
  for (int16_t code : {int16_t{-108}, int16_t{1}, int16_t{-1}, int16_t{0x0100}, int16_t{0x7FFF},
                       int16_t{-32768}}) {
    for (const char* before : {"", "abcdefgh"}) {
      SCOPED_TRACE(testing::Message() << "code " << code << ", result held \"" << before << "\"");
      HostHandle result = host_.NewHandle(before);
      host_.FailNextResize(code);
      host_.ClearLog();
      host_.CallExternal(kVersionIndex, host_.NewPoisonedHandle(), result);
      EXPECT_EQ(host_.Contents(result), before);
      ASSERT_EQ(host_.Log().size(), 2u) << Trace(host_.Log());
      EXPECT_EQ(host_.Log()[0].routine, Routine::ResizeHandle);
      EXPECT_EQ(host_.Log()[1].routine, Routine::MemoryError);
      EXPECT_EQ(static_cast<int16_t>(host_.Log()[1].answer), code);
    }
  }
}

TEST_F(PluginCallTest, ExternalCallsNeedNoInitFirstAndSurviveARefusal) {
  HostHandle result = host_.NewHandle("");
  host_.CallExternal(kVersionIndex, host_.NewPoisonedHandle(), result);
  EXPECT_EQ(host_.Contents(result), VersionText());
  EXPECT_EQ(host_.Init(3), -1);
  HostHandle again = host_.NewHandle("");
  host_.CallExternal(kVersionIndex, host_.NewPoisonedHandle(), again);
  EXPECT_EQ(host_.Contents(again), VersionText());
}

// The address range the file asks to be loaded at, read from its headers.
bool PreferredRange(const char* path, uintptr_t* base, size_t* size) {
  HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  uint8_t headers[4096] = {};
  DWORD got = 0;
  ReadFile(file, headers, sizeof headers, &got, nullptr);
  CloseHandle(file);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(headers);
  if (got < sizeof *dos || dos->e_lfanew <= 0 ||
      static_cast<DWORD>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > got) {
    return false;
  }
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(headers + dos->e_lfanew);
  *base = nt->OptionalHeader.ImageBase;
  *size = nt->OptionalHeader.SizeOfImage;
  return true;
}

// On a user's machine another library may already hold the plug-in's preferred address, and
// the system then loads it elsewhere and applies its relocations. Holding that range first
// makes the same happen here; every kind of call must still work.
TEST(RelocatedPluginTest, WorksLoadedAwayFromItsPreferredAddress) {
  uintptr_t preferred = 0;
  size_t size = 0;
  ASSERT_TRUE(PreferredRange(KVHUSH_CVX, &preferred, &size)) << "cannot read " << KVHUSH_CVX;
  struct Release {
    void operator()(void* range) const { VirtualFree(range, 0, MEM_RELEASE); }
  };
  const std::unique_ptr<void, Release> taken(
      VirtualAlloc(reinterpret_cast<void*>(preferred), size, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(taken.get()), preferred)
      << "cannot hold the preferred range at 0x" << std::hex << preferred;
  {
    EmulatedHost host;
    std::string error;
    ASSERT_EQ(host.Load(KVHUSH_CVX, &error), EmulatedHost::LoadResult::Loaded)
        << "loaded away from 0x" << std::hex << preferred << ": " << error;
    ASSERT_NE(reinterpret_cast<uintptr_t>(host.module()), preferred);
    EXPECT_EQ(host.Init(4), 4) << "the reply to CallInit";
    HostHandle version = host.NewHandle("");
    host.CallExternal(kVersionIndex, host.NewPoisonedHandle(), version);
    EXPECT_EQ(host.Contents(version), VersionText()) << "the Version answer";
    // The Pause function reaches the clock through a table of addresses, which relocations fix.
    ASSERT_TRUE(host.SetClock(cvhost::ClockMode::Fake, 7000));
    HostHandle pause = host.NewHandle("");
    host.CallExternal(kPauseIndex, host.NewHandle("250"), pause);
    EXPECT_EQ(host.Contents(pause), "250") << "the Pause answer";
    EXPECT_EQ(host.FakeTicks(), 7250u) << "the fake clock after the pause";
    EXPECT_EQ(SystemString(host.module(), 128), "Kavrit Pause Script");
  }
}

}  // namespace
