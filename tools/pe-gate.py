#!/usr/bin/python3
"""Binary hygiene gate: reads the shipped files with pefile and checks the rules they must keep.
Prints one line a rule and exits 1 when any rule is broken.

The plug-in and the launcher use no C runtime and must stay small; the tool (cvhost.exe) is a
console program with the C and C++ runtimes linked in statically, whose C++ runtime needs its
unwind tables, which may import from the DLLs every Windows has, and which registers an
exception handler of its own (so it may not say that it has none).

usage: pe-gate.py [--plugin FILE] [--launcher FILE] [--tool FILE]"""
import argparse
import sys

import pefile

SIZE_BUDGET = 8 * 1024
IMAGE_FILE_MACHINE_I386 = 0x14C
SUBSYSTEM_WINDOWS_GUI = 2
SUBSYSTEM_WINDOWS_CUI = 3
NEWEST_SUBSYSTEM_VERSION = (5, 1)  # Windows XP
DLLCHAR = pefile.DLL_CHARACTERISTICS
SCN = pefile.SECTION_CHARACTERISTICS
# Stripped images cut section names to eight bytes (".eh_frame" becomes ".eh_fram").
UNWIND = (".eh_fram", ".pdata", ".xdata")
DEBUG = (".debug", ".zdebug", ".stab")
# What each kind may import; the tool's are part of every Windows since XP.
IMPORTS = {"plugin": ["KERNEL32.dll"], "launcher": ["KERNEL32.dll", "USER32.dll"],
           "tool": ["KERNEL32.dll", "msvcrt.dll"]}

# The oldest Windows that cvhost.exe runs on, and every function it may import with the oldest
# Windows that has it: for KERNEL32.dll the "minimum supported client" of Microsoft's
# documentation of each function, for msvcrt.dll the msvcrt.dll of Windows XP, which exports
# all of these. An import that is not listed fails the gate until it is looked up and added.
TOOL_FLOOR = "Windows XP SP1"
WINDOWS_ORDER = ["Windows XP", "Windows XP SP1", "Windows Vista"]
KERNEL32_SINCE_XP = [
    "AddVectoredExceptionHandler", "AssignProcessToJobObject", "CloseHandle", "CompareStringA",
    "ConvertThreadToFiber", "CreateDirectoryA", "CreateEventA", "CreateFileA", "CreateFileMappingA", "CreateFileW", "CreateJobObjectA",
    "CreateActCtxA", "CreateFiber", "CreatePipe", "CreateProcessA", "CreateSemaphoreA", "CreateThread",
    "DeleteCriticalSection", "DeleteFileA", "DuplicateHandle", "EnterCriticalSection",
    "ExitProcess", "ExitThread", "FatalExit", "FindClose", "FindFirstFileA", "FindNextFileA",
    "FormatMessageA", "FreeEnvironmentStringsW",
    "FreeLibrary", "GetACP", "GetComputerNameA", "GetConsoleMode", "GetCurrentDirectoryW", "GetCurrentProcess",
    "GetCurrentProcessId", "GetCurrentThread", "GetCurrentThreadId", "GetEnvironmentStringsW",
    "GetExitCodeProcess", "GetFileAttributesA", "GetFileInformationByHandle", "GetFileSizeEx",
    "GetFullPathNameA", "GetHandleInformation", "GetLastError", "GetModuleFileNameA",
    "GetModuleFileNameW", "GetModuleHandleA", "GetModuleHandleExW", "GetModuleHandleW",
    "GetPriorityClass", "GetProcAddress", "GetProcessAffinityMask", "GetStartupInfoA",
    "GetStdHandle", "GetSystemInfo", "GetSystemTime", "GetSystemTimeAsFileTime",
    "GetThreadContext", "GetThreadPriority", "GetTickCount", "InitializeCriticalSection",
    "IsDBCSLeadByteEx", "IsDebuggerPresent", "IsProcessorFeaturePresent",
    "LeaveCriticalSection", "LoadLibraryA", "LoadLibraryExA", "LoadLibraryW", "LocalFree",
    "MapViewOfFile", "MoveFileExA", "MultiByteToWideChar", "OpenFileMappingA", "OpenProcess", "OpenThread",
    "OutputDebugStringA", "QueryPerformanceCounter", "QueryPerformanceFrequency",
    "RaiseException", "ReadFile", "ReleaseSemaphore", "RemoveVectoredExceptionHandler",
    "ReleaseActCtx", "ResetEvent", "ResumeThread", "RtlUnwind", "SearchPathA",
    "SetCurrentDirectoryW", "SetEnvironmentVariableW",
    "SetErrorMode", "SetEvent", "SetHandleInformation", "SetInformationJobObject",
    "SetLastError", "SetPriorityClass", "SetProcessAffinityMask", "SetStdHandle",
    "SetThreadContext", "SetThreadPriority", "SetUnhandledExceptionFilter", "Sleep",
    "SuspendThread", "SwitchToFiber", "TerminateJobObject", "TerminateProcess", "TlsAlloc", "TlsGetValue",
    "TlsSetValue", "TryEnterCriticalSection", "UnmapViewOfFile", "VirtualAlloc", "VirtualFree",
    "VirtualProtect", "VirtualQuery", "WaitForMultipleObjects", "WaitForSingleObject",
    "WideCharToMultiByte", "WriteFile", "lstrcmpiA"
]
MSVCRT_OF_XP = [
    "__getmainargs", "__initenv", "__mb_cur_max", "__p__acmdln", "__p__commode", "__p__fmode",
    "__set_app_type", "__setusermatherr", "_amsg_exit", "_beginthreadex", "_cexit", "_close",
    "_dup", "_dup2", "_endthreadex", "_errno", "_exit", "_fileno", "_initterm", "_iob", "_lock",
    "_onexit",
    "_read", "_setjmp3", "_setmode", "_strdup", "_ultoa", "_unlock", "abort", "atoi", "calloc",
    "exit", "fclose", "ferror", "fflush", "fopen", "fprintf", "fputc", "fputs", "fread",
    "free", "fwrite", "getenv", "isalnum", "islower", "isspace", "isupper", "isxdigit",
    "localeconv", "longjmp", "malloc", "memchr", "memcmp", "memcpy", "memmove", "memset",
    "printf", "realloc", "setlocale", "signal", "strchr", "strcmp", "strerror", "strlen",
    "strncmp", "strtol", "toupper", "vfprintf", "wcslen"
]
TOOL_FUNCTIONS = {
    "KERNEL32.dll": dict({name: "Windows XP" for name in KERNEL32_SINCE_XP},
                         GetProcessId="Windows XP SP1", GetTickCount64="Windows Vista"),
    "msvcrt.dll": {name: "Windows XP" for name in MSVCRT_OF_XP},
}


