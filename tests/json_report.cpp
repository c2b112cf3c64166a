#include "json_report.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "test_support.h"

nlohmann::json ReadJsonReport(const std::string& path) {
  return nlohmann::json::parse(ReadWholeFile(path), nullptr, false);
}

bool KeepJsonReport(const std::string& path) { return KeepJsonText(ReadWholeFile(path)); }

bool KeepJsonText(const std::string& text) {
  static LONG kept = 0;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test == nullptr ? "outside-a-test"
                                     : std::string(test->test_suite_name()) + "." + test->name();
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    c = plain || c == '.' || c == '-' ? c : '_';
  }
  name += "-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(InterlockedIncrement(&kept)) + ".json";
  HANDLE file = CreateFileA((std::string(KEPT_REPORTS_FOLDER) + "/" + name).c_str(), GENERIC_WRITE,
                            0, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size();
  CloseHandle(file);
  return whole;
}

const nlohmann::json& Field(const nlohmann::json& object, const char* name) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

std::string TextField(const nlohmann::json& object, const char* name) {
  const nlohmann::json& field = Field(object, name);
  return field.is_string() ? field.get<std::string>() : std::string();
}
