#pragma once
// System threads. A thread object lives while its handle or a reference to it
// is held; dropping the last one waits for the thread to end.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "kernel/ntstatus.h"

namespace tarnoset::kernel {

class Kernel;

class SystemThread {
 public:
  explicit SystemThread(std::function<void()> routine);
  ~SystemThread();
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;

  int Priority() const { return priority_.load(); }

 private:
  friend int KeSetPriorityThread(int priority);
  std::atomic<int> priority_{8};
  std::thread thread_;
};

using ThreadHandle = std::shared_ptr<SystemThread>;
using ThreadReference = std::shared_ptr<SystemThread>;

constexpr int LOW_REALTIME_PRIORITY = 16;

// PsCreateSystemThread: starts `routine` on a new thread. Fails with
// STATUS_INSUFFICIENT_RESOURCES when the kernel was told to fail the next
// creation.
NTSTATUS PsCreateSystemThread(Kernel& kernel, std::function<void()> routine, ThreadHandle* handle);
// ObReferenceObjectByHandle for a thread handle.
NTSTATUS ObReferenceObjectByHandle(const ThreadHandle& handle, ThreadReference* reference);
// ZwClose / ObDereferenceObject.
void ZwClose(ThreadHandle& handle);
void ObDereferenceObject(ThreadReference& reference);
// Records the priority of the calling system thread (host threads keep their
// scheduling: raising to real-time needs privileges a user program lacks).
// Returns the previous priority.
int KeSetPriorityThread(int priority);

}  // namespace tarnoset::kernel
