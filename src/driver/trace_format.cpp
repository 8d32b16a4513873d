/*
 * Turns a printf-like format and typed arguments into bounded text for trace lines. FormatTrace
 * walks the format once and takes arguments strictly in order, so a "*" width uses up an argument
 * before the value it applies to. Output goes through a Writer, which drops what does not fit and
 * keeps room for the closing NUL. I/O requests are reduced to a few plain values by TraceIrp::From
 * when the argument is made, and PutIrp later turns those values into names through the tables,
 * falling back to hex for codes without a name.
 */
#include "driver/trace_format.h"

namespace tarnoset::orvask {

namespace {

using namespace kernel;

// Indexed directly by the major code, so the order is the numbering: 0x0E must land on
// IRP_MJ_DEVICE_CONTROL. An entry added or removed in the middle renames each code after it.
constexpr const char* kMajorNames[] = {
    "IRP_MJ_CREATE",
    "IRP_MJ_CREATE_NAMED_PIPE",
    "IRP_MJ_CLOSE",
    "IRP_MJ_READ",
    "IRP_MJ_WRITE",
    "IRP_MJ_QUERY_INFORMATION",
    "IRP_MJ_SET_INFORMATION",
    "IRP_MJ_QUERY_EA",
    "IRP_MJ_SET_EA",
    "IRP_MJ_FLUSH_BUFFERS",
    "IRP_MJ_QUERY_VOLUME_INFORMATION",
    "IRP_MJ_SET_VOLUME_INFORMATION",
    "IRP_MJ_DIRECTORY_CONTROL",
    "IRP_MJ_FILE_SYSTEM_CONTROL",
    "IRP_MJ_DEVICE_CONTROL",
    "IRP_MJ_INTERNAL_DEVICE_CONTROL",
    "IRP_MJ_SHUTDOWN",
    "IRP_MJ_LOCK_CONTROL",
    "IRP_MJ_CLEANUP",
    "IRP_MJ_CREATE_MAILSLOT",
    "IRP_MJ_QUERY_SECURITY",
    "IRP_MJ_SET_SECURITY",
    "IRP_MJ_POWER",
    "IRP_MJ_SYSTEM_CONTROL",
    "IRP_MJ_DEVICE_CHANGE",
    "IRP_MJ_QUERY_QUOTA",
    "IRP_MJ_SET_QUOTA",
    "IRP_MJ_PNP",
};

// The driver's table: 0x0D prints "Nowt" and the filter request sits in the
// slot after it.
constexpr const char* kPnpNames[] = {
    "IRP_MN_START_DEVICE",
    "IRP_MN_QUERY_REMOVE_DEVICE",
    "IRP_MN_REMOVE_DEVICE",
    "IRP_MN_CANCEL_REMOVE_DEVICE",
    "IRP_MN_STOP_DEVICE",
    "IRP_MN_QUERY_STOP_DEVICE",
    "IRP_MN_CANCEL_STOP_DEVICE",
    "IRP_MN_QUERY_DEVICE_RELATIONS",
    "IRP_MN_QUERY_INTERFACE",
    "IRP_MN_QUERY_CAPABILITIES",
    "IRP_MN_QUERY_RESOURCES",
    "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
    "IRP_MN_QUERY_DEVICE_TEXT",
    "Nowt",
    "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
    "IRP_MN_READ_CONFIG",
    "IRP_MN_WRITE_CONFIG",
    "IRP_MN_EJECT",
    "IRP_MN_SET_LOCK",
    "IRP_MN_QUERY_ID",
    "IRP_MN_QUERY_PNP_DEVICE_STATE",
    "IRP_MN_QUERY_BUS_INFORMATION",
    "IRP_MN_DEVICE_USAGE_NOTIFICATION",
    "IRP_MN_SURPRISE_REMOVAL",
    "IRP_MN_QUERY_LEGACY_BUS_INFORMATION",
};

constexpr const char* kPowerNames[] = {
    "IRP_MN_WAIT_WAKE",
    "IRP_MN_POWER_SEQUENCE",
    "IRP_MN_SET_POWER",
    "IRP_MN_QUERY_POWER",
};

// Slot 10 has no name, and the null there keeps IRP_MN_REGINFO_EX at index 11. Minor 10 therefore
// prints as 0000000A.
constexpr const char* kWmiNames[] = {
    "IRP_MN_QUERY_ALL_DATA",
    "IRP_MN_QUERY_SINGLE_INSTANCE",
    "IRP_MN_CHANGE_SINGLE_INSTANCE",
    "IRP_MN_CHANGE_SINGLE_ITEM",
    "IRP_MN_ENABLE_EVENTS",
    "IRP_MN_DISABLE_EVENTS",
    "IRP_MN_ENABLE_COLLECTION",
    "IRP_MN_DISABLE_COLLECTION",
    "IRP_MN_REGINFO",
    "IRP_MN_EXECUTE_METHOD",
    nullptr,
    "IRP_MN_REGINFO_EX",
};

constexpr const char* kRelationNames[] = {
    "BusRelations", "EjectionRelations", "PowerRelations", "RemovalRelations", "TargetDeviceRelation",
};

// Not interchangeable with the device table below: state 1 is PowerSystemWorking here but
// PowerDeviceD0 there, so PutIrp has to look at powerType before it picks one.
constexpr const char* kSystemPowerNames[] = {
    "PowerSystemUnspecified", "PowerSystemWorking",   "PowerSystemSleeping1", "PowerSystemSleeping2",
    "PowerSystemSleeping3",   "PowerSystemHibernate", "PowerSystemShutdown",
};

constexpr const char* kDevicePowerNames[] = {
    "PowerDeviceUnspecified", "PowerDeviceD0", "PowerDeviceD1", "PowerDeviceD2", "PowerDeviceD3",
};

// N comes from the array itself, so the bound follows the table when it grows. Null means either
// past the end or an unnamed slot, and PutName treats both alike.
template <size_t N>
const char* Lookup(const char* const (&names)[N], uint32_t index) {
  return index < N ? names[index] : nullptr;
}

// Appends to the buffer until it holds its size minus one characters.
class Writer {
 public:
  explicit Writer(std::span<char> buffer) : buffer_(buffer) {}