def section_names(pe, data):
    """Section names; an unstripped image keeps longer ones in its symbol string table and
    names the section "/offset"."""
    fh = pe.FILE_HEADER
    strings = fh.PointerToSymbolTable + fh.NumberOfSymbols * 18
    for s in pe.sections:
        name = s.Name.rstrip(b"\0").decode("latin-1")
        if name[:1] == "/" and name[1:].isdigit() and fh.PointerToSymbolTable:
            start = strings + int(name[1:])
            name = data[start:data.find(b"\0", start)].decode("latin-1")
        yield name


def rules(path, kind):
    """Yields (rule, passed, detail) for one file; kind is 'plugin', 'launcher' or 'tool'."""
    with open(path, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data)
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER

    yield "32-bit i386", fh.Machine == IMAGE_FILE_MACHINE_I386 and oh.Magic == 0x10B, hex(fh.Machine)
    is_dll = bool(fh.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"])
    yield ("a DLL" if kind == "plugin" else "a program, not a DLL"), is_dll == (kind == "plugin"), ""
    if kind == "tool":
        yield "console subsystem", oh.Subsystem == SUBSYSTEM_WINDOWS_CUI, str(oh.Subsystem)
    else:
        yield "GUI subsystem", oh.Subsystem == SUBSYSTEM_WINDOWS_GUI, str(oh.Subsystem)
    version = (oh.MajorSubsystemVersion, oh.MinorSubsystemVersion)
    yield "subsystem version no newer than 5.1", version <= NEWEST_SUBSYSTEM_VERSION, "%d.%d" % version
    for flag in ("DYNAMIC_BASE", "NX_COMPAT", "NO_SEH"):
        has = bool(oh.DllCharacteristics & DLLCHAR["IMAGE_DLLCHARACTERISTICS_" + flag])
        if kind == "tool" and flag == "NO_SEH":
            # cvhost runs a plug-in's TLS callbacks under an exception handler of its own, which
            # the system would not call in an image that says it has none.
            yield "no NO_SEH (cvhost's own exception handler must be callable)", not has, ""
        else:
            yield flag, has, ""
    relocs = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    stripped = fh.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]
    yield "relocations present", relocs.Size > 0 and not stripped, "%d bytes" % relocs.Size

    wx = [s.Name.rstrip(b"\0").decode() for s in pe.sections
          if s.Characteristics & SCN["IMAGE_SCN_MEM_WRITE"]
          and s.Characteristics & SCN["IMAGE_SCN_MEM_EXECUTE"]]
    yield "no section both writable and executable", not wx, " ".join(wx)
    # A long name that cannot be read back comes from an image that was not stripped.
    refused = DEBUG + ("/",) if kind == "tool" else UNWIND + DEBUG + ("/",)
    bad = [n for n in section_names(pe, data) if n.startswith(refused)]
    debug = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]]
    yield ("no debug sections" if kind == "tool" else "no unwind or debug sections"), \
        not bad and debug.Size == 0, " ".join(bad)
    yield "no time stamp", fh.TimeDateStamp == 0, hex(fh.TimeDateStamp)

    pe.parse_data_directories()
    allowed = IMPORTS[kind]
    dlls = [e.dll.decode() for e in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    delayed = getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])
    yield "imports only from " + ", ".join(allowed[:-1]) + (" and " if len(allowed) > 1 else "") + \
        allowed[-1], \
        all(d in allowed for d in dlls) and not delayed, " ".join(dlls)

    if kind == "tool":
        # The DLLs themselves are the rule above's.
        floor = WINDOWS_ORDER.index(TOOL_FLOOR)
        newer = []
        for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
            known = TOOL_FUNCTIONS.get(entry.dll.decode())
            if known is None:
                continue
            for imported in entry.imports:
                name = imported.name.decode() if imported.name else "ordinal %d" % imported.ordinal
                since = known.get(name)
                if since is None:
                    newer.append("%s!%s (not in the gate's table)" % (entry.dll.decode(), name))
                elif WINDOWS_ORDER.index(since) > floor:
                    newer.append("%s!%s (%s)" % (entry.dll.decode(), name, since))
        yield "imports only functions that %s has" % TOOL_FLOOR, not newer, ", ".join(newer)

    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if kind == "plugin":
        found = []
        module = ""
        if exports is not None:
            module = pe.get_string_at_rva(exports.struct.Name).decode()
            found = [((s.name or b"").decode(), s.ordinal) for s in exports.symbols]
        yield 'export table "Kavrit Pause.CVX" with CVExternCallProc at ordinal 1 only', \
            module == "Kavrit Pause.CVX" and found == [("CVExternCallProc", 1)], \
            "%s %s" % (module, found)
    else:
        yield "no export table", exports is None, ""

    if kind == "tool":
        return
    # A signature's certificate table, at the end of the file, is not the program's own size.
    security = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    certificates = security.Size if security.Size and \
        security.VirtualAddress + security.Size == len(data) else 0
    size = len(data) - certificates
    yield "at most %d bytes" % SIZE_BUDGET, size <= SIZE_BUDGET, "%d bytes%s" % (
        size, " and a certificate table of %d" % certificates if certificates else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", action="append", default=[])
    parser.add_argument("--launcher", action="append", default=[])
    parser.add_argument("--tool", action="append", default=[])
    args = parser.parse_args()
    failed = 0
    for kind, paths in (("plugin", args.plugin), ("launcher", args.launcher), ("tool", args.tool)):
        for path in paths:
            for rule, passed, detail in rules(path, kind):
                failed += not passed
                print("%s  %s: %s%s" % ("ok  " if passed else "FAIL", path, rule,
                                        " (%s)" % detail if detail else ""))
    if failed:
        print("pe-gate: %d rule(s) broken" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
