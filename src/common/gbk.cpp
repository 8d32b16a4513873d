#include "common/gbk.h"

#include "common/format.h"
#include "platform/text_conversion.h"

namespace tarnoset {

bool GbkToUtf8(std::string_view gbk, std::string& out, std::string* error) {
  // Code page 936 maps 0x80 to the euro sign, as the Windows tools that
  // write these files do.
  const size_t bad = platform::ConvertGbkToUtf8(gbk, out);
  if (bad == platform::kConverted) return true;
  out.clear();
  if (error) *error = Format("not GBK text at byte %zu", bad);
  return false;
}

bool Utf8ToGbk(std::string_view utf8, std::string& out, std::string* error) {
  const size_t bad = platform::ConvertUtf8ToGbk(utf8, out);
  if (bad == platform::kConverted) return true;
  out.clear();
  if (error) *error = Format("text at byte %zu cannot be written as GBK", bad);
  return false;
}

std::string GbkForDisplay(std::string_view bytes) {
  std::string out;
  std::string piece;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t len = (c >= 0x81 && c <= 0xFE && i + 1 < bytes.size()) ? 2 : 1;
    if (c < 0x20 || c == 0x7F) {
      out += Format("\\x%02X", c);
    } else if (GbkToUtf8(bytes.substr(i, len), piece)) {
      out += piece;
    } else {
      len = 1;
      out += Format("\\x%02X", c);
    }
    i += len;
  }
  return out;
}

}  // namespace tarnoset
