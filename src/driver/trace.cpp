#include "driver/trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "kernel/debug_print_collector.h"
#include "kernel/kernel.h"
#include "kernel/list.h"

namespace tarnoset::orvask {

namespace {

using namespace kernel;

constexpr uint32_t kWdmTag = MakeTag("Wdm ");
constexpr size_t kTimeFieldsSize = 16;
constexpr int kOpenAttempts = 15;
// Each wait lasts about a second, so 15 attempts of 20 waits keep messages queued in memory for
// some 300 seconds before the writer gives up.
constexpr int kWaitsPerAttempt = 20;

// The header and its payload share one pool block. The link must stay the first member, because
// list entries are cast straight back to records.
struct DebugRecord {
  ListEntry link;
  uint32_t payloadLength = 0;

  uint8_t* Payload() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// The driver object's extension that holds the channel is found by this
// address.
constexpr char kTraceClientId = 0;

void FreeRecord(DebugRecord* record) {
  // The record was built with placement new in pool memory, so it is destroyed by hand before the
  // block is freed.
  record->~DebugRecord();
  ExFreePool(record);
}

// Moves every queued record to `taken` (the caller's list head); returns how
// many were let go before them.
uint32_t TakeAll(TraceChannel& channel, ListEntry* taken) {
  std::lock_guard lock(channel.lock);
  while (ListEntry* entry = RemoveHeadList(&channel.queue)) InsertTailList(taken, entry);
  channel.queued = 0;
  return std::exchange(channel.dropped, 0);
}

// Low byte first whatever the host order: 2024 is 0x07E8 and is stored as E8 07.
void Put16(uint8_t* p, int16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8);
}

// A record of `text` stamped now; nullptr on no memory.
DebugRecord* MakeRecord(TraceChannel& channel, const char* text) {
  const TimeFields time = RtlTimeToTimeFields(KeQuerySystemTime(*channel.kernel));
  const size_t messageLength = std::strlen(text) + 1;
  const size_t payload = kTimeFieldsSize + channel.nameLength + messageLength;
  void* block = ExAllocatePoolWithTag(*channel.kernel, NonPagedPool, sizeof(DebugRecord) + payload, kWdmTag);
  if (block == nullptr) return nullptr;
  auto* record = ::new (block) DebugRecord;
  record->payloadLength = static_cast<uint32_t>(payload);
  uint8_t* p = record->Payload();
  const int16_t fields[] = {time.Year,   time.Month,  time.Day,          time.Hour,
                            time.Minute, time.Second, time.Milliseconds, time.Weekday};
  for (size_t i = 0; i < 8; ++i) Put16(p + 2 * i, fields[i]);
  std::memcpy(p + kTimeFieldsSize, channel.name.get(), channel.nameLength);
  std::memcpy(p + kTimeFieldsSize + channel.nameLength, text, messageLength);
  return record;
}

void WriteRecord(Kernel& kernel, FileHandle& collector, DebugRecord* record) {
  // Write errors are ignored: the trace is best effort.
  kernel.io().Write(collector, {record->Payload(), record->payloadLength});
  FreeRecord(record);
}

void FreeAll(ListEntry& list) {
  while (ListEntry* entry = RemoveHeadList(&list)) FreeRecord(reinterpret_cast<DebugRecord*>(entry));
}

bool WaitForWake(TraceChannel& channel) {
  const int64_t second = RelativeMs(1000);
  KeWaitForSingleObject(channel.wake, &second);
  // A timeout and a wake are treated alike; only exit tells them apart. Queuing a message does not
  // set wake, so a record may wait about a second.
  return channel.exit;
}

void Writer(TraceChannel& channel) {
  KeSetPriorityThread(LOW_REALTIME_PRIORITY);
  Kernel& kernel = *channel.kernel;
  FileHandle collector;
  bool opened = false;
  bool quit = false;
  for (int attempt = 0; attempt < kOpenAttempts && !quit; ++attempt) {
    if (NT_SUCCESS(kernel.io().OpenDevice(kDebugPrintCollectorName, &collector))) {
      opened = true;
      break;
    }
    for (int wait = 0; wait < kWaitsPerAttempt && !quit; ++wait) quit = WaitForWake(channel);
  }
  if (opened) {
    for (;;) {
      const bool exiting = WaitForWake(channel);
      ListEntry records;
      if (const uint32_t dropped = TakeAll(channel, &records); dropped != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "DebugPrint: %u messages dropped", dropped);
        if (DebugRecord* note = MakeRecord(channel, text)) WriteRecord(kernel, collector, note);
      }
      while (ListEntry* entry = RemoveHeadList(&records))
        WriteRecord(kernel, collector, reinterpret_cast<DebugRecord*>(entry));
      if (exiting) break;
    }
    collector.Close();
  }
  {
    std::lock_guard lock(channel.lock);
    // The records go before the channel says it is inactive: whoever sees it
    // so finds none of them left in the pool, and a print that comes
    // meanwhile waits for the lock and then frees its own record.
    FreeAll(channel.queue);
    channel.queued = 0;
    channel.dropped = 0;
    channel.active = false;
  }
  channel.ended.Set();
}

}  // namespace

