#pragma once
// I/O request packets: a request travels down a device stack with one stack
// location per device, and its completion walks back up, calling the
// completion routine that each driver set for the location below its own.
//
// Ownership: a request built by IoBuildDeviceIoControlRequest, or by the I/O
// or PnP manager, belongs to the system. When it completes, the system writes
// its status block, sets its event and frees it, on the thread that issued it
// (inline when that thread completes it, else at that thread's next wait). A
// request from IoAllocateIrp is the allocating driver's: its completion routine
// returns STATUS_MORE_PROCESSING_REQUIRED and calls IoFreeIrp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/ntstatus.h"
#include "kernel/pnp_types.h"
#include "kernel/strings.h"

namespace tarnoset::kernel {

class DeviceObject;
class FileObject;
class Kernel;
struct Irp;

// Major functions.
enum : uint8_t {
  IRP_MJ_CREATE = 0x00,
  IRP_MJ_CREATE_NAMED_PIPE = 0x01,
  IRP_MJ_CLOSE = 0x02,
  IRP_MJ_READ = 0x03,
  IRP_MJ_WRITE = 0x04,
  IRP_MJ_QUERY_INFORMATION = 0x05,
  IRP_MJ_SET_INFORMATION = 0x06,
  IRP_MJ_QUERY_EA = 0x07,
  IRP_MJ_SET_EA = 0x08,
  IRP_MJ_FLUSH_BUFFERS = 0x09,
  IRP_MJ_QUERY_VOLUME_INFORMATION = 0x0A,
  IRP_MJ_SET_VOLUME_INFORMATION = 0x0B,
  IRP_MJ_DIRECTORY_CONTROL = 0x0C,
  IRP_MJ_FILE_SYSTEM_CONTROL = 0x0D,
  IRP_MJ_DEVICE_CONTROL = 0x0E,
  IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F,
  IRP_MJ_SHUTDOWN = 0x10,
  IRP_MJ_LOCK_CONTROL = 0x11,
  IRP_MJ_CLEANUP = 0x12,
  IRP_MJ_CREATE_MAILSLOT = 0x13,
  IRP_MJ_QUERY_SECURITY = 0x14,
  IRP_MJ_SET_SECURITY = 0x15,
  IRP_MJ_POWER = 0x16,
  IRP_MJ_SYSTEM_CONTROL = 0x17,
  IRP_MJ_DEVICE_CHANGE = 0x18,
  IRP_MJ_QUERY_QUOTA = 0x19,
  IRP_MJ_SET_QUOTA = 0x1A,
  IRP_MJ_PNP = 0x1B,
  IRP_MJ_MAXIMUM_FUNCTION = 0x1B,
};

// Plug and Play minor functions.
enum : uint8_t {
  IRP_MN_START_DEVICE = 0x00,
  IRP_MN_QUERY_REMOVE_DEVICE = 0x01,
  IRP_MN_REMOVE_DEVICE = 0x02,
  IRP_MN_CANCEL_REMOVE_DEVICE = 0x03,
  IRP_MN_STOP_DEVICE = 0x04,
  IRP_MN_QUERY_STOP_DEVICE = 0x05,
  IRP_MN_CANCEL_STOP_DEVICE = 0x06,
  IRP_MN_QUERY_DEVICE_RELATIONS = 0x07,
  IRP_MN_QUERY_INTERFACE = 0x08,
  IRP_MN_QUERY_CAPABILITIES = 0x09,
  IRP_MN_QUERY_RESOURCES = 0x0A,
  IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B,
  IRP_MN_QUERY_DEVICE_TEXT = 0x0C,
  IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D,
  IRP_MN_READ_CONFIG = 0x0F,
  IRP_MN_WRITE_CONFIG = 0x10,
  IRP_MN_EJECT = 0x11,
  IRP_MN_SET_LOCK = 0x12,
  IRP_MN_QUERY_ID = 0x13,
  IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14,
  IRP_MN_QUERY_BUS_INFORMATION = 0x15,
  IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16,
  IRP_MN_SURPRISE_REMOVAL = 0x17,
  IRP_MN_QUERY_LEGACY_BUS_INFORMATION = 0x18,
};

// Power minor functions.
enum : uint8_t {
  IRP_MN_WAIT_WAKE = 0x00,
  IRP_MN_POWER_SEQUENCE = 0x01,
  IRP_MN_SET_POWER = 0x02,
  IRP_MN_QUERY_POWER = 0x03,
};

// System control (WMI) minor functions.
enum : uint8_t {
  IRP_MN_QUERY_ALL_DATA = 0x00,
  IRP_MN_QUERY_SINGLE_INSTANCE = 0x01,
  IRP_MN_CHANGE_SINGLE_INSTANCE = 0x02,
  IRP_MN_CHANGE_SINGLE_ITEM = 0x03,
  IRP_MN_ENABLE_EVENTS = 0x04,
  IRP_MN_DISABLE_EVENTS = 0x05,
  IRP_MN_ENABLE_COLLECTION = 0x06,
  IRP_MN_DISABLE_COLLECTION = 0x07,
  IRP_MN_REGINFO = 0x08,
  IRP_MN_EXECUTE_METHOD = 0x09,
  IRP_MN_REGINFO_EX = 0x0B,
};

// Stack location control bits.
constexpr uint8_t SL_PENDING_RETURNED = 0x01;
constexpr uint8_t SL_INVOKE_ON_CANCEL = 0x20;
constexpr uint8_t SL_INVOKE_ON_SUCCESS = 0x40;
constexpr uint8_t SL_INVOKE_ON_ERROR = 0x80;

// Device control codes: CTL_CODE(type, function, method, access).
constexpr uint32_t METHOD_BUFFERED = 0;
constexpr uint32_t METHOD_IN_DIRECT = 1;
constexpr uint32_t METHOD_OUT_DIRECT = 2;
constexpr uint32_t METHOD_NEITHER = 3;
constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t FILE_DEVICE_UNKNOWN = 0x22;
constexpr uint32_t CTL_CODE(uint32_t type, uint32_t function, uint32_t method, uint32_t access) {
  return type << 16 | access << 14 | function << 2 | method;
}

constexpr int IO_NO_INCREMENT = 0;

using DriverDispatch = NTSTATUS (*)(DeviceObject* device, Irp* irp);
using IoCompletionRoutine = NTSTATUS (*)(DeviceObject* device, Irp* irp, void* context);
// Called by IoCancelIrp, on the cancelling thread, with no lock held. It must
// end the request (complete it, or make its owner complete it) and must not
// touch the request once its owner may have completed it.
using DriverCancel = void (*)(DeviceObject* device, Irp* irp);

// A memory descriptor: the caller's buffer of a direct-I/O read or write,
// lent to the driver for the life of the request. Nothing here pages, so
// describing a buffer is noting where it lies; what the descriptor promises
// is the lifetime: the buffer is the caller's, alive and untouched by the
// caller, until the request has completed.
struct Mdl {
  uint8_t* StartVa = nullptr;
  uint32_t ByteCount = 0;
};

// A descriptor of `length` bytes at `address` (pool memory, tagged), or
// nullptr on no memory.
Mdl* IoAllocateMdl(Kernel& kernel, void* address, uint32_t length);
void IoFreeMdl(Mdl* mdl);
// The address a driver reads or writes the described bytes through.
inline uint8_t* MmGetSystemAddressForMdlSafe(Mdl* mdl) { return mdl != nullptr ? mdl->StartVa : nullptr; }
inline uint32_t MmGetMdlByteCount(const Mdl* mdl) { return mdl != nullptr ? mdl->ByteCount : 0; }

struct IoStatusBlock {
  NTSTATUS Status = STATUS_SUCCESS;
  uintptr_t Information = 0;
};

struct IoStackLocation {
  uint8_t MajorFunction = 0;
  uint8_t MinorFunction = 0;
  uint8_t Flags = 0;
  uint8_t Control = 0;
  // One record per kind of request (not overlaid: each kind reads its own).
  struct {
    struct {
      uint32_t OutputBufferLength = 0;
      uint32_t InputBufferLength = 0;
      uint32_t IoControlCode = 0;
      void* Type3InputBuffer = nullptr;
    } DeviceIoControl;
    struct {
      void* Argument1 = nullptr;
      void* Argument2 = nullptr;
      void* Argument3 = nullptr;
      void* Argument4 = nullptr;
    } Others;
    struct {
      uint32_t Length = 0;
      uint64_t ByteOffset = 0;
    } Read, Write;
    struct {
      const CmResourceList* AllocatedResources = nullptr;
      const CmResourceList* AllocatedResourcesTranslated = nullptr;
    } StartDevice;
    struct {
      kernel::DeviceCapabilities* Capabilities = nullptr;
    } DeviceCapabilities;
    struct {
      kernel::DeviceTextType DeviceTextType = DeviceTextDescription;
      uint32_t LocaleId = 0;
    } QueryDeviceText;
    struct {
      DeviceRelationType Type = BusRelations;
    } QueryDeviceRelations;
    struct {
      PowerStateType Type = SystemPowerStateType;
      uint32_t State = 0;  // a SystemPowerState or DevicePowerState
    } Power;
  } Parameters;
  kernel::DeviceObject* DeviceObject = nullptr;
  kernel::FileObject* FileObject = nullptr;
  IoCompletionRoutine CompletionRoutine = nullptr;
  void* Context = nullptr;
};

struct Irp {
  Irp(Kernel& kernel, int stackCount);

