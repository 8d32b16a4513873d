/*
 * Keeps a NAND chip's raw contents in one memory mapping, backed by an image file or by anonymous
 * memory. The mapping holds a header with the geometry and a factory bitmap, then one state byte
 * per block, then the raw blocks. A state of 0 means erased, whatever the data bytes hold, so a
 * fresh chip needs almost no storage. MaterializeBlock must turn a block into real 0xFF bytes
 * before anything is programmed into it, and ReleaseBlock makes it erased again. Both creators and
 * OpenFile check the geometry before they map anything.
 */
#include "sim/flash_image.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "common/format.h"

namespace tarnoset::sim {
namespace {

constexpr char kMagic[8] = {'T', 'N', 'S', 'F', 'L', 'A', 'S', 'H'};

// Reads errno, so call it before any other call can change it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAllAt(int fd, const uint8_t* bytes, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t done = pwrite(fd, bytes, n, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too, or the loop would never end.
    if (done <= 0) return false;
    bytes += done;
    n -= static_cast<size_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return true;
}

bool ReadAllAt(int fd, uint8_t* bytes, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t done = pread(fd, bytes, n, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    // 0 is the end of the file, so a file shorter than the requested range fails here.
    if (done <= 0) return false;
    bytes += done;
    n -= static_cast<size_t>(done);
    offset += static_cast<uint64_t>(done);
  }
  return true;
}

// The spare byte a maker writes 0x00 into on the first two pages of a block
// that left the factory bad: byte 0 on large-page parts, byte 5 on 512-byte
// pages.
void WriteFactoryMarks(FlashImage& image, uint32_t block) {
  const NandGeometry& g = image.Geometry();
  const uint32_t markByte = g.pageSize == 512 ? 5 : 0;
  // With too small a spare area there is no byte to mark, and only the header bitmap records the
  // block as bad.
  if (g.spareSize <= markByte) return;
  uint8_t* bytes = image.BlockBytes(block);
  for (uint32_t page = 0; page < 2 && page < g.PagesPerBlock(); ++page) {
    // The spare bytes follow the page's data bytes. With 2048 data bytes in a raw page of 2112,
    // the mark of page 1 is at 2112 + 2048 + 0 = 4160 from the start of the block.
    bytes[uint64_t{page} * g.RawPageSize() + g.pageSize + markByte] = 0x00;
  }
}

// Describe indexes the bitmap with these numbers unchecked, so both creators call this first.
// Duplicates are accepted.
std::string CheckBadList(const NandGeometry& g, const std::vector<uint32_t>& badBlocks) {
  for (uint32_t b : badBlocks) {
    if (b >= g.blockCount) return Format("bad block %u is not on a chip of %u blocks", b, g.blockCount);
  }
  return {};
}

}  // namespace

FlashImage::~FlashImage() {
  if (base_ != nullptr) munmap(base_, mappedBytes_);
}

// The state table is rounded up to whole 4096-byte units: 1024 blocks take 4096 bytes after the
// header, 4097 blocks take 8192.
uint64_t FlashImage::DataOffset(uint32_t blockCount) {
  return kImageHeaderBytes + (uint64_t{blockCount} + 4095) / 4096 * 4096;
}

// Needs chip_.geometry set, since data_ is placed by the block count. Without `writable`, a store
// through the mapping faults, so blocks can't be materialized or released.
bool FlashImage::Map(size_t bytes, bool writable, std::string& error) {
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  // A shared mapping carries stores through to the file. Anonymous memory starts as zeros, which
  // already reads as every block erased, and takes up memory only for the pages touched.
  void* p = fd_ ? mmap(nullptr, bytes, prot, MAP_SHARED, fd_.Get(), 0)
                : mmap(nullptr, bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    error = Errno("cannot map the flash");
    return false;
  }
  base_ = static_cast<uint8_t*>(p);
  mappedBytes_ = bytes;
  states_ = base_ + kImageHeaderBytes;
  data_ = base_ + DataOffset(chip_.geometry.blockCount);
  return true;
}

