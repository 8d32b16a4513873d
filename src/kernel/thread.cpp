/*
 * Wraps std::thread in shared objects that serve as both handle and reference. Each new thread
 * records its own object in a thread-local pointer before running the routine, which is how
 * KeSetPriorityThread finds its caller.
 */
#include "kernel/thread.h"

#include "kernel/kernel.h"

namespace tarnoset::kernel {

namespace {
thread_local SystemThread* currentThread = nullptr;
}

SystemThread::SystemThread(std::function<void()> routine)
    : thread_([this, routine = std::move(routine)] {
        currentThread = this;
        routine();
        currentThread = nullptr;
      }) {}

SystemThread::~SystemThread() {
  if (!thread_.joinable()) return;
  // A thread cannot join itself, so it is detached when its own routine drops the last reference.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

NTSTATUS PsCreateSystemThread(Kernel& kernel, std::function<void()> routine, ThreadHandle* handle) {
  if (kernel.TakeThreadCreationFailure()) return STATUS_INSUFFICIENT_RESOURCES;
  *handle = std::make_shared<SystemThread>(std::move(routine));
  return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(const ThreadHandle& handle, ThreadReference* reference) {
  if (!handle) return STATUS_INVALID_PARAMETER;
  *reference = handle;
  return STATUS_SUCCESS;
}

void ZwClose(ThreadHandle& handle) { handle.reset(); }

void ObDereferenceObject(ThreadReference& reference) { reference.reset(); }

int KeSetPriorityThread(int priority) {
  // Threads not started through SystemThread have no object; nothing is recorded for them.
  if (currentThread == nullptr) return 0;
  return currentThread->priority_.exchange(priority);
}

}  // namespace tarnoset::kernel
