/*
 * Judges a plug-in file by its headers before it is loaded, and reads names and strings from a
 * module once it is. PluginFileProblem needs only a path and looks at the start of the file,
 * returning the first obstacle it meets. The functions that take an HMODULE walk the image in
 * memory or ask the system for its resources. They keep no state between calls, so each call reads
 * anew.
 */
#include "plugin_file.h"

#include <cstdio>
#include <cstring>

namespace cvhost {

namespace {

// What a file for another processor is, by its header's machine and optional header's magic.
std::string MachineName(WORD machine, WORD magic) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64:
      return "a 64-bit x64 file";
    case 0xAA64:  // IMAGE_FILE_MACHINE_ARM64
      return "a 64-bit ARM (ARM64) file";
    case 0xA641:  // IMAGE_FILE_MACHINE_ARM64EC
      return "a 64-bit ARM64EC file";
    case IMAGE_FILE_MACHINE_ARMNT:
    case IMAGE_FILE_MACHINE_ARM:
    case IMAGE_FILE_MACHINE_THUMB:
      return "a 32-bit ARM file";
    case IMAGE_FILE_MACHINE_IA64:
      return "a 64-bit Itanium file";
    // An x86 machine gets here only when the magic is not the 32-bit one, since the caller accepts
    // that pair.
    case IMAGE_FILE_MACHINE_I386:
      return "an x86 file with a 64-bit optional header";
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "a file for another processor (machine 0x%04x)", machine);
      return magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? std::string(text) + ", 64-bit" : text;
    }
  }
}

}  // namespace

std::string LoadResourceString(HMODULE module, unsigned id) {
  char text[4096];
  const int length = LoadStringA(module, id, text, sizeof text);
  // A missing string and an empty one both give length 0 and so "", which is what ends the loop in
  // FunctionNames. A text longer than the buffer is cut to fit.
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

std::vector<std::string> FunctionNames(HMODULE module) {
  std::vector<std::string> names;
  for (unsigned id = kFirstFunctionNameId;; ++id) {
    std::string name = LoadResourceString(module, id);
    if (name.empty()) break;
    names.push_back(name);
  }
  return names;
}

std::string ExportModuleName(HMODULE module) {
  // The handle of a normally loaded module is the address of its image, so the offsets in its
  // headers can be added to it directly. A handle from a load as a data file does not serve here,
  // because its low bits carry flags.
  auto* base = reinterpret_cast<uint8_t*>(module);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.Size == 0) return std::string();
  auto* exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  return reinterpret_cast<const char*>(base + exports->Name);
}

std::vector<std::string> ExportNames(HMODULE module) {
  std::vector<std::string> names;
  auto* base = reinterpret_cast<uint8_t*>(module);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (dir.Size == 0) return names;
  auto* exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  // Walks the name table, so functions exported by ordinal alone do not appear.
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    names.push_back(reinterpret_cast<const char*>(base + nameRvas[i]));
  }
  return names;
}

std::string DecoratedEntryName(HMODULE module) {
  for (const std::string& name : ExportNames(module)) {
    // The exact name is passed over, and the first other export that contains it is returned, such
    // as "_CVExternCallProc@4".
    if (name != "CVExternCallProc" && name.find("CVExternCallProc") != std::string::npos) {
      return name;
    }
  }
  return std::string();
}

std::string FileVersionText(const std::string& path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return std::string();
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, info.data())) return std::string();
  WORD* translation = nullptr;
  UINT length = 0;
  // The translation value is a list of pairs, language then code page, of two bytes each. Fewer
  // than 4 bytes hold no pair; of several, the first is used.
  if (!VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < 4) {
    return std::string();
  }
  char key[64];
  // Language 0x0409 with code page 0x04b0 gives the key \StringFileInfo\040904b0\FileVersion.
  std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\FileVersion", translation[0],
                translation[1]);
  char* text = nullptr;
  if (!VerQueryValueA(info.data(), key, reinterpret_cast<void**>(&text), &length)) {
    return std::string();
  }
  // The reported length can include the terminator, so strnlen ends the text at the first zero
  // byte without passing that length. The text points into info and is copied before info goes.
  return std::string(text, strnlen(text, length));
}

