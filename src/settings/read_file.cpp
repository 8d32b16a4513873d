#include "settings/read_file.h"

#include "common/files.h"
#include "platform/text_conversion.h"

namespace tarnoset {

bool ReadRegularFile(const std::string& path, std::string& out, std::string& error, uint64_t maxBytes) {
  out.clear();
  if (platform::KindOf(path) == platform::FileKind::kOther) {
    error = path + " is not a regular file";
    return false;
  }
  return ReadWholeFile(path, out, &error, maxBytes);
}

bool DecodeGbkText(std::string_view gbk, std::string& utf8, std::string& error) {
  utf8.clear();
  // CP936 is Microsoft's GBK (0x80 is the euro sign), as the Windows tools
  // that write these files have it.
  std::string piece;
  if (platform::ConvertGbkToUtf8("A", piece) != platform::kConverted) {
    error = "no GBK converter";
    return false;
  }
  // A GBK character is at most 2 bytes and becomes at most 3 in UTF-8.
  std::string text;
  text.reserve(gbk.size() + gbk.size() / 2);
  // In small pieces, so that a file full of bad bytes costs no more than a
  // piece's conversion for each.
  constexpr size_t kPiece = 256;
  size_t at = 0;
  while (at < gbk.size()) {
    const std::string_view part = gbk.substr(at, kPiece);
    const size_t bad = platform::ConvertGbkToUtf8(part, piece);
    if (bad == platform::kConverted) {
      text += piece;
      at += part.size();
      continue;
    }
    if (bad > 0 && platform::ConvertGbkToUtf8(part.substr(0, bad), piece) == platform::kConverted) text += piece;
    // A lead byte at the end of a piece may have its trail in the next one.
    if (bad > 0 && bad + 1 >= part.size() && at + part.size() < gbk.size()) {
      at += bad;
      continue;
    }
    // `bad` stands at the byte that starts no character: one '?' for it.
    text += '?';
    at += bad + 1;
  }
  utf8 = std::move(text);
  return true;
}

}  // namespace tarnoset
