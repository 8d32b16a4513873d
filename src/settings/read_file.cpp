#include "settings/read_file.h"

#include <iconv.h>
#include <sys/stat.h>
#include <cerrno>

#include "common/files.h"

namespace tarnoset {

bool ReadRegularFile(const std::string& path, std::string& out, std::string& error, uint64_t maxBytes) {
  out.clear();
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  return ReadWholeFile(path, out, &error, maxBytes);
}

bool DecodeGbkText(std::string_view gbk, std::string& utf8, std::string& error) {
  utf8.clear();
  // CP936 is Microsoft's GBK (0x80 is the euro sign), as the Windows tools
  // that write these files have it.
  iconv_t cd = iconv_open("UTF-8", "CP936");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    error = "no GBK converter";
    return false;
  }
  // A GBK character is at most 2 bytes and becomes at most 3 in UTF-8; the
  // euro sign turns 1 byte into 3.
  std::string buffer(gbk.size() * 3 + 16, '\0');
  char* in = const_cast<char*>(gbk.data());
  size_t inLeft = gbk.size();
  char* out = buffer.data();
  size_t outLeft = buffer.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) {  // E2BIG cannot happen with this buffer
      iconv_close(cd);
      error = "cannot convert GBK text";
      return false;
    }
    // `in` stands at the byte that starts no character: one '?' for it.
    *out++ = '?';
    --outLeft;
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  buffer.resize(buffer.size() - outLeft);
  utf8 = std::move(buffer);
  return true;
}

}  // namespace tarnoset
