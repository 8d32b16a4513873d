// The trace formatter with arbitrary formats, argument lists and buffer
// sizes, and the record parser of orvask-trace with arbitrary files.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/trace.h"
#include "driver/trace_format.h"

using namespace tarnoset;

namespace {

// Hands out the input front to back. Reads past the end give zeros, so even an empty input drives
// every choice below to a valid value.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return offset_ >= size_; }
  uint8_t Byte() { return Empty() ? 0 : data_[offset_++]; }
  uint64_t Word() {
    uint64_t v = 0;
    // The first byte ends up highest: 01 followed by seven zero bytes gives 0x0100000000000000.
    for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
    return v;
  }
  std::string_view Rest() {
    const size_t at = offset_ < size_ ? offset_ : size_;
    offset_ = size_;
    return {reinterpret_cast<const char*>(data_ + at), size_ - at};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The + 1 lets the size reach 0 as well, the case with no room even for a terminator.
  const size_t bufferSize = in.Byte() % (orvask::kTraceBufferSize + 1);
  const size_t count = in.Byte() % 8;
  std::vector<std::string> texts;
  std::vector<std::u16string> wides;
  // The arguments keep pointers into these strings. Growth would move the strings, and the
  // characters of a short one with it, so room for one string per argument is set aside first.
  texts.reserve(count);
  wides.reserve(count);
  std::vector<orvask::TraceArg> args;
  for (size_t i = 0; i < count; ++i) {
    switch (in.Byte() % 6) {
      case 0: args.emplace_back(static_cast<unsigned long long>(in.Word())); break;
      case 1: {
        std::string text;
        for (size_t n = in.Byte() % 64; n > 0; --n) text.push_back(static_cast<char>(in.Byte()));
        texts.push_back(text);
        args.emplace_back(texts.back().c_str());
        break;
      }
      case 2:
      case 3: {
        std::u16string text;
        for (size_t n = in.Byte() % 64; n > 0; --n) text.push_back(static_cast<char16_t>(in.Byte() << 8 | in.Byte()));
        wides.push_back(text);
        // A counted string may claim any length up to its units.
        const size_t claimed = wides.back().empty() ? 0 : in.Byte() % (wides.back().size() + 1);
        // Odd positions pass a bare pointer, even ones a pointer with a length. With 3 units and a
        // byte of 6, the claimed length is 6 % 4 = 2.
        args.push_back(i % 2 ? orvask::TraceArg(wides.back().c_str())
                             : orvask::TraceArg::Counted(wides.back().data(), claimed));
        break;
      }
      case 4: args.emplace_back(orvask::TraceIrp{in.Byte(), in.Byte(), in.Byte(), in.Byte() % 3u, in.Byte()}); break;
      default: args.emplace_back(static_cast<const char*>(nullptr)); break;
    }
  }
  // Taken last because it uses up the reader. The format is chosen independently of the arguments,
  // so the two may disagree in number and kind.
  const std::string_view format = in.Rest();
  std::vector<char> buffer(bufferSize);
  const size_t written = orvask::FormatTrace(buffer, format, args);
  // The count excludes the terminator: a buffer of 16 holds at most 15 characters. The bound is
  // tested first, so the index stays inside the buffer.
  if (bufferSize > 0 && (written >= bufferSize || buffer[written] != '\0')) {
    std::fprintf(stderr, "fuzz_trace_format: %zu characters in a buffer of %zu\n", written, bufferSize);
    std::abort();
  }
  if (bufferSize == 0 && written != 0) std::abort();

  size_t truncated = 0;
  // Starts again from the first input byte, including those already spent on the formatter.
  for (const auto& record : orvask::ParseTraceRecords({data, size}, &truncated)) {
    if (orvask::FormatTraceRecord(record).empty()) std::abort();
  }
  return 0;
}
