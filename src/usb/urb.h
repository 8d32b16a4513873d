#pragma once
// The USB driver interface between a function driver and the USB bus driver:
// internal device control codes, USB request blocks (URBs) and their status
// codes, and the records of a selected configuration.
//
// A URB is sent as Argument1 of IOCTL_INTERNAL_USB_SUBMIT_URB. Each URB kind
// has its own record below; the bus reads the one its Function names.

#include <cstdint>
#include <vector>

#include "usb/backends/backend.h"

namespace tarnoset::usb {

// Internal device control codes of the USB stack.
constexpr uint32_t IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;
constexpr uint32_t IOCTL_INTERNAL_USB_RESET_PORT = 0x220007;
constexpr uint32_t IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x220013;
constexpr uint32_t IOCTL_INTERNAL_USB_CYCLE_PORT = 0x22001F;

// Port status bits (USBD_PORT_ENABLED, USBD_PORT_CONNECTED): the backends'
// contract defines them.

// The full-speed frame length in bit times, as GET_FRAME_LENGTH answers.
constexpr uint32_t kFullSpeedFrameLength = 12000;

// URB functions.
constexpr uint16_t URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr uint16_t URB_FUNCTION_GET_FRAME_LENGTH = 0x0005;
constexpr uint16_t URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr uint16_t URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr uint16_t URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr uint16_t URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
constexpr uint16_t URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014;
constexpr uint16_t URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015;
constexpr uint16_t URB_FUNCTION_CLASS_INTERFACE = 0x001B;

// USBD status codes (negative: failed).
using USBD_STATUS = int32_t;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<int32_t>(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = static_cast<int32_t>(0xC0000005);
constexpr USBD_STATUS USBD_STATUS_TIMEOUT = static_cast<int32_t>(0xC0006000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<int32_t>(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<int32_t>(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = static_cast<int32_t>(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = static_cast<int32_t>(0x80000300);
constexpr USBD_STATUS USBD_STATUS_REQUEST_FAILED = static_cast<int32_t>(0x80000500);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = static_cast<int32_t>(0x80000600);
constexpr bool USBD_SUCCESS(USBD_STATUS status) { return status >= 0; }

// Transfer flags.
constexpr uint32_t USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr uint32_t USBD_TRANSFER_DIRECTION_IN = 1;
constexpr uint32_t USBD_SHORT_TRANSFER_OK = 2;

// Descriptor types.
constexpr uint8_t USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr uint8_t USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr uint8_t USB_STRING_DESCRIPTOR_TYPE = 3;
constexpr uint8_t USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr uint8_t USB_ENDPOINT_DESCRIPTOR_TYPE = 5;

// Opaque handles the bus hands out; 0 is none.
using UsbdConfigurationHandle = uintptr_t;
using UsbdInterfaceHandle = uintptr_t;
using UsbdPipeHandle = uintptr_t;

enum UsbdPipeType : uint32_t {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous,
  UsbdPipeTypeBulk,
  UsbdPipeTypeInterrupt
};

constexpr uint32_t USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

struct UsbdPipeInformation {
  uint16_t MaximumPacketSize = 0;
  uint8_t EndpointAddress = 0;
  uint8_t Interval = 0;
  UsbdPipeType PipeType = UsbdPipeTypeControl;
  UsbdPipeHandle PipeHandle = 0;
  uint32_t MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  uint32_t PipeFlags = 0;
};

struct UsbdInterfaceInformation {
  uint8_t InterfaceNumber = 0;
  uint8_t AlternateSetting = 0;
  uint8_t Class = 0;
  uint8_t SubClass = 0;
  uint8_t Protocol = 0;
  UsbdInterfaceHandle InterfaceHandle = 0;
  uint32_t NumberOfPipes = 0;
  std::vector<UsbdPipeInformation> Pipes;
};

struct UrbHeader {
  uint16_t Length = 0;
  uint16_t Function = 0;
  USBD_STATUS Status = USBD_STATUS_SUCCESS;
  uint32_t UsbdFlags = 0;
};

struct Urb {
  usb::UrbHeader UrbHeader;
  struct {
    uint32_t TransferBufferLength = 0;
    void* TransferBuffer = nullptr;
    uint8_t Index = 0;
    uint8_t DescriptorType = 0;
    uint16_t LanguageId = 0;
  } UrbControlDescriptorRequest;
  struct {
    uint32_t TransferBufferLength = 0;
    void* TransferBuffer = nullptr;
    uint16_t Index = 0;
  } UrbControlGetStatusRequest;
  struct {
    uint32_t FrameNumber = 0;
  } UrbGetCurrentFrameNumber;
  struct {
    uint32_t FrameLength = 0;
    uint32_t FrameNumber = 0;
  } UrbGetFrameLength;
  struct {
    // nullptr deconfigures the device. The length bounds what the bus reads.
    const uint8_t* ConfigurationDescriptor = nullptr;
    uint32_t ConfigurationDescriptorLength = 0;
    UsbdConfigurationHandle ConfigurationHandle = 0;
    std::vector<UsbdInterfaceInformation> Interfaces;
  } UrbSelectConfiguration;
  struct {
    uint32_t TransferFlags = 0;
    uint32_t TransferBufferLength = 0;
    void* TransferBuffer = nullptr;
    uint8_t RequestTypeReservedBits = 0;
    uint8_t Request = 0;
    uint16_t Value = 0;
    uint16_t Index = 0;
  } UrbControlVendorClassRequest;
  struct {
    UsbdPipeHandle PipeHandle = 0;
    uint32_t TransferFlags = 0;
    uint32_t TransferBufferLength = 0;
    void* TransferBuffer = nullptr;
  } UrbBulkOrInterruptTransfer;
};

struct UsbdVersionInformation {
  uint32_t USBDI_Version = 0;
  uint32_t Supported_USB_Version = 0;
};

}  // namespace tarnoset::usb