  IoStatusBlock IoStatus;
  std::atomic<bool> Cancel{false};
  std::atomic<DriverCancel> CancelRoutine{nullptr};
  bool PendingReturned = false;
  // AssociatedIrp.SystemBuffer: the buffered request's input and output.
  uint8_t* SystemBuffer = nullptr;
  // A direct-I/O read or write: the caller's buffer (freed with the request;
  // the bytes it describes are not).
  Mdl* MdlAddress = nullptr;
  Event* UserEvent = nullptr;
  IoStatusBlock* UserIosb = nullptr;
  int StackCount = 0;
  // Index of the current stack location; StackCount while no driver holds it.
  int CurrentLocation = 0;
  std::vector<IoStackLocation> Stack;

  // Set for requests that the system owns (see above).
  Kernel* kernel = nullptr;
  std::shared_ptr<ApcQueue> thread;
  // The issuer's last step before the request is freed (I/O manager copies).
  std::function<void(Irp&)> finish;
  // Frees SystemBuffer with the request.
  bool ownsSystemBuffer = false;
  // The device whose driver set the cancel routine.
  std::atomic<DeviceObject*> cancelDevice{nullptr};
};

// IoAllocateIrp: a driver-owned request with `stackSize` locations, or nullptr.
Irp* IoAllocateIrp(Kernel& kernel, int stackSize);
void IoFreeIrp(Irp* irp);

// A system-owned device control request for `device`, threaded to the calling
// thread. Buffers of METHOD_BUFFERED codes are copied in and, at completion,
// out. nullptr on no memory.
Irp* IoBuildDeviceIoControlRequest(uint32_t code, DeviceObject* device, const void* input, uint32_t inputLength,
                                   void* output, uint32_t outputLength, bool internal, Event* event,
                                   IoStatusBlock* statusBlock);

IoStackLocation* IoGetCurrentIrpStackLocation(Irp* irp);
IoStackLocation* IoGetNextIrpStackLocation(Irp* irp);
void IoSkipCurrentIrpStackLocation(Irp* irp);
void IoCopyCurrentIrpStackLocationToNext(Irp* irp);
void IoSetCompletionRoutine(Irp* irp, IoCompletionRoutine routine, void* context, bool onSuccess, bool onError,
                            bool onCancel);
void IoMarkIrpPending(Irp* irp);
DriverCancel IoSetCancelRoutine(Irp* irp, DriverCancel routine);

// Hands the request to `device`'s driver; returns what its dispatch routine
// returns.
NTSTATUS IoCallDriver(DeviceObject* device, Irp* irp);
// Completes the request: completion routines from the current location up,
// then (for a system-owned request) its final step.
void IoCompleteRequest(Irp* irp, int priorityBoost);
// Sets Cancel and calls the cancel routine if one is set. Returns true when a
// routine was called.
bool IoCancelIrp(Irp* irp);

// Power requests travel like any other request here.
void PoStartNextPowerIrp(Irp* irp);
NTSTATUS PoCallDriver(DeviceObject* device, Irp* irp);

}  // namespace tarnoset::kernel
