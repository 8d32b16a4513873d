#include "cli/usb_commands.h"

#include <cstdio>

#include "cli/final_result.h"
#include "cli/json_output.h"
#include "common/format.h"
#include "common/printable.h"
#include "run/local_usb.h"
#include "run/usb_backends.h"

namespace tarnoset {
namespace {

const char* KindText(const std::string& kind) {
  if (kind == "dfu") return "DFU (boot ROM)";
  if (kind == "second-stage") return "second stage (RAM loader)";
  return "other";
}

int Devices(const CliOptions& options, const LinkOptions& link) {
  if (!link.ports.empty()) {
    return PrintUsageError(options, "devices",
                           "devices lists USB devices: use --usbip HOST[:PORT] or --usb, not --port");
  }
  if (const std::string e = LinkChoiceError(link, "devices"); !e.empty()) return PrintUsageError(options, "devices", e);
  if (link.usbip.size() > 1) {
    return PrintUsageError(options, "devices", "devices lists one backend: give one --usbip HOST[:PORT] at a time");
  }
  FinalResult final;
  final.command = "devices";
  std::vector<UsbDeviceEntry> devices;
  std::string error;
  UsbProblem unopened;
  if (!ListUsbDevices(UsbBackendOf(link), &devices, &error, &unopened)) {
    final.exit = kExitFailed;
    final.error = error;
    final.explanation = "the USB devices could not be listed";
    std::string host;
    uint16_t port = 0;
    if (!link.usbip.empty() && ParseUsbIpAddress(link.usbip.front(), &host, &port)) {
      final.detail = DescribeUsbIpFailure(host, port, error).detail;
    } else if (UsbProblem absent; link.usb && !LocalUsbPresent(&absent)) {
      final.detail = absent.detail;
    }
    PrintFinal(options, final);
    return final.exit;
  }
  for (const UsbDeviceEntry& d : devices) {
    const std::string ids = Format("%04x:%04x", d.vendorId, d.productId);
    if (options.json) {
      PrintJson(Json{{"event", "device"}, {"bus_id", d.busId}, {"ids", ids}, {"kind", d.kind}});
    } else {
      std::printf("%-12s %s  %s\n", PrintableText(d.busId).c_str(), ids.c_str(), KindText(d.kind));
    }
  }
  std::fflush(stdout);
  final.exit = kExitOk;
  final.explanation = devices.empty() ? "no USB device" : Format("%zu USB devices", devices.size());
  final.fields["devices"] = devices.size();
  if (!unopened.error.empty()) {
    // A handset there that cannot be used is a failure, not an empty list.
    final.exit = kExitFailed;
    final.error = unopened.error;
    final.detail = unopened.detail;
    final.explanation = "a handset's USB device could not be opened";
    PrintFinal(options, final);
    return final.exit;
  }
  if (options.json) {
    PrintFinal(options, final);
  } else if (devices.empty()) {
    std::fputs("no USB device\n", stderr);
  }
  return kExitOk;
}

}  // namespace

void RegisterUsbCommands(CLI::App& app, CliOptions& options, const LinkOptions& link) {
  CLI::App* devices = app.add_subcommand("devices", "list the USB devices of --usbip HOST[:PORT] or of --usb");
  // The callback captures by reference and so does the stored command: options and link must
  // outlive both parsing and the later call.
  devices->callback([&options, &link] { options.command = [&options, &link] { return Devices(options, link); }; });
}

}  // namespace tarnoset
