#include "app_win32/usb_choice.h"

#include "run/usb_backends.h"

namespace tarnoset::win32 {

std::string WindowUsbBackend() { return kLibUsbBackend; }

}  // namespace tarnoset::win32
