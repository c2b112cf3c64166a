// cvhost reads plug-in files itself, as data, rather than through the system's routines (which
// trust the file): what it reads from every plug-in this project builds must be what the system
// reads from it, string for string.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "file/plugin_file.h"
#include "test_support.h"

namespace {

std::vector<std::string> BuiltPlugins() {
  std::vector<std::string> plugins = {KVHUSH_CVX, ECHO_CVX};
  for (const char* name :
       {"plain-c", "c-runtime", "cpp-static", "clang-lld", "gcc-lto", "many-functions",
        "slow-calls", "grown-answer", "random-answer", "size-loop"}) {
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

}  // namespace
