// The entry point of the Windows-side tests. GoogleTest runs on a thread of its own, and the
// process ends only once that thread, and every thread that watched it, has gone.
//
// GoogleTest on Windows starts a watcher thread for each thread that uses its thread-local
// values (every SCOPED_TRACE and every failure does), and the watcher waits until the watched
// thread ends. Left waiting on the main thread, it is still blocked in the server when the
// process ends, and under Wine that now and then crashes the whole process in Wine's own
// teardown: the test passed, and CTest sees a SIGSEGV. Ending with no other thread alive
// leaves nothing for that teardown to race with.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <vector>

namespace {

struct TestRun {
  int argc;
  char** argv;
  int result;
};

DWORD WINAPI RunTests(void* context) {
  auto* run = static_cast<TestRun*>(context);
  testing::InitGoogleTest(&run->argc, run->argv);
  run->result = RUN_ALL_TESTS();
  return 0;
}

std::vector<DWORD> OtherThreadsOfThisProcess() {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId() &&
        entry.th32ThreadID != GetCurrentThreadId()) {
      ids.push_back(entry.th32ThreadID);
    }
  }
  CloseHandle(snapshot);
  return ids;
}

// The watcher ends as soon as the thread it watched has; it gets ten seconds.
bool WaitUntilAlone() {
  const DWORD start = GetTickCount();
  for (;;) {
    const std::vector<DWORD> others = OtherThreadsOfThisProcess();
    if (others.empty()) return true;
    if (GetTickCount() - start > 10000) return false;
    for (DWORD id : others) {
      HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
      if (thread == nullptr) continue;
      WaitForSingleObject(thread, 100);
      CloseHandle(thread);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // cvhost takes options from these: a test says every option it means, whatever the
  // environment that runs the tests holds.
  for (const char* name : {"CVHOST_SEED", "CVHOST_TIMEOUT", "CVHOST_JOBS", "CVHOST_LEVEL",
                           "CVHOST_JUNIT", "CVHOST_JSON"}) {
    SetEnvironmentVariableA(name, nullptr);
  }
  TestRun run = {argc, argv, 1};
  HANDLE runner = CreateThread(nullptr, 0, RunTests, &run, 0, nullptr);
  if (runner == nullptr) {
    std::fprintf(stderr, "test_main: cannot start the test thread (error %lu)\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(runner, INFINITE);
  CloseHandle(runner);
  if (!WaitUntilAlone()) {
    std::fprintf(stderr, "test_main: a thread still runs ten seconds after the tests ended\n");
    return 1;
  }
  return run.result;
}
