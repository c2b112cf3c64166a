// cvhost: try a plug-in from the command line the way the database host would use it.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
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
  // cvhost::kExitPluginFault (7): the plug-in faulted, or touched memory it must not.
};

const char kUsage[] =
    "usage: cvhost info PLUGIN.CVX\n"
    "       cvhost call [options] PLUGIN.CVX NAME [TEXT]\n"
    "       cvhost --help\n"
    "\n"
    "info   shows the plug-in's registration texts, its functions and its reply to the\n"
    "       host's initialisation\n"
    "call   initialises the plug-in, calls the function registered as NAME with TEXT as its\n"
    "       parameter (empty when TEXT is left out), and shows the answer and the call's\n"
    "       wall time\n"
    "\n"
    "options of call:\n"
    "  --log                show every host routine, GetTickCount and Sleep the plug-in calls\n"
    "  --move               move the handle's block on every resize\n"
    "  --move-on-size       move a handle's block whenever the plug-in asks its size\n"
    "  --fail-resize CODE   make the answer's resize fail with this nonzero 16-bit code\n"
    "                       (-32768 to 65535, e.g. -108)\n"
    "  --host-version N     announce host interface version N (default 4)\n"
    "  --param-file PATH    take the parameter's bytes from a file (- for standard input)\n"
    "                       instead of TEXT: for long parameters and any bytes at all\n"
    "\n"
    "exit codes: 0 done, 2 usage, 3 cannot load, 4 no CVExternCallProc, 5 no such\n"
    "function, 6 interface version refused, 7 the plug-in faulted\n";

int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "cvhost: %s\n", problem);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// A decimal number from low to high; false for anything else.
bool ParseNumber(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || number < low || number > high) return false;
  *value = number;
  return true;
}

// The exact bytes of a file, or of standard input for "-".
bool ReadParameter(const std::string& path, std::string* bytes, std::string* error) {
  FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (file == stdin) _setmode(_fileno(stdin), _O_BINARY);
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes->append(chunk, got);
    if (bytes->size() > cvhost::EmulatedHost::kMaxHandleSize) {
      *error = "the parameter in " + path + " is larger than the host's blocks (64 MiB)";
      break;
    }
  }
  const bool failed = std::ferror(file) != 0;
  if (file != stdin) std::fclose(file);
  if (failed) *error = "cannot read " + path;
  return error->empty();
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
  const char* paramFile = nullptr;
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
  if (parameter == nullptr) {
    std::fprintf(stderr, "cvhost: the host has no block for a parameter of %zu bytes\n",
                 text.size());
    return kExitUsage;
  }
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

bool IsHelp(const std::string& argument) {
  return argument == "-h" || argument == "--help" || argument == "help";
}

int PrintUsage() {
  std::fputs(kUsage, stdout);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(nullptr);
  const std::string command = argv[1];
  if (IsHelp(command)) return PrintUsage();
  if (command == "info") {
    if (argc == 3 && IsHelp(argv[2])) return PrintUsage();
    if (argc != 3) return Usage("info takes one plug-in file");
    return Info(argv[2]);
  }
  if (command != "call") return Usage(("unknown command " + command).c_str());

  CallOptions options;
  int i = 2;
  for (; i < argc && std::strncmp(argv[i], "-", 1) == 0; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    long number = 0;
    if (IsHelp(option)) {
      return PrintUsage();
    } else if (option == "--log") {
      options.log = true;
    } else if (option == "--move") {
      options.move = true;
    } else if (option == "--move-on-size") {
      options.moveOnSize = true;
    } else if (option == "--fail-resize") {
      // Code 0 means the resize worked; 32768 to 65535 are the same 16 bits as negative codes.
      if (!hasValue || !ParseNumber(argv[i + 1], -32768, 65535, &number) || number == 0) {
        return Usage("--fail-resize takes a nonzero 16-bit code (0 would mean success)");
      }
      options.failResize = true;
      options.failCode = static_cast<int16_t>(static_cast<uint16_t>(number));
      ++i;
    } else if (option == "--host-version") {
      if (!hasValue || !ParseNumber(argv[i + 1], -32768, 32767, &number)) {
        return Usage("--host-version takes a 16-bit number");
      }
      options.hostVersion = static_cast<int16_t>(number);
      ++i;
    } else if (option == "--param-file") {
      if (!hasValue) return Usage("--param-file takes a file, or - for standard input");
      options.paramFile = argv[++i];
    } else {
      return Usage(("unknown option " + option).c_str());
    }
  }
  const int left = argc - i;
  if (left < 2 || left > 3) {
    return Usage("call takes a plug-in file, a function name and, if you like, a text");
  }
  std::string text = left == 3 ? argv[i + 2] : "";
  if (options.paramFile != nullptr) {
    if (left == 3) return Usage("give the parameter as TEXT or with --param-file, not both");
    std::string error;
    if (!ReadParameter(options.paramFile, &text, &error)) {
      std::fprintf(stderr, "cvhost: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  return Call(options, argv[i], argv[i + 1], text);
}
