// This machine's USB through WinUSB.

#include <string>
#include <vector>

#include "common/format.h"
#include "run/local_usb.h"
#include "run/local_usb_winusb.h"
#include "usb/backends/winusb/winusb_backend.h"

namespace tarnoset {
namespace {

// Wraps usb::WinUsbBackend for run/. backend_ is built from the translated options in the
// constructor and then does the work behind SetListener and WaitForScan. Construction succeeds
// even when WinUSB did not start, so the factory below asks Ok() before it lets the object out.
class WinUsbLocal final : public LocalUsbBackend {
 public:
  explicit WinUsbLocal(const LocalUsbOptions& options) : backend_(WinUsbOptionsOf(options)) {}

  bool Ok() const { return backend_.Ok(); }
  std::string Error() const { return backend_.Error(); }

  void SetListener(usb::BackendListener* listener) override { backend_.SetListener(listener); }
  bool WaitForScan(uint32_t limitMs) override { return backend_.WaitForScan(limitMs); }

  bool FirstOpenFailure(UsbProblem* problem) const override {
    const std::vector<usb::WinUsbOpenFailure> failures = backend_.OpenFailures();
    if (failures.empty()) return false;
    // Just the first failure is told. Its step goes along with its code because
    // DescribeWinUsbFailure sorts the failure by both.
    const usb::WinUsbOpenFailure& f = failures.front();
    *problem = DescribeWinUsbFailure(f.busId, f.vendorId, f.productId, f.step, f.code);
    return true;
  }

 private:
  static usb::WinUsbOptions WinUsbOptionsOf(const LocalUsbOptions& options) {
    usb::WinUsbOptions o;
    o.accept = options.accept;
    o.acceptAt = options.acceptAt;
    return o;
  }

  usb::WinUsbBackend backend_;
};

}  // namespace

std::unique_ptr<LocalUsbBackend> MakeLocalUsbBackend(const LocalUsbOptions& options, std::string* error) {
  auto local = std::make_unique<WinUsbLocal>(options);
  if (!local->Ok()) {
    // Read before the return, which destroys the object that gives the text.
    if (error) *error = "WinUSB could not start: " + local->Error();
    return nullptr;
  }
  return local;
}

// Windows always has its USB stack; a handset's device without WinUSB is
// named by the scan.
bool LocalUsbPresent(UsbProblem*) { return true; }

UsbProblem DescribeWinUsbFailure(const std::string& busId, uint16_t vendorId, uint16_t productId,
                                 usb::winusb::OpenStep step, uint32_t code) {
  using usb::winusb::FailureKind;
  UsbProblem p;
  const std::string what = Format("cannot open the USB device %04x:%04x on %s: ", vendorId, productId, busId.c_str());
  const std::string name = usb::winusb::ErrorName(code);
  // The kind comes from the step and the code together, not from the code alone. The switch has no
  // default, so a kind added to FailureKind needs a case here, or p is returned with nothing
  // assigned to it.
  switch (usb::winusb::KindOf(step, code)) {
    case FailureKind::kNoDriver:
      p.error = what + "its driver is not WinUSB";
      // Windows picks a driver by vendor and product id, and the second stage appears under ids of
      // its own. The advice therefore names both pairs: that of the device that failed and
      // 1209:0002.
      p.detail = Format(
          "install WinUSB as the driver of the handset's devices (%04x:%04x, and 1209:0002 for its second stage): "
          "in Device Manager, Update driver with an INF that names WinUSB, then plug the handset in again",
          vendorId, productId);
      break;
    case FailureKind::kBusy:
      p.error = what + "another program has it open (" + name + ")";
      p.detail = "close the program that uses the handset (another tarnoset-cli or tarnoset, a DFU tool) and try again";
      break;
    case FailureKind::kGone:
      p.error = what + "it left the bus (" + name + ")";
      p.detail = "check the cable and switch the handset on again";
      break;
    case FailureKind::kOther:
      // A stop at kInitialize gets words around the error name; for another step the bare name
      // follows the prefix.
      p.error = what + (step == usb::winusb::OpenStep::kInitialize ? "WinUSB would not take it (" + name + ")" : name);
      p.detail = "unplug the handset and plug it in again; tarnoset-cli --usb devices lists what is there";
      break;
  }
  return p;
}

}  // namespace tarnoset