void FlashImage::Describe(const std::vector<uint32_t>& badBlocks) {
  const NandGeometry& g = chip_.geometry;
  std::memcpy(base_, kMagic, sizeof kMagic);
  StoreLe32(base_ + 8, kImageFormatVersion);
  StoreLe32(base_ + 12, static_cast<uint32_t>(DataOffset(g.blockCount)));
  StoreLe32(base_ + 16, g.blockCount);
  StoreLe32(base_ + 20, g.blockSize);
  StoreLe32(base_ + 24, g.pageSize);
  StoreLe32(base_ + 28, g.spareSize);
  std::memcpy(base_ + 32, chip_.id.data(), 4);
  uint8_t* bitmap = base_ + kImageBitmapOffset;
  std::memset(bitmap, 0, 2048);
  // A set bit is a good block and a cleared one is factory bad. Block 10 is bit 2 of byte 1.
  for (uint32_t b = 0; b < g.blockCount; ++b) bitmap[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  for (uint32_t b : badBlocks) bitmap[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
  // Counted from the finished bitmap, so a block listed twice in badBlocks counts once.
  StoreLe32(base_ + 36, static_cast<uint32_t>(FactoryBadBlocks().size()));
  StoreLe32(base_ + 40, kImageHeaderBytes);
}

std::unique_ptr<FlashImage> FlashImage::CreateInMemory(const ChipModel& chip, const std::vector<uint32_t>& badBlocks,
                                                       std::string& error) {
  error = CheckGeometry(chip.geometry);
  if (error.empty()) error = CheckBadList(chip.geometry, badBlocks);
  if (!error.empty()) return nullptr;
  std::unique_ptr<FlashImage> image(new FlashImage());
  image->chip_ = chip;
  if (!image->Map(DataOffset(chip.geometry.blockCount) + chip.geometry.RawBytes(), true, error)) return nullptr;
  image->Describe(badBlocks);
  for (uint32_t b : image->FactoryBadBlocks()) {
    // Fill first, mark second: materializing writes 0xFF over the whole block and would wipe the
    // marks.
    if (!image->MaterializeBlock(b, error)) return nullptr;
    WriteFactoryMarks(*image, b);
  }
  return image;
}

std::unique_ptr<FlashImage> FlashImage::CreateFile(const std::string& path, const ChipModel& chip,
                                                   const std::vector<uint32_t>& badBlocks, std::string& error) {
  error = CheckGeometry(chip.geometry);
  if (error.empty()) error = CheckBadList(chip.geometry, badBlocks);
  if (!error.empty()) return nullptr;
  std::unique_ptr<FlashImage> image(new FlashImage());
  image->chip_ = chip;
  image->path_ = path;
  // O_EXCL refuses an existing file, so the unlink on a later failure can only remove the file
  // created here.
  image->fd_.Reset(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!image->fd_) {
    error = Errno("cannot create image file " + path);
    return nullptr;
  }
  flock(image->fd_.Get(), LOCK_EX | LOCK_NB);
  const uint64_t dataOffset = DataOffset(chip.geometry.blockCount);
  const uint64_t total = dataOffset + chip.geometry.RawBytes();
  // The header and the state table are written for real (no holes), so the
  // mapping never faults on them; the data area starts as one hole.
  std::vector<uint8_t> head(dataOffset, 0);
  // The zeros written here also set every block's state to erased.
  bool ok = WriteAllAt(image->fd_.Get(), head.data(), head.size(), 0) &&
            ftruncate(image->fd_.Get(), static_cast<off_t>(total)) == 0;
  if (ok)
    ok = image->Map(total, true, error);
  else
    error = Errno("cannot write image file " + path);
  if (ok) {
    image->Describe(badBlocks);
    for (uint32_t b : image->FactoryBadBlocks()) {
      if (!(ok = image->MaterializeBlock(b, error))) break;
      WriteFactoryMarks(*image, b);
    }
  }
  // Flushed before success is reported, so a disk error fails the creation.
  if (ok) ok = image->Flush(error);
  if (!ok) {
    unlink(path.c_str());
    return nullptr;
  }
  return image;
}

std::unique_ptr<FlashImage> FlashImage::OpenFile(const std::string& path, bool writable, std::string& error) {
  std::unique_ptr<FlashImage> image(new FlashImage());
  image->path_ = path;
  image->fd_.Reset(open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!image->fd_) {
    error = Errno("cannot open image file " + path);
    return nullptr;
  }
  // Only writers take the lock; a read-only open succeeds even while a writer holds it.
  if (writable && flock(image->fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
    error = "image file " + path + " is in use by another handset-sim";
    return nullptr;
  }
  struct stat st {};
  uint8_t head[48] = {};
  if (fstat(image->fd_.Get(), &st) != 0 || !ReadAllAt(image->fd_.Get(), head, sizeof head, 0) ||
      std::memcmp(head, kMagic, sizeof kMagic) != 0) {
    error = path + " is not a handset-sim flash image";
    return nullptr;
  }
  // Checked before the other fields are read, as their layout belongs to this version.
  if (LoadLe32(head + 8) != kImageFormatVersion) {
    error = Format("%s: image format version %u is not supported", path.c_str(), LoadLe32(head + 8));
    return nullptr;
  }
  ChipModel& chip = image->chip_;
  chip.geometry = {LoadLe32(head + 16), LoadLe32(head + 20), LoadLe32(head + 24), LoadLe32(head + 28)};
  std::memcpy(chip.id.data(), head + 32, 4);
  // These numbers come from the file, so they are checked before any offset or size is computed
  // from them.
  const std::string bad = CheckGeometry(chip.geometry);
  if (!bad.empty()) {
    error = path + ": damaged header (" + bad + ")";
    return nullptr;
  }
  const uint64_t dataOffset = DataOffset(chip.geometry.blockCount);
  const uint64_t total = dataOffset + chip.geometry.RawBytes();
  // The size must match exactly, because touching mapped pages beyond the end of the file raises
  // SIGBUS.
  if (LoadLe32(head + 12) != dataOffset || LoadLe32(head + 40) != kImageHeaderBytes ||
      static_cast<uint64_t>(st.st_size) != total) {
    error = Format("%s: damaged or truncated image (%lld bytes, expected %llu)", path.c_str(),
                   static_cast<long long>(st.st_size), static_cast<unsigned long long>(total));
    return nullptr;
  }
  if (!image->Map(total, writable, error)) return nullptr;
  for (uint32_t b = 0; b < chip.geometry.blockCount; ++b) {
    if (image->states_[b] > 1) {
      error = Format("%s: damaged block state table (block %u)", path.c_str(), b);
      return nullptr;
    }
  }
  return image;
}

bool FlashImage::IsFactoryBad(uint32_t block) const {
  // A block beyond the chip counts as bad, which also keeps the bitmap index in range.
  if (block >= chip_.geometry.blockCount) return true;
  return (base_[kImageBitmapOffset + block / 8] & (1u << (block % 8))) == 0;
}

std::vector<uint32_t> FlashImage::FactoryBadBlocks() const {
  std::vector<uint32_t> bad;
  for (uint32_t b = 0; b < chip_.geometry.blockCount; ++b) {
    if (IsFactoryBad(b)) bad.push_back(b);
  }
  return bad;
}

bool FlashImage::MaterializeBlock(uint32_t block, std::string& error) {
  // A block already in use keeps its contents.
  if (states_[block] != 0) return true;
  const uint64_t size = Geometry().RawBlockSize();
  if (!fd_) {
    std::memset(BlockBytes(block), 0xFF, size);
  } else {
    // Written with pwrite rather than through the mapping: on a full disk pwrite returns an error,
    // while a store into a hole would raise SIGBUS. A raw block of 135168 bytes goes out as 65536
    // + 65536 + 4096.
    static const std::vector<uint8_t> ff(65536, 0xFF);
    const uint64_t start = static_cast<uint64_t>(BlockBytes(block) - base_);
    for (uint64_t done = 0; done < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(ff.size(), size - done));
      if (!WriteAllAt(fd_.Get(), ff.data(), n, start + done)) {
        error = Errno(Format("image file %s: cannot store block %u", path_.c_str(), block));
        // Give back what was reserved; the block stays erased.
        fallocate(fd_.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(size));
        return false;
      }
      done += n;
    }
  }
  // Set only once the whole block is 0xFF, so a failed fill leaves it erased.
  states_[block] = 1;
  return true;
}

void FlashImage::ReleaseBlock(uint32_t block) {
  if (states_[block] == 0) return;
  states_[block] = 0;
  const uint64_t size = Geometry().RawBlockSize();
  uint8_t* bytes = BlockBytes(block);
  if (fd_) {
    // A file system without hole punching keeps the bytes; the state says
    // erased all the same.
    fallocate(fd_.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(bytes - base_),
              static_cast<off_t>(size));
    return;
  }
  const uintptr_t pageBytes = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start rounds up and the end rounds down, so pages shared with neighbouring blocks stay.
  // With 4096-byte pages, a block at 5000 of 10000 bytes drops only 8192 to 12288. Dropped pages
  // read as zeros, not 0xFF, until MaterializeBlock refills them.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(bytes) + pageBytes - 1) / pageBytes * pageBytes;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(bytes) + size) / pageBytes * pageBytes;
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

bool FlashImage::Flush(std::string& error) {
  // An image in memory has nothing to write and succeeds.
  if (!fd_ || base_ == nullptr) return true;
  // msync writes out stores made through the mapping; fsync adds the file's own metadata.
  if (msync(base_, mappedBytes_, MS_SYNC) != 0 || fsync(fd_.Get()) != 0) {
    error = Errno("cannot write image file " + path_);
    return false;
  }
  return true;
}

}  // namespace tarnoset::sim