  // One byte stays reserved for the NUL: with 100 bytes this turns true at 99 characters. An empty
  // buffer counts as full, so nothing is ever stored in it.
  bool Full() const { return buffer_.empty() || used_ + 1 >= buffer_.size(); }
  void Put(char c) {
    if (!Full()) buffer_[used_++] = c;
  }
  void Put(const char* text) {
    for (; text != nullptr && *text != '\0' && !Full(); ++text) Put(*text);
  }
  // `digits` hex digits of the low bits of `value`.
  void Hex(uint64_t value, int digits) {
    // Starts at the highest wanted digit and moves down four bits at a time. Hex(0x1A2B, 2) uses
    // shifts 4 and 0 and gives "2B"; higher digits are dropped without a mark.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) Put("0123456789ABCDEF"[(value >> shift) & 0xF]);
  }
  // %x's rule: 1 to 7 digits exactly, else 8.
  void Hex32(uint32_t value, uint32_t width) { Hex(value, width >= 1 && width <= 7 ? static_cast<int>(width) : 8); }
  void Decimal(uint64_t magnitude, bool negative) {
    // 20 digits are enough for the largest 64-bit value, 18446744073709551615. They are produced
    // lowest first and written out backwards, and the do loop makes 0 print as "0".
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) Put('-');
    while (n > 0) Put(digits[--n]);
  }
  void Signed(int64_t value) {
    // Negating in unsigned arithmetic keeps the smallest int64_t defined, where a plain -value
    // would overflow.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    Decimal(magnitude, value < 0);
  }
  // Must be called last, as no Put writes the NUL. The returned count leaves the NUL out.
  size_t Finish() {
    if (!buffer_.empty()) buffer_[used_ < buffer_.size() ? used_ : buffer_.size() - 1] = '\0';
    return used_;
  }

 private:
  std::span<char> buffer_;
  size_t used_ = 0;
};

void PutName(Writer& out, const char* name, uint32_t code) {
  if (name != nullptr) {
    out.Put(name);
  } else {
    out.Hex(code, 8);
  }
}

// The minor code means something different under each major, so it is looked up in the table for
// that major only. A relations query with type 0 gives "IRP_MJ_PNP:IRP_MN_QUERY_DEVICE_RELATIONS
// BusRelations"; other majors print their name alone.
void PutIrp(Writer& out, const TraceIrp& irp) {
  PutName(out, Lookup(kMajorNames, irp.major), irp.major);
  switch (irp.major) {
    case IRP_MJ_PNP:
      out.Put(':');
      PutName(out, Lookup(kPnpNames, irp.minor), irp.minor);
      if (irp.minor == IRP_MN_QUERY_DEVICE_RELATIONS) {
        out.Put(' ');
        PutName(out, Lookup(kRelationNames, irp.relationType), irp.relationType);
      }
      break;
    case IRP_MJ_POWER:
      out.Put(':');
      PutName(out, Lookup(kPowerNames, irp.minor), irp.minor);
      if (irp.minor == IRP_MN_SET_POWER || irp.minor == IRP_MN_QUERY_POWER) {
        out.Put(irp.minor == IRP_MN_SET_POWER ? " Set Power " : " Query Power ");
        // Any type other than SystemPowerStateType is read as a device state.
        const bool system = irp.powerType == SystemPowerStateType;
        PutName(out, system ? Lookup(kSystemPowerNames, irp.powerState) : Lookup(kDevicePowerNames, irp.powerState),
                irp.powerState);
      }
      break;
    case IRP_MJ_SYSTEM_CONTROL:
      out.Put(':');
      PutName(out, Lookup(kWmiNames, irp.minor), irp.minor);
      break;
    default: break;
  }
}

}  // namespace

