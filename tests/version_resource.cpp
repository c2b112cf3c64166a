/*
 * Decodes a module's version resource from its raw bytes, lists a module's resources, and checks
 * version data against fixed values and against the system's own reading. ReadVersionResource
 * finds the resource and walks down from the root through sections and tables to entries, with
 * Children calling ReadNode for each sibling, and copies what it finds into the caller's struct.
 * ResourcesOf hands one map down through three nested enumeration callbacks.
 * ExpectSystemReadsTheSame builds its queries from the block name and keys that
 * ReadVersionResource stored, so it comes after it.
 */
#include "version_resource.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// One node of the tree: wLength, wValueLength, wType, a UTF-16 key, padding to 32 bits, the
// value, padding, and the children up to wLength.
struct Node {
  // The pointers in a node refer to the resource's own bytes, so a node is of use only while the
  // module stays loaded.
  const uint8_t* start;
  WORD length;
  WORD valueLength;
  WORD type;
  std::string key;
  const uint8_t* value;
  // For a node without children this is at or beyond end, and Children then returns an empty list.
  const uint8_t* children;
  const uint8_t* end;
};

// Rounds up to a multiple of four counted from origin, the start of the resource, not from address
// zero: offset 38 becomes 40, and 40 stays 40.
const uint8_t* Align4(const uint8_t* p, const uint8_t* origin) {
  return origin + ((p - origin + 3) & ~3);
}

// Takes at most chars UTF-16 units and stops at a zero, so a count that includes the terminator
// adds nothing to the text. Units outside ASCII become '?'.
std::string Narrow(const uint8_t* p, size_t chars) {
  std::string text;
  for (size_t i = 0; i < chars; ++i) {
    WORD c;
    std::memcpy(&c, p + 2 * i, 2);
    if (c == 0) break;
    text += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return text;
}

// Fills node from the bytes at p, which must lie before limit. On false, node may be partly filled
// and must not be used.
bool ReadNode(const uint8_t* p, const uint8_t* limit, const uint8_t* origin, Node* node) {
  if (limit - p < 6) return false;
  node->start = p;
  std::memcpy(&node->length, p, 2);
  std::memcpy(&node->valueLength, p + 2, 2);
  std::memcpy(&node->type, p + 4, 2);
  // A length below the six header bytes is refused, which also makes Children move forward on
  // every pass; a length beyond limit would let a child reach outside its parent.
  if (node->length < 6 || node->length > limit - p) return false;
  node->end = p + node->length;
  const uint8_t* key = p + 6;
  size_t chars = 0;
  while (key + 2 * chars + 2 <= node->end && (key[2 * chars] | key[2 * chars + 1]) != 0) ++chars;
  node->key = Narrow(key, chars);
  // The extra 2 skips the key's terminator. For the root, "VS_VERSION_INFO" has 15 characters, so
  // 6 + 30 + 2 = 38, and the value starts at offset 40.
  node->value = Align4(key + 2 * chars + 2, origin);
  // Text values count UTF-16 characters, binary ones bytes.
  const size_t valueBytes = node->type == 1 ? 2u * node->valueLength : node->valueLength;
  node->children = Align4(node->value + valueBytes, origin);
  return node->value <= node->end;
}

std::vector<Node> Children(const Node& parent, const uint8_t* origin) {
  std::vector<Node> nodes;
  const uint8_t* p = parent.children;
  Node node;
  // A sibling that cannot be read ends the list; those before it are kept.
  while (p < parent.end && ReadNode(p, parent.end, origin, &node)) {
    nodes.push_back(node);
    // A node's length leaves out the padding after it, so the next sibling starts at the next
    // 32-bit boundary.
    p = Align4(node.end, origin);
  }
  return nodes;
}

}  // namespace

