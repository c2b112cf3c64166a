// cvhost: try a plug-in from the command line the way the database host would use it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulated_host.h"

namespace {

enum ExitCode {
  kExitOk = 0,
  kExitUsage = 2,
  kExitCannotLoad = 3,
  kExitNoEntry = 4,
  kExitUnknownFunction = 5,
  kExitRefused = 6,
  // cvhost::kExitPluginFault (7): the plug-in touched memory it must not.
};

const char kUsage[] =
    "usage: cvhost info PLUGIN.CVX\n"
    "       cvhost call [options] PLUGIN.CVX NAME [TEXT]\n"
    "\n"
    "info   shows the plug-in's registration texts, its functions and its reply to the\n"
    "       host's initialisation\n"
    "call   initialises the plug-in, calls the function registered as NAME with TEXT as its\n"
    "       parameter, and shows the answer and the call's wall time\n"
    "\n"
    "options of call:\n"
    "  --log                show every host routine, GetTickCount and Sleep the plug-in calls\n"
    "  --move               move the handle's block on every resize\n"
    "  --move-on-size       move a handle's block whenever the plug-in asks its size\n"
    "  --fail-resize CODE   make the answer's resize fail with this 16-bit code (e.g. -108)\n"
    "  --host-version N     announce host interface version N (default 4)\n";

int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "cvhost: %s\n", problem);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

bool ParseInt16(const char* text, int16_t* value) {
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || number < -32768 || number > 32767) return false;
  *value = static_cast<int16_t>(number);
  return true;
}

int Load(cvhost::EmulatedHost& host, const std::string& path) {
  std::string error;
  switch (host.Load(path, &error)) {
    case cvhost::EmulatedHost::LoadResult::Loaded:
      return kExitOk;
    case cvhost::EmulatedHost::LoadResult::CannotLoad:
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return kExitCannotLoad;
    case cvhost::EmulatedHost::LoadResult::NoEntry:
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return kExitNoEntry;
  }
  return kExitCannotLoad;
}

int Info(const std::string& path) {
  cvhost::EmulatedHost host;
  if (int rc = Load(host, path)) return rc;
  HMODULE module = host.module();
  std::printf("module name:  %s\n", cvhost::ExportModuleName(module).c_str());
  std::printf("name:         %s\n", cvhost::LoadResourceString(module, 128).c_str());
  std::printf("description:  %s\n", cvhost::LoadResourceString(module, 129).c_str());
  std::printf("features:     %s\n", cvhost::LoadResourceString(module, 131).c_str());
  std::printf("functions:\n");
  const auto names = cvhost::FunctionNames(module);
  for (size_t i = 0; i < names.size(); ++i) std::printf("  %zu  %s\n", i, names[i].c_str());
  std::printf("file version: %s\n", cvhost::FileVersionText(path).c_str());
  std::printf("init reply:   %d (host interface version %d)\n",
              host.Init(cvhost::kHostInterfaceVersion), cvhost::kHostInterfaceVersion);
  return kExitOk;
}

struct CallOptions {
  bool log = false;
  bool move = false;
  bool moveOnSize = false;
  bool failResize = false;
  int16_t failCode = cvhost::kMemFullError;
  int16_t hostVersion = cvhost::kHostInterfaceVersion;
};

int Call(const CallOptions& options, const std::string& path, const std::string& name,
         const std::string& text) {
  cvhost::EmulatedHost host;
  if (int rc = Load(host, path)) return rc;
  const auto names = cvhost::FunctionNames(host.module());
  size_t index = 0;
  while (index < names.size() && names[index] != name) ++index;
  if (index == names.size()) {
    std::fprintf(stderr, "cvhost: %s has no function named \"%s\"; it has:", path.c_str(),
                 name.c_str());
    for (const auto& known : names) std::fprintf(stderr, " \"%s\"", known.c_str());
    std::fprintf(stderr, "%s\n", names.empty() ? " none" : "");
    return kExitUnknownFunction;
  }
  const int32_t reply = host.Init(options.hostVersion);
  if (reply == -1) {
    std::fprintf(stderr, "cvhost: the plug-in refused host interface version %d\n",
                 options.hostVersion);
    return kExitRefused;
  }
  if (options.log) host.SetClock(cvhost::ClockMode::Watched);
  host.SetMoveOnResize(options.move);
  host.SetMoveOnSizeQuery(options.moveOnSize);
  if (options.failResize) host.FailNextResize(options.failCode);

  cvhost::HostHandle parameter = host.NewHandle(text);
  cvhost::HostHandle result = host.NewHandle("");
  host.ClearLog();
  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  host.CallExternal(static_cast<uint32_t>(index), parameter, result);
  QueryPerformanceCounter(&end);

  if (options.log) {
    for (const auto& event : host.Log()) {
      std::printf("host: %s\n", cvhost::EmulatedHost::Describe(event).c_str());
    }
  }
  std::printf("answer:    \"%s\"\n", host.Contents(result).c_str());
  std::printf("wall time: %.1f ms\n", 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                                          static_cast<double>(frequency.QuadPart));
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(nullptr);
  const std::string command = argv[1];
  if (command == "info") {
    if (argc != 3) return Usage("info takes one plug-in file");
    return Info(argv[2]);
  }
  if (command == "call") {
    CallOptions options;
    int i = 2;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
      const std::string option = argv[i];
      if (option == "--log") {
        options.log = true;
      } else if (option == "--move") {
        options.move = true;
      } else if (option == "--move-on-size") {
        options.moveOnSize = true;
      } else if (option == "--fail-resize" || option == "--host-version") {
        int16_t* value = option == "--fail-resize" ? &options.failCode : &options.hostVersion;
        if (i + 1 == argc || !ParseInt16(argv[i + 1], value)) {
          return Usage((option + " takes a 16-bit number").c_str());
        }
        options.failResize = options.failResize || option == "--fail-resize";
        ++i;
      } else {
        return Usage(("unknown option " + option).c_str());
      }
    }
    if (argc - i < 2 || argc - i > 3) return Usage("call takes a plug-in file, a name and a text");
    return Call(options, argv[i], argv[i + 1], argc - i == 3 ? argv[i + 2] : "");
  }
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  return Usage(("unknown command " + command).c_str());
}