TraceIrp TraceIrp::From(const Irp* irp) {
  TraceIrp info;
  if (irp == nullptr || irp->CurrentLocation < 0 || irp->CurrentLocation >= irp->StackCount) return info;
  const IoStackLocation& stack = irp->Stack[static_cast<size_t>(irp->CurrentLocation)];
  info.major = stack.MajorFunction;
  info.minor = stack.MinorFunction;
  // These are copied whatever the major is; PutIrp prints them only for the requests they belong
  // to.
  info.relationType = stack.Parameters.QueryDeviceRelations.Type;
  info.powerType = stack.Parameters.Power.Type;
  info.powerState = stack.Parameters.Power.State;
  return info;
}

TraceArg TraceArg::Counted(const char16_t* units, size_t length) {
  TraceArg arg;
  arg.kind_ = Kind::kCounted;
  arg.wide_ = units;
  // A null pointer forces the length to 0, so the %T loop never reads through it.
  arg.length_ = units != nullptr ? length : 0;
  return arg;
}

size_t FormatTrace(std::span<char> buffer, std::string_view format, std::span<const TraceArg> args) {
  Writer out(buffer);
  size_t next = 0;
  // Once the arguments run out this gives null and leaves next alone, so surplus conversions print
  // empty or zero values.
  auto take = [&]() -> const TraceArg* { return next < args.size() ? &args[next++] : nullptr; };
  auto integer = [&]() -> uint64_t {
    const TraceArg* arg = take();
    return arg != nullptr ? arg->integer() : 0;
  };

  for (size_t i = 0; i < format.size() && format[i] != '\0' && !out.Full(); ++i) {
    if (format[i] != '%') {
      out.Put(format[i]);
      continue;
    }
    // A "%" at the very end of the format prints nothing.
    if (++i >= format.size() || format[i] == '\0') break;
    uint32_t width = 0;
    if (format[i] == '*') {
      const int32_t value = static_cast<int32_t>(integer());
      width = value < 0 ? 0 : static_cast<uint32_t>(value);
      // An index past the end after the "*" is caught by the check before the letter is read.
      ++i;
    } else if (format[i] >= '1' && format[i] <= '9') {
      for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
        // Digits beyond this limit are still skipped but no longer counted, so a long run cannot
        // overflow the width. A leading 0 is not a width: "%08x" prints "08x" and takes no
        // argument.
        width = width < 10000 ? width * 10 + static_cast<uint32_t>(format[i] - '0') : width;
      }
    }
    if (i >= format.size() || format[i] == '\0') break;
    const char letter = format[i];
    switch (letter) {
      case 'c':
      case 'C': out.Put(static_cast<char>(integer() & 0xFF)); break;
      case 'd':
      case 'i': out.Signed(static_cast<int32_t>(integer())); break;
      case 'u': out.Decimal(static_cast<uint32_t>(integer()), false); break;
      case 'x': out.Hex32(static_cast<uint32_t>(integer()), width); break;
      case 'l':
      case 'L': {
        const uint64_t value = integer();
        const uint32_t digits = width == 0 ? 16 : width;
        // Width 10 with 0x123456789A prints "12" from the high half, then "3456789A". Widths above
        // 16 still give 16 digits, because Hex32 falls back to 8 for the high half.
        if (digits > 8) {
          out.Hex32(static_cast<uint32_t>(value >> 32), digits - 8);
          out.Hex(value & 0xFFFFFFFFu, 8);
        } else {
          out.Hex32(static_cast<uint32_t>(value), digits);
        }
        break;
      }
      case 'D': out.Signed(static_cast<int64_t>(integer())); break;
      case 's': {
        const TraceArg* arg = take();
        const char* text = arg != nullptr ? arg->text() : nullptr;
        for (uint32_t n = 0; text != nullptr && text[n] != '\0' && (width == 0 || n < width); ++n) out.Put(text[n]);
        break;
      }
      case 'S': {
        const TraceArg* arg = take();
        // The kind is checked here because wide() also answers for counted strings, which need not
        // end in a NUL and could be read past their end.
        const char16_t* text = arg != nullptr && arg->kind() == TraceArg::Kind::kWideString ? arg->wide() : nullptr;
        for (uint32_t n = 0; text != nullptr && text[n] != 0 && (width == 0 || n < width); ++n) {
          out.Put(static_cast<char>(text[n] & 0xFF));
        }
        break;
      }
      case 'T': {
        const TraceArg* arg = take();
        if (arg == nullptr || arg->kind() != TraceArg::Kind::kCounted) break;
        // The length is tested before the unit is read, so a counted string without a terminator
        // is not overrun.
        for (size_t n = 0; n < arg->length() && arg->wide()[n] != 0; ++n) {
          out.Put(static_cast<char>(arg->wide()[n] & 0xFF));
        }
        break;
      }
      case 'I': {
        const TraceArg* arg = take();
        if (arg != nullptr && arg->kind() == TraceArg::Kind::kIrp) PutIrp(out, arg->irp());
        break;
      }
      default: out.Put(letter); break;
    }
  }
  return out.Finish();
}

std::string FormatTrace(std::string_view format, std::span<const TraceArg> args) {
  char buffer[kTraceBufferSize];
  const size_t n = FormatTrace(buffer, format, args);
  // Built from the count and not from the NUL, so a zero character written by %c does not cut the
  // text short.
  return std::string(buffer, n);
}

}  // namespace tarnoset::orvask
