// cvhost validate's JSON report as the Windows-side tests read it (nlohmann/json), and the
// keeping of every report a test has cvhost write, for json_reports_schema to hold to the schema.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// The report in the file at path, parsed; a discarded value (is_discarded()) when it is no JSON.
nlohmann::json ReadJsonReport(const std::string& path);

// Keeps a copy of the report at path, under the name of the test under way, in the folder that
// json_reports_schema reads; false when it cannot. The same of a report's text.
bool KeepJsonReport(const std::string& path);
bool KeepJsonText(const std::string& text);

// A field of an object, or null when it is no object or has no such field: for reading a report
// that may lack what a test looks for without ending the test.
const nlohmann::json& Field(const nlohmann::json& object, const char* name);

// A text field, or "" when it is none.
std::string TextField(const nlohmann::json& object, const char* name);
