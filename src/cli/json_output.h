#pragma once
// The one way tarnoset-cli writes JSON: one object per line, flushed at
// once, invalid UTF-8 replaced so that a byte from a handset or a file name
// can never make a line unparsable.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace tarnoset {

using Json = nlohmann::ordered_json;

inline std::string JsonText(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

inline void PrintJsonLine(std::FILE* stream, const Json& json) {
  const std::string text = JsonText(json);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

inline void PrintJson(const Json& json) { PrintJsonLine(stdout, json); }

}  // namespace tarnoset
