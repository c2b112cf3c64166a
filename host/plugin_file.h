// What a host reads from a plug-in file without calling it: whether its headers make it a
// plug-in this host can load, its registration texts, its export table and its version text.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace cvhost {

// The first string id of the function names: id 144 + n names function n.
constexpr unsigned kFirstFunctionNameId = 144;

// Why the file at path cannot be a plug-in, as its headers show before anything loads it:
// not found, a folder, not a Windows program file (empty, cut short), a file for another
// processor (named for what it is), an executable; empty when nothing in them stands in the way.
std::string PluginFileProblem(const std::string& path);

std::string LoadResourceString(HMODULE module, unsigned id);
// The names that a host lists: ids 144 + n for function n, for as long as they hold text.
std::vector<std::string> FunctionNames(HMODULE module);
std::string ExportModuleName(HMODULE module);
std::vector<std::string> ExportNames(HMODULE module);
// For a module without CVExternCallProc: the decorated form of the name that it exports
// instead (CVExternCallProc@4, _CVExternCallProc@4, a C++ name), or "".
std::string DecoratedEntryName(HMODULE module);
std::string FileVersionText(const std::string& path);
// The system's text for an error code, with %1 filled in with insert where the text has it.
std::string SystemErrorText(DWORD code, const std::string& insert = std::string());

}  // namespace cvhost
