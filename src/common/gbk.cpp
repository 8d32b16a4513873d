#include "common/gbk.h"

#include <iconv.h>
#include <cerrno>

#include "common/format.h"

namespace tarnoset {
namespace {

// One conversion with iconv, the whole input at once. Returns the offset of
// the first byte that could not be converted, or npos on success.
size_t Convert(const char* to, const char* from, std::string_view in, std::string& out) {
  out.clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  std::string buffer(in.size() * 4 + 16, '\0');
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outPtr = buffer.data();
  size_t outLeft = buffer.size();
  size_t failedAt = std::string_view::npos;
  if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    failedAt = in.size() - inLeft;
  } else if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    failedAt = in.size();
  }
  iconv_close(cd);
  if (failedAt != std::string_view::npos) return failedAt;
  buffer.resize(buffer.size() - outLeft);
  out = std::move(buffer);
  return std::string_view::npos;
}

}  // namespace

bool GbkToUtf8(std::string_view gbk, std::string& out, std::string* error) {
  // CP936 is Microsoft's GBK: it also maps 0x80 to the euro sign, as the
  // Windows tools that write these files do.
  const size_t bad = Convert("UTF-8", "CP936", gbk, out);
  if (bad == std::string_view::npos) return true;
  out.clear();
  if (error) *error = Format("not GBK text at byte %zu", bad);
  return false;
}

bool Utf8ToGbk(std::string_view utf8, std::string& out, std::string* error) {
  const size_t bad = Convert("CP936", "UTF-8", utf8, out);
  if (bad == std::string_view::npos) return true;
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
