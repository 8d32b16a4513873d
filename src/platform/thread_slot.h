#pragma once
// A value per thread, with a call when a thread that holds one ends. For
// what a thread must do as it ends, where a thread_local object's
// destructor cannot be trusted: with mingw-w64's emulated TLS that
// object's memory is freed before its destructor runs.
//
// The end call runs on the ending thread, after its thread_local objects
// are destroyed (POSIX: a pthread key's destructor; Windows: a fiber-local
// slot's callback), and on the thread that calls exit() for its own value,
// as that thread's thread_local objects would be. The slot holds nullptr
// again when the call begins. A slot lives as long as the process: it is
// never freed (threads may end after static destructors ran), so make it a
// static.

#include <cstdint>

namespace tarnoset::platform {

class ThreadSlot {
 public:
  using EndCall = void (*)(void* value);
  // Stops the program when the system has no slot left (a handful are
  // ever made).
  explicit ThreadSlot(EndCall atEnd);
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's value; nullptr until it sets one.
  void* Get() const;
  // A value other than nullptr has `atEnd` called with it when the thread
  // ends (unless replaced first).
  void Set(void* value);

  // Ends the calling thread's values of every slot, as at exit().
  static void EndCallingThread();

 private:
  EndCall atEnd_;
  uint32_t key_ = 0;
};

}  // namespace tarnoset::platform
