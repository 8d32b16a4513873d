#include "cli/verify.h"

#include "common/format.h"

namespace tarnoset {

Json VerifyJson(const RunFindings& findings) {
  // No checks at all counts as not ok; otherwise a single differing image makes the whole result
  // false.
  bool ok = !findings.imageChecks.empty();
  Json images = Json::array();
  for (const ImageCheck& c : findings.imageChecks) {
    ok = ok && c.equal;
    // Partitions are numbered from 1 in the output, so index 0 shows as 1; a negative index
    // becomes null.
    Json j{{"name", c.name},       {"partition", c.partition < 0 ? Json(nullptr) : Json(c.partition + 1)},
           {"image", c.imagePath}, {"read_back", c.readBackPath},
           {"bytes", c.bytes},     {"equal", c.equal}};
    if (!c.equal) {
      j["first_different_block"] = c.firstDifferentBlock;
      j["flash_block"] = c.flashBlock;
      j["offset"] = c.firstDifferentOffset;
    }
    images.push_back(j);
  }
  return Json{{"ok", ok}, {"images", images}};
}

std::string VerifyText(const RunFindings& findings) {
  std::string text;
  for (const ImageCheck& c : findings.imageChecks) {
    if (c.equal) {
      text += Format("verify match: %s (%llu bytes)\n", c.name.c_str(), static_cast<unsigned long long>(c.bytes));
    } else if (c.imageUnreadable) {
      text += Format("verify FAILED: %s could not be read again to compare it with the flash\n", c.name.c_str());
    } else {
      text += Format("verify DIFFER: %s at its block %d (flash block %d), byte 0x%llX\n", c.name.c_str(),
                     c.firstDifferentBlock, c.flashBlock, static_cast<unsigned long long>(c.firstDifferentOffset));
    }
  }
  return text;
}

}  // namespace tarnoset