// Failures are silent: active stays false, and later trace calls return at once.
void DebugPrintInit(TraceChannel& channel, Kernel& kernel, const char* driverName) {
  channel.kernel = &kernel;
  const size_t length = std::strlen(driverName) + 1;
  channel.name = AllocateBytes(kernel, NonPagedPool, length, kWdmTag);
  if (!channel.name) return;
  std::memcpy(channel.name.get(), driverName, length);
  channel.nameLength = length;
  channel.exit = false;
  // These events hold a signal until one wait consumes it, so a wake or an end signalled before
  // the other side waits is not lost.
  channel.wake.Initialize(kernel, SynchronizationEvent, false);
  channel.ended.Initialize(kernel, SynchronizationEvent, false);
  InitializeListHead(&channel.queue);
  ThreadHandle handle;
  if (!NT_SUCCESS(PsCreateSystemThread(
          kernel, [&channel] { Writer(channel); }, &handle))) {
    channel.name.reset();
    return;
  }
  // The object reference outlives the handle and is what DebugPrintClose uses to know that there
  // is a writer to wait for.
  if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, &channel.thread))) {
    channel.exit = true;
    channel.wake.Set();
    ZwClose(handle);
    channel.name.reset();
    return;
  }
  ZwClose(handle);
  channel.active = true;
  DebugPrintMsg(channel, "DebugPrint logging started");
}

void DebugPrintClose(TraceChannel& channel) {
  if (channel.active) {
    // The closing message must be queued while active is still true, or it would be dropped.
    DebugPrintMsg(channel, "DebugPrint logging ended");
    channel.active = false;
  }
  // Also after the writer gave up by itself: its thread and the name copy
  // are released here.
  if (channel.thread) {
    channel.exit = true;
    channel.wake.Set();
    // If the writer gave up earlier, ended is still signalled and this returns at once.
    KeWaitForSingleObject(channel.ended, nullptr);
    ObDereferenceObject(channel.thread);
  }
  ListEntry left;
  TakeAll(channel, &left);
  FreeAll(left);
  channel.name.reset();
  channel.nameLength = 0;
}

bool DebugPrintActive(const TraceChannel& channel) { return channel.active; }

void DebugPrintMsg(TraceChannel& channel, const char* text) {
  if (!channel.active) return;
  DebugRecord* record = MakeRecord(channel, text);
  if (record == nullptr) return;
  DebugRecord* oldest = nullptr;
  {
    std::lock_guard lock(channel.lock);
    // Checked again under the lock: once the writer has swept the queue for
    // the last time, nothing may be left behind in it.
    if (!channel.active) {
      oldest = record;
    } else {
      InsertTailList(&channel.queue, &record->link);
      if (++channel.queued > kMaxQueuedTraceRecords) {
        oldest = reinterpret_cast<DebugRecord*>(RemoveHeadList(&channel.queue));
        --channel.queued;
        ++channel.dropped;
      }
    }
  }
  if (oldest != nullptr) FreeRecord(oldest);
}

