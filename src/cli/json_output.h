#pragma once
// The one way tarnoset-cli writes JSON: one object per line, flushed at
// once, invalid UTF-8 replaced so that a byte from a handset or a file name
// can never make a line unparsable. Every object carries the schema version
// of the stream (docs/events.md) and, in a run on several handsets, the
// handset it belongs to.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace tarnoset {

using Json = nlohmann::ordered_json;

// The version of the --json stream; raised when a field changes meaning or
// goes away (new fields and events keep it).
inline constexpr int kEventSchema = 1;

inline std::string JsonText(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `json` with "handset" (when given) and "schema" after its own fields.
inline Json Stamped(const Json& json, const std::string& handset = {}) {
  Json out = json;
  if (!handset.empty()) out["handset"] = handset;
  out["schema"] = kEventSchema;
  return out;
}

inline void PrintJsonLine(std::FILE* stream, const Json& json, const std::string& handset = {}) {
  // One write per line: the lines of handsets run side by side never mix.
  const std::string text = JsonText(Stamped(json, handset)) + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

inline void PrintJson(const Json& json) { PrintJsonLine(stdout, json); }

}  // namespace tarnoset