// Adds to the counter and lists in out without clearing them, so the caller passes a fresh struct.
// When it returns false, out has not been touched.
bool ReadVersionResource(HMODULE module, WORD language, VersionResource* out) {
  HRSRC info = FindResourceExA(module, MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1), language);
  if (info == nullptr) return false;
  const auto* origin = static_cast<const uint8_t*>(LockResource(LoadResource(module, info)));
  const DWORD size = SizeofResource(module, info);
  Node root;
  if (origin == nullptr || !ReadNode(origin, origin + size, origin, &root)) return false;
  // The declared size must match the struct exactly, because the copy below takes that many bytes.
  if (root.key != "VS_VERSION_INFO" || root.valueLength != sizeof(VS_FIXEDFILEINFO)) return false;
  std::memcpy(&out->fixed, root.value, sizeof out->fixed);
  for (const Node& section : Children(root, origin)) {
    if (section.key == "StringFileInfo") {
      for (const Node& table : Children(section, origin)) {
        ++out->stringBlocks;
        // With several tables the last name stays, so stringBlock identifies the table only when
        // stringBlocks is 1.
        out->stringBlock = table.key;
        for (const Node& entry : Children(table, origin)) {
          out->strings.emplace_back(entry.key, Narrow(entry.value, entry.valueLength));
        }
      }
    } else if (section.key == "VarFileInfo") {
      for (const Node& var : Children(section, origin)) {
        if (var.key != "Translation") continue;
        // The value is binary, so its length is in bytes: 4 gives two words, language and then
        // code page.
        for (size_t i = 0; i + 2 <= var.valueLength; i += 2) {
          WORD word;
          std::memcpy(&word, var.value + i, 2);
          out->translation.push_back(word);
        }
      }
    }
  }
  return true;
}

namespace {

unsigned IdOf(LPCSTR name) {
  // A resource identified by text rather than by number is recorded as 0.
  return IS_INTRESOURCE(name) ? static_cast<unsigned>(reinterpret_cast<uintptr_t>(name)) : 0;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR type, LPCSTR name, WORD language, LONG_PTR out) {
  (*reinterpret_cast<ResourceMap*>(out))[{IdOf(type), IdOf(name)}].insert(language);
  // TRUE asks for the next language; FALSE would end the enumeration early.
  return TRUE;
}

BOOL CALLBACK CollectName(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR out) {
  // The inner result is passed on, so an inner enumeration that fails also stops the outer one.
  return EnumResourceLanguagesA(module, type, name, CollectLanguage, out);
}

BOOL CALLBACK CollectType(HMODULE module, LPSTR type, LONG_PTR out) {
  return EnumResourceNamesA(module, type, CollectName, out);
}

}  // namespace

ResourceMap ResourcesOf(HMODULE module) {
  ResourceMap resources;
  // The enumeration finishes before this call returns, so the callbacks can write to the local map
  // through its address.
  EnumResourceTypesA(module, CollectType, reinterpret_cast<LONG_PTR>(&resources));
  return resources;
}

void ExpectFixedFileInfo(const VS_FIXEDFILEINFO& f, DWORD fileVersionMS, DWORD productVersionMS,
                         DWORD fileType) {
  EXPECT_EQ(f.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(f.dwFileVersionMS, fileVersionMS);
  EXPECT_EQ(f.dwFileVersionLS, 0u);
  EXPECT_EQ(f.dwProductVersionMS, productVersionMS);
  EXPECT_EQ(f.dwProductVersionLS, 0u);
  EXPECT_EQ(f.dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(f.dwFileFlags, 0u);
  // 4 is VOS__WINDOWS32.
  EXPECT_EQ(f.dwFileOS, 4u);
  EXPECT_EQ(f.dwFileType, fileType);
  EXPECT_EQ(f.dwFileSubtype, 0u);
  EXPECT_EQ(f.dwFileDateMS, 0u);
  EXPECT_EQ(f.dwFileDateLS, 0u);
}

// The fatal checks leave only this function; the calling test carries on after it.
void ExpectSystemReadsTheSame(const std::string& path, const VersionResource& version) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  ASSERT_NE(size, 0u);
  // VerQueryValueA returns pointers into this buffer, so it has to outlive every comparison below.
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
  void* value = nullptr;
  UINT length = 0;
  // The query "\\" asks for the root block's value, the fixed part.
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(std::memcmp(value, &version.fixed, sizeof version.fixed), 0);
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", &value, &length));
  // length is in bytes, hence the division by the two bytes of a WORD.
  EXPECT_EQ(std::vector<WORD>(static_cast<WORD*>(value), static_cast<WORD*>(value) + length / 2),
            version.translation);
  for (const auto& [key, text] : version.strings) {
    const std::string query = "\\StringFileInfo\\" + version.stringBlock + "\\" + key;
    char* got = nullptr;
    length = 0;
    // An empty value may come back as not found or as an empty text.
    if (!VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&got), &length)) {
      EXPECT_EQ(text, "") << key;
      continue;
    }
    // The length may count the terminator, so the text is cut at the first zero within it.
    EXPECT_EQ(std::string(got, strnlen(got, length)), text) << key;
  }
}
