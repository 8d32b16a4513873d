#include "cli/usb_commands.h"

#include <cstdio>

#include "cli/json_output.h"
#include "common/format.h"
#include "run/usb_backends.h"

namespace tarnoset {
namespace {

const char* KindText(const std::string& kind) {
  if (kind == "dfu") return "DFU (boot ROM)";
  if (kind == "second-stage") return "second stage (RAM loader)";
  return "other";
}

int Devices(const CliOptions& options, const LinkOptions& link) {
  auto usage = [&options](const std::string& text) {
    if (options.json) {
      PrintJson(Json{{"event", "result"}, {"exit", kExitUsage}, {"error", text}});
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    return kExitUsage;
  };
  if (!link.ports.empty()) return usage("devices lists USB devices: use --usbip HOST[:PORT] or --usb, not --port");
  if (const std::string e = LinkChoiceError(link, "devices"); !e.empty()) return usage(e);
  std::vector<UsbDeviceEntry> devices;
  std::string error;
  if (!ListUsbDevices(UsbBackendOf(link), &devices, &error)) {
    if (options.json) {
      PrintJson(Json{{"event", "result"}, {"exit", kExitFailed}, {"error", error}});
    } else {
      std::fprintf(stderr, "%s\n", error.c_str());
    }
    return kExitFailed;
  }
  for (const UsbDeviceEntry& d : devices) {
    const std::string ids = Format("%04x:%04x", d.vendorId, d.productId);
    if (options.json) {
      PrintJson(Json{{"event", "device"}, {"bus_id", d.busId}, {"ids", ids}, {"kind", d.kind}});
    } else {
      std::printf("%-12s %s  %s\n", d.busId.c_str(), ids.c_str(), KindText(d.kind));
    }
  }
  if (options.json) {
    PrintJson(Json{{"event", "result"}, {"exit", kExitOk}, {"devices", devices.size()}});
  } else if (devices.empty()) {
    std::fputs("no USB device\n", stderr);
  }
  return kExitOk;
}

}  // namespace

void RegisterUsbCommands(CLI::App& app, CliOptions& options, const LinkOptions& link) {
  CLI::App* devices = app.add_subcommand("devices", "list the USB devices of --usbip HOST[:PORT] or of --usb");
  devices->callback([&options, &link] { options.command = [&options, &link] { return Devices(options, link); }; });
}

}  // namespace tarnoset
