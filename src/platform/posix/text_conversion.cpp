#include "platform/text_conversion.h"

#include <iconv.h>

namespace tarnoset::platform {
namespace {

// One conversion with iconv, the whole input at once.
size_t Convert(const char* to, const char* from, std::string_view in, std::string& out) {
  out.clear();
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
  std::string buffer(in.size() * 4 + 16, '\0');
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outPtr = buffer.data();
  size_t outLeft = buffer.size();
  size_t failedAt = kConverted;
  if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    failedAt = in.size() - inLeft;
  } else if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    failedAt = in.size();
  }
  iconv_close(cd);
  if (failedAt != kConverted) return failedAt;
  buffer.resize(buffer.size() - outLeft);
  out = std::move(buffer);
  return kConverted;
}

}  // namespace

size_t ConvertGbkToUtf8(std::string_view gbk, std::string& out) { return Convert("UTF-8", "CP936", gbk, out); }

size_t ConvertUtf8ToGbk(std::string_view utf8, std::string& out) { return Convert("CP936", "UTF-8", utf8, out); }

}  // namespace tarnoset::platform
