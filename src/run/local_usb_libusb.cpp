// This machine's USB through libusb.

#include <libusb-1.0/libusb.h>

#include <string>
#include <vector>

#include "common/format.h"
#include "run/local_usb.h"
#include "run/local_usb_libusb.h"
#include "usb/backends/libusb/libusb_backend.h"

namespace tarnoset {
namespace {

// Adapts usb::LibUsbBackend to the interface the rest of run/ uses: calls pass through to the
// member backend_, and just the options on the way in and the open failures on the way out are
// translated. The constructor has no return value to report a failed start with, so Ok() has to be
// asked before the object is handed on, as MakeLocalUsbBackend does.
class LibUsbLocal final : public LocalUsbBackend {
 public:
  explicit LibUsbLocal(const LocalUsbOptions& options) : backend_(LibUsbOptionsOf(options)) {}

  bool Ok() const { return backend_.Ok(); }
  std::string Error() const { return backend_.Error(); }

  void SetListener(usb::BackendListener* listener) override { backend_.SetListener(listener); }
  bool WaitForScan(uint32_t limitMs) override { return backend_.WaitForScan(limitMs); }

  bool FirstOpenFailure(UsbProblem* problem) const override {
    // Kept in a local so that the reference f below stays valid while the texts are made. front()
    // needs the empty check first; without a failure `problem` is left untouched.
    const std::vector<usb::LibUsbOpenFailure> failures = backend_.OpenFailures();
    if (failures.empty()) return false;
    const usb::LibUsbOpenFailure& f = failures.front();
    *problem = DescribeLibUsbFailure(f.busId, f.vendorId, f.productId, f.claim, f.code);
    return true;
  }

 private:
  // Static because the constructor calls it in its initializer list, before backend_ exists.
  static usb::LibUsbOptions LibUsbOptionsOf(const LocalUsbOptions& options) {
    usb::LibUsbOptions o;
    o.accept = options.accept;
    o.acceptAt = options.acceptAt;
    return o;
  }

  usb::LibUsbBackend backend_;
};

}  // namespace

std::unique_ptr<LocalUsbBackend> MakeLocalUsbBackend(const LocalUsbOptions& options, std::string* error) {
  auto local = std::make_unique<LibUsbLocal>(options);
  if (!local->Ok()) {
    // The error text has to be copied out here, since returning nullptr destroys the object it is
    // asked from.
    if (error) *error = "libusb could not start: " + local->Error();
    return nullptr;
  }
  return local;
}

bool LocalUsbPresent(UsbProblem* problem) {
  if (UsbSubsystemPresent()) return true;
  if (problem) *problem = NoUsbSubsystem();
  return false;
}

UsbProblem DescribeLibUsbFailure(const std::string& busId, uint16_t vendorId, uint16_t productId, bool claim,
                                 int code) {
  UsbProblem p;
  // With claim true, the ids 0x1209 and 0x2 and the bus id "1-4" this gives "cannot claim the USB
  // device 1209:0002 on 1-4: ", and the case taken below appends the reason.
  const std::string what = Format("cannot %s the USB device %04x:%04x on %s: ", claim ? "claim" : "open", vendorId,
                                  productId, busId.c_str());
  switch (code) {
    case LIBUSB_ERROR_ACCESS:
      p.error = what + "permission denied (" + libusb_error_name(code) + ")";
      p.detail =
          "install the udev rules that give the user at the seat the handset's devices: sudo cp "
          "packaging/udev/70-tarnoset.rules /etc/udev/rules.d/ (the package has it in /lib/udev/rules.d/), then "
          "sudo udevadm control --reload && sudo udevadm trigger, and plug the handset in again";
      break;
    case LIBUSB_ERROR_BUSY:
      p.error = what + "another program holds its interface (" + libusb_error_name(code) + ")";
      p.detail =
          "close the program that uses the handset (another tarnoset-cli, tarnoset or orvask-ctl, a DFU tool) and "
          "try again";
      break;
    case LIBUSB_ERROR_NO_DEVICE:
      p.error = what + "it left the bus (" + std::string(libusb_error_name(code)) + ")";
      p.detail = "check the cable and switch the handset on again";
      break;
    // A code without a case of its own is told by libusb's name for it, with advice tied to no
    // particular cause.
    default:
      p.error = what + libusb_error_name(code);
      p.detail = "unplug the handset and plug it in again; tarnoset-cli --usb devices lists what is there";
      break;
  }
  return p;
}

}  // namespace tarnoset
