/*
 * Turns a flash image into JSON and that JSON into readable text, without changing the image.
 * DescribeImage and DescribeBlock fetch block contents through BlockBytes, so an erased block
 * looks like 0xFF here whatever its file range holds. The two text functions see just the JSON, so
 * a key renamed or retyped in a builder must change in its printer too. A manager block or
 * partition table that was not found is stored as null, which the printer tests before reading any
 * field inside.
 */
#include "sim/inspect.h"

#include "common/format.h"
#include "sim/handset_io.h"
#include "sim/ram_loader.h"

namespace tarnoset::sim {
namespace {

// Digits must stay lower case: DescribeBlockText recognises 0xFF bytes by looking for 'f'.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// Bytes of a name field up to its first zero, shown as text where printable.
std::string NameText(const uint8_t* p, size_t n) {
  // A name that fills all n bytes needs no terminating zero. Other bytes become escapes, such as
  // 0x1B to \x1B, so the result is plain ASCII and valid in JSON.
  std::string s;
  for (size_t i = 0; i < n && p[i] != 0; ++i) {
    s += (p[i] >= 0x20 && p[i] < 0x7F) ? std::string(1, static_cast<char>(p[i])) : Format("\\x%02X", p[i]);
  }
  return s;
}

// Zero and 0xFFFFFFFF, which erased flash reads as, both mark an unused entry.
bool Filled(uint32_t offset) { return offset != 0 && offset != 0xFFFFFFFFu; }

// Entry 0 lies at kTableV3Last and each later one 24 bytes lower, so entry 2 starts 48 bytes below
// it. The first unused offset ends the table, and entries below such a gap are not reported. The
// length of block0 is not checked here; it must reach the end of entry 0.
nlohmann::json TableV3(const std::string& block0) {
  nlohmann::json entries = nlohmann::json::array();
  const auto* d = reinterpret_cast<const uint8_t*>(block0.data());
  for (uint32_t k = 0; k < 32; ++k) {
    const uint8_t* e = d + kTableV3Last - 24 * k;
    if (!Filled(LoadLe32(e))) break;
    entries.push_back({{"index", k},
                       {"offset", Hex32(LoadLe32(e))},
                       {"size", Hex32(LoadLe32(e + 4))},
                       {"flag", Hex32(LoadLe32(e + 8))},
                       {"id", Hex32(LoadLe32(e + 12))},
                       {"name", NameText(e + 16, 8)}});
  }
  return entries;
}

// Walks downwards like TableV3, in steps of 64 bytes. The name takes bytes 28 to 35 and the tail
// 44 to 63; bytes 36 to 43 are not reported.
nlohmann::json TableV2(const std::string& block0) {
  nlohmann::json entries = nlohmann::json::array();
  const auto* d = reinterpret_cast<const uint8_t*>(block0.data());
  for (uint32_t k = 0; k < 16; ++k) {
    const uint8_t* e = d + kTableV2Last - 64 * k;
    if (!Filled(LoadLe32(e))) break;
    entries.push_back({{"index", k},
                       {"offset", Hex32(LoadLe32(e))},
                       {"size", Hex32(LoadLe32(e + 4))},
                       {"content_size", Hex32(LoadLe32(e + 8))},
                       {"protected", Hex32(LoadLe32(e + 12))},
                       {"shadow", Hex32(LoadLe32(e + 16))},
                       {"shadow_address", Hex32(LoadLe32(e + 20))},
                       {"execute_address", Hex32(LoadLe32(e + 24))},
                       {"name", NameText(e + 28, 8)},
                       {"tail", Hex(e + 44, 20)}});
  }
  return entries;
}

}  // namespace

// The block number must be below the chip's block count; it is not checked here.
std::string BlockBytes(const FlashImage& image, uint32_t block, bool withSpare) {
  const NandGeometry& g = image.Geometry();
  std::string out;
  if (!image.BlockHoldsData(block)) {
    out.assign(withSpare ? g.RawBlockSize() : g.blockSize, '\xFF');
    return out;
  }
  const auto* bytes = reinterpret_cast<const char*>(image.BlockBytes(block));
  if (withSpare) return std::string(bytes, g.RawBlockSize());
  out.reserve(g.blockSize);
  // Pages are copied one at a time to leave out the spare bytes between them. With pages of 2048 +
  // 64 bytes, page 1 is read from offset 2112 and lands at 2048 in the result.
  for (uint32_t p = 0; p < g.PagesPerBlock(); ++p) out.append(bytes + uint64_t{p} * g.RawPageSize(), g.pageSize);
  return out;
}

nlohmann::json DescribeImage(const FlashImage& image) {
  const NandGeometry& g = image.Geometry();
  nlohmann::json s;
  s["chip"] = {{"id", IdText(image.Id())}, {"blocks", g.blockCount},    {"block_size", g.blockSize},
               {"page_size", g.pageSize},  {"spare_size", g.spareSize}, {"pages_per_block", g.PagesPerBlock()}};
  s["bad_blocks"] = image.FactoryBadBlocks();
  nlohmann::json written = nlohmann::json::array();
  for (uint32_t b = 0; b < g.blockCount; ++b) {
    if (image.BlockHoldsData(b)) written.push_back(b);
  }
  s["blocks_with_data"] = written;

  nlohmann::json copies = nlohmann::json::array();
  nlohmann::json manager = nullptr;
  // In a smaller block the check of the closing magic word would read past the end of the data.
  if (g.blockSize >= kManagerBlockBytes) {
    // Searches from the last block down, so the highest valid copy supplies the count and map. The
    // counter is signed and 64 bits wide because it has to reach -1 for the loop to end.
    for (int64_t b = int64_t{g.blockCount} - 1; b >= 0; --b) {
      const auto block = static_cast<uint32_t>(b);
      if (!image.BlockHoldsData(block)) continue;
      const std::string data = BlockBytes(image, block, false);
      const auto* d = reinterpret_cast<const uint8_t*>(data.data());
      if (LoadLe32(d) != kManagerBlockMagic || LoadLe32(d + kManagerBlockBytes - 4) != kManagerBlockMagic) continue;
      copies.push_back(block);
      // Lower copies are listed by number only; their contents may differ from the map shown.
      if (!manager.is_null()) continue;
      nlohmann::json map = nlohmann::json::object();
      for (uint32_t e = 0; e < 1024; ++e) {
        const uint32_t v = LoadLe32(d + 8 + 4 * e);
        // Zero entries are left out to keep the map short. Values are all stored as strings, so a
        // word of 0x10 becomes "16" beside "bad" and "in use", and the printer can read each the
        // same way.
        if (v != 0) map[std::to_string(e)] = v == 0xFFFFFFFFu ? "bad" : v == 0xFFFFFFFAu ? "in use" : std::to_string(v);
      }
      manager = {{"block", block}, {"count", LoadLe32(d + 4)}, {"map", map}};
    }
  }
  // Added after the loop because the list is still growing when the manager is described. It
  // includes the described block itself.
  if (!manager.is_null()) manager["copies"] = copies;
  s["manager_block"] = manager;

  nlohmann::json table = nullptr;
  if (g.blockSize >= kFirstBlockCounterOffset + 4 && image.BlockHoldsData(0)) {
    const std::string block0 = BlockBytes(image, 0, false);
    const auto* d = reinterpret_cast<const uint8_t*>(block0.data());
    const uint32_t magic = LoadLe32(d + kBootMagicOffset);
    const uint8_t version = d[kBootVersionOffset];
    // The version byte decides which table the block holds; the other
    // layout's offsets hold parts of it or of the boot code.
    const std::string layout = version == 3 ? "v3" : "v2";
    // The entries are stored under the layout's own name, so a reader needs "layout" to find them.
    // Versions other than 3 are read as v2, and a wrong magic only clears magic_ok; the table is
    // decoded anyway.
    table = {{"magic", Hex32(magic)},
             {"magic_ok", magic == 0x01234567u || magic == 0x01234576u},
             {"version", version},
             {"layout", layout},
             {layout, version == 3 ? TableV3(block0) : TableV2(block0)},
             {"first_block_counter", LoadLe32(d + kFirstBlockCounterOffset)}};
  }
  s["partition_table"] = table;
  return s;
}

std::string DescribeImageText(const nlohmann::json& s) {
  const nlohmann::json& c = s["chip"];
  std::string out =
      Format("chip %s: %u blocks of %u bytes, pages of %u + %u bytes (%u per block)\n",
             c["id"].get<std::string>().c_str(), c["blocks"].get<uint32_t>(), c["block_size"].get<uint32_t>(),
             c["page_size"].get<uint32_t>(), c["spare_size"].get<uint32_t>(), c["pages_per_block"].get<uint32_t>());
  auto list = [](const nlohmann::json& blocks) {
    std::string t;
    for (const auto& b : blocks) t += (t.empty() ? "" : " ") + std::to_string(b.get<uint32_t>());
    return t.empty() ? std::string("none") : t;
  };
  out += "factory bad blocks: " + list(s["bad_blocks"]) + "\n";
  out += "blocks holding data: " + list(s["blocks_with_data"]) + "\n";
  const nlohmann::json& m = s["manager_block"];
  if (m.is_null()) {
    out += "manager block: none\n";
  } else {
    out += Format("manager block: block %u (copies: %s), count %u\n", m["block"].get<uint32_t>(),
                  list(m["copies"]).c_str(), m["count"].get<uint32_t>());
    // Keys are strings and come out in text order, so block 10 is printed before block 2.
    for (const auto& [block, entry] : m["map"].items()) {
      out += "  block " + block + " -> " + entry.get<std::string>() + "\n";
    }
  }
  const nlohmann::json& t = s["partition_table"];
  if (t.is_null()) {
    out += "partition table: block 0 is erased\n";
    return out;
  }
  out += Format("block 0: magic %s%s, version %u (%s layout), first block counter 0x%08X\n",
                t["magic"].get<std::string>().c_str(), t["magic_ok"].get<bool>() ? "" : " (not a boot image)",
                t["version"].get<uint32_t>(), t["layout"].get<std::string>().c_str(),
                t["first_block_counter"].get<uint32_t>());
  const std::string layout = t["layout"].get<std::string>();
  out += Format("  %s table: %zu entries\n", layout.c_str(), t[layout].size());
  for (const auto& e : t[layout]) {
    out += Format("    #%u name '%s' offset %s size %s\n", e["index"].get<uint32_t>(),
                  e["name"].get<std::string>().c_str(), e["offset"].get<std::string>().c_str(),
                  e["size"].get<std::string>().c_str());
  }
  return out;
}

// Without a page number every page is listed; one beyond the block leaves "pages" empty. "erased"
// comes from the block's state, not its bytes, so a block holding nothing but 0xFF can still be
// reported as not erased.
nlohmann::json DescribeBlock(const FlashImage& image, uint32_t block, std::optional<uint32_t> page) {
  const NandGeometry& g = image.Geometry();
  const std::string raw = BlockBytes(image, block, true);
  nlohmann::json pages = nlohmann::json::array();
  for (uint32_t p = 0; p < g.PagesPerBlock(); ++p) {
    if (page && *page != p) continue;
    const auto* d = reinterpret_cast<const uint8_t*>(raw.data()) + uint64_t{p} * g.RawPageSize();
    pages.push_back({{"page", p}, {"data", Hex(d, g.pageSize)}, {"spare", Hex(d + g.pageSize, g.spareSize)}});
  }
  return {
      {"block", block}, {"bad", image.IsFactoryBad(block)}, {"erased", !image.BlockHoldsData(block)}, {"pages", pages}};
}

std::string DescribeBlockText(const nlohmann::json& b) {
  std::string out = Format("block %u%s%s\n", b["block"].get<uint32_t>(), b["bad"].get<bool>() ? " (bad)" : "",
                           b["erased"].get<bool>() ? " (erased)" : "");
  for (const auto& p : b["pages"]) {
    for (const char* part : {"data", "spare"}) {
      const std::string hex = p[part].get<std::string>();
      if (hex.find_first_not_of('f') == std::string::npos) {
        out += Format("page %u %s: all 0xFF (%zu bytes)\n", p["page"].get<uint32_t>(), part, hex.size() / 2);
        continue;
      }
      out += Format("page %u %s:\n", p["page"].get<uint32_t>(), part);
      // Each row covers 64 hex digits, or 32 bytes, so the second row is labelled 0020. Offsets
      // restart at 0 for the spare part, and the last row may be shorter.
      for (size_t i = 0; i < hex.size(); i += 64) {
        out += Format("  %04zx:", i / 2);
        for (size_t k = i; k < std::min(hex.size(), i + 64); k += 2) out += " " + hex.substr(k, 2);
        out += "\n";
      }
    }
  }
  return out;
}

}  // namespace tarnoset::sim
