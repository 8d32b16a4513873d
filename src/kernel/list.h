#pragma once
// Doubly linked lists threaded through their entries (LIST_ENTRY), and the
// spin lock that guards them. The lock is a host mutex: every holder here
// runs at passive level.

#include <mutex>

namespace tarnoset::kernel {

// A head or an entry; never copied (its neighbours point at it).
struct ListEntry {
  ListEntry() = default;
  ListEntry(const ListEntry&) = delete;
  ListEntry& operator=(const ListEntry&) = delete;

  ListEntry* Flink = this;
  ListEntry* Blink = this;
};

inline void InitializeListHead(ListEntry* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const ListEntry* head) { return head->Flink == head; }

inline void InsertTailList(ListEntry* head, ListEntry* entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}

// nullptr when the list is empty.
inline ListEntry* RemoveHeadList(ListEntry* head) {
  if (IsListEmpty(head)) return nullptr;
  ListEntry* entry = head->Flink;
  head->Flink = entry->Flink;
  entry->Flink->Blink = head;
  entry->Flink = entry->Blink = entry;
  return entry;
}

using SpinLock = std::mutex;

}  // namespace tarnoset::kernel