std::string SystemErrorText(DWORD code, const std::string& insert) {
  char text[1024];
  DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(insert.c_str())};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                                code, 0, text, sizeof text, reinterpret_cast<va_list*>(arguments));
  if (length == 0) {
    length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                            code, 0, text, sizeof text, nullptr);
  }
  // The system ends its messages with a full stop and a line end; they go so that the error number
  // can follow on the same line.
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  char number[32];
  std::snprintf(number, sizeof number, " (error %lu)", static_cast<unsigned long>(code));
  return std::string(text, length) + number;
}

std::string PluginFileProblem(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "not found";
    return std::string();  // the system says why when it tries
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "is a folder, not a plug-in file";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  LARGE_INTEGER size = {};
  GetFileSizeEx(file, &size);
  // The header checks below work within these first 4096 bytes; got, not the buffer's size, says
  // how much of them is real. If the read fails, got stays 0 and the file is refused as no
  // program.
  std::vector<uint8_t> head(4096);
  DWORD got = 0;
  ReadFile(file, head.data(), static_cast<DWORD>(head.size()), &got, nullptr);
  CloseHandle(file);
  head.resize(got);
  const std::string notProgram = "not a Windows program file";
  if (size.QuadPart == 0) return notProgram + " (it is empty)";
  // The length test comes first, because head may be empty and must not be indexed then.
  if (got < sizeof(IMAGE_DOS_HEADER) || head[0] != 'M' || head[1] != 'Z') return notProgram;
  LONG peOffset;
  std::memcpy(&peOffset, head.data() + offsetof(IMAGE_DOS_HEADER, e_lfanew), sizeof peOffset);
  // Signature 4, file header 20 and magic 2 make 26 bytes: with the header at 128 they end at 154.
  // A negative offset turns into a huge value in this sum, but the sign test on the next line
  // refuses it before it is used.
  const size_t headersEnd = static_cast<size_t>(peOffset) + 4 + sizeof(IMAGE_FILE_HEADER) + 2;
  if (peOffset <= 0 || headersEnd > got) return notProgram + " (cut short in its headers)";
  if (std::memcmp(head.data() + peOffset, "PE\0\0", 4) != 0) return notProgram;
  IMAGE_FILE_HEADER fileHeader;
  // Copied out rather than read through a cast pointer, since the offset comes from the file and
  // need not be aligned.
  std::memcpy(&fileHeader, head.data() + peOffset + 4, sizeof fileHeader);
  WORD magic;
  std::memcpy(&magic, head.data() + peOffset + 4 + sizeof fileHeader, sizeof magic);
  // Tested before the DLL flag, so a 64-bit executable is reported for its processor, not as an
  // executable.
  if (fileHeader.Machine != IMAGE_FILE_MACHINE_I386 || magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    return MachineName(fileHeader.Machine, magic) + ": the host and cvhost are 32-bit x86";
  }
  if (!(fileHeader.Characteristics & IMAGE_FILE_DLL)) return "an executable, not a DLL";
  // The sections' data must all be in the file.
  const size_t sections =
      static_cast<size_t>(peOffset) + 4 + sizeof fileHeader + fileHeader.SizeOfOptionalHeader;
  // Becomes the furthest end of a section's data in the file. Sections need not be in file order,
  // hence the maximum and not the last one.
  uint64_t described = 0;
  for (WORD i = 0; i < fileHeader.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section;
    const size_t at = sections + i * sizeof section;
    if (at + sizeof section > got) return notProgram + " (cut short in its headers)";
    std::memcpy(&section, head.data() + at, sizeof section);
    // Added in 64 bits, as two 32-bit values from the file could wrap round and hide a section
    // that lies past the end.
    const uint64_t end = uint64_t{section.PointerToRawData} + section.SizeOfRawData;
    // A section without data in the file, such as one for zeroed variables, has no end that
    // matters.
    if (section.SizeOfRawData != 0 && end > described) described = end;
  }
  // Only a shorter file is refused; extra bytes after the last section, such as a signature, are
  // fine.
  if (described > static_cast<uint64_t>(size.QuadPart)) {
    char text[128];
    std::snprintf(text, sizeof text, " (cut short: %llu bytes of the %llu its headers describe)",
                  static_cast<unsigned long long>(size.QuadPart),
                  static_cast<unsigned long long>(described));
    return notProgram + text;
  }
  return std::string();
}

}  // namespace cvhost
