// cvhost reads plug-in files itself, as data, rather than through the system's routines (which
// trust the file): what it reads from every plug-in this project builds must be what the system
// reads from it, string for string.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "file/plugin_file.h"
#include "test_support.h"

namespace {

std::vector<std::string> BuiltPlugins() {
  std::vector<std::string> plugins = {KVHUSH_CVX, ECHO_CVX};
  for (const char* name :
       {"plain-c", "c-runtime", "cpp-static", "clang-lld", "gcc-lto", "many-functions",
        "slow-calls", "grown-answer", "random-answer", "size-loop", "worker-thread"}) {
    plugins.push_back(std::string(CORPUS_FOLDER) + "/" + name + ".CVX");
  }
  for (const char* fault : {"no-description", "duplicate-names", "name-after-a-gap", "decorated"}) {
    plugins.push_back(std::string(ECHO_FAULTS_FOLDER) + "/echo-" + fault + ".CVX");
  }
  return plugins;
}

TEST(HostFileReaderTest, ReadsWhatTheSystemReads) {
  for (const std::string& path : BuiltPlugins()) {
    const cvhost::PluginFile file(path);
    ASSERT_EQ(file.problem(), "") << path;
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << path;
    for (unsigned id = 0; id < 400; ++id) {
      EXPECT_EQ(file.String(id), SystemString(module, id)) << path << ", string " << id;
    }
    EXPECT_EQ(file.FunctionNames(), SystemFunctionNames(module)) << path;
    FreeLibrary(module);
    EXPECT_EQ(file.FileVersion(), SystemFileVersion(path)) << path;
    // Its exports, as the loader finds them.
    HMODULE loaded = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(loaded, nullptr) << path;
    for (const std::string& name : file.ExportNames()) {
      EXPECT_NE(GetProcAddress(loaded, name.c_str()), nullptr) << path << ", export " << name;
    }
    EXPECT_EQ(file.ExportNames().size(), 1u) << path;
    FreeLibrary(loaded);
  }
}

// The largest file cvhost reads is 256 MiB: the echo plug-in with zeros after it up to exactly
// that size reads as the echo plug-in, and one byte more is refused before it is read.
TEST(HostFileReaderTest, ReadsAFileOfUpTo256MiB) {
  const std::string echo = ReadWholeFile(ECHO_CVX);
  ASSERT_GT(echo.size(), 1024u);
  const cvhost::PluginFile small(ECHO_CVX);
  ASSERT_EQ(small.problem(), "");
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  for (const uint64_t size : {cvhost::kLargestPluginFile, cvhost::kLargestPluginFile + 1}) {
    const std::string path = std::string(temp) + "kvhush-large-" +
                             std::to_string(GetCurrentProcessId()) + "-" + std::to_string(size) +
                             ".CVX";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool made =
        WriteFile(file, echo.data(), static_cast<DWORD>(echo.size()), &written, nullptr) &&
        written == echo.size() && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) &&
        SetEndOfFile(file);
    CloseHandle(file);
    if (made) {
      const cvhost::PluginFile large(path);
      if (size == cvhost::kLargestPluginFile) {
        EXPECT_EQ(large.problem(), "") << size << " bytes";
        EXPECT_EQ(large.FunctionNames(), small.FunctionNames()) << size << " bytes";
        EXPECT_EQ(large.ModuleName(), small.ModuleName()) << size << " bytes";
      } else {
        EXPECT_EQ(large.problem(),
                  "is larger than 256 MiB, more than a plug-in file that cvhost reads")
            << size << " bytes";
      }
    }
    DeleteFileA(path.c_str());
    ASSERT_TRUE(made) << "cannot write " << size << " bytes to " << path;
  }
}

}  // namespace