void DebugPrintV(TraceChannel& channel, const char* format, std::span<const TraceArg> args) {
  if (!channel.active) return;
  PoolBytes buffer = AllocateBytes(*channel.kernel, NonPagedPool, kTraceBufferSize, kWdmTag);
  if (!buffer) {
    DebugPrintMsg(channel, "DebugPrint: Could not allocate buffer");
    return;
  }
  FormatTrace({reinterpret_cast<char*>(buffer.get()), kTraceBufferSize}, format, args);
  // The text is copied into the record, so the buffer can be freed on return.
  DebugPrintMsg(channel, reinterpret_cast<const char*>(buffer.get()));
}

TraceChannel& CreateDriverTrace(DriverObject* driver) {
  // A repeated call returns the channel already there, so a driver object has one at most.
  if (DriverObjectExtension* existing = IoGetDriverObjectExtension(driver, &kTraceClientId)) {
    return static_cast<TraceChannel&>(*existing);
  }
  auto channel = std::make_unique<TraceChannel>();
  // The reference is taken before ownership passes to the driver object; the channel itself does
  // not move.
  TraceChannel& ref = *channel;
  IoAllocateDriverObjectExtension(driver, &kTraceClientId, std::move(channel));
  return ref;
}

// The lookup result is dereferenced unchecked, so CreateDriverTrace must have run for this driver.
TraceChannel& TraceOf(DriverObject* driver) {
  return static_cast<TraceChannel&>(*IoGetDriverObjectExtension(driver, &kTraceClientId));
}

std::vector<TraceRecord> ParseTraceRecords(std::span<const uint8_t> bytes, size_t* truncated) {
  std::vector<TraceRecord> records;
  size_t offset = 0;
  // Reads one NUL-terminated string at offset and steps past its NUL. Without a NUL in the
  // remaining bytes it returns false and leaves offset alone.
  auto text = [&](std::string* out) {
    const uint8_t* start = bytes.data() + offset;
    const void* end = std::memchr(start, 0, bytes.size() - offset);
    if (end == nullptr) return false;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - start);
    out->assign(reinterpret_cast<const char*>(start), length);
    offset += length + 1;
    return true;
  };
  if (truncated != nullptr) *truncated = 0;
  while (offset < bytes.size()) {
    TraceRecord record;
    if (bytes.size() - offset < kTimeFieldsSize) {
      if (truncated != nullptr) ++*truncated;
      break;
    }
    uint16_t* fields[] = {&record.year,   &record.month,  &record.day,          &record.hour,
                          &record.minute, &record.second, &record.milliseconds, &record.weekday};
    for (size_t i = 0; i < 8; ++i) {
      *fields[i] = static_cast<uint16_t>(bytes[offset + 2 * i] | bytes[offset + 2 * i + 1] << 8);
    }
    offset += kTimeFieldsSize;
    // Records carry no length or marker, so after a cut there is no place to resume and parsing
    // ends. The count therefore rises by at most 1.
    if (!text(&record.driverName) || !text(&record.message)) {
      if (truncated != nullptr) ++*truncated;
      break;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::string FormatTraceRecord(const TraceRecord& r) {
  // Seven fields of up to 5 digits, 7 separators and the NUL need 43 bytes at most, so the text
  // always fits. The weekday is not printed.
  char time[64];
  std::snprintf(time, sizeof time, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", r.year, r.month, r.day, r.hour, r.minute,
                r.second, r.milliseconds);
  return time + r.driverName + ": " + r.message;
}

}  // namespace tarnoset::orvask
