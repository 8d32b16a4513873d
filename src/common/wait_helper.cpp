#include "common/wait_helper.h"

#include "platform/thread_slot.h"

namespace tarnoset {

namespace {

// Not a thread_local object (see platform/thread_slot.h): the slot owns it.
struct Offered {
  std::weak_ptr<WaitHelper> helper;
  int notWaited = 0;  // NotWaitedHere scopes open
};

platform::ThreadSlot& Slot() {
  static platform::ThreadSlot slot([](void* value) { delete static_cast<Offered*>(value); });
  return slot;
}

Offered& Mine() {
  auto* offered = static_cast<Offered*>(Slot().Get());
  if (offered == nullptr) {
    offered = new Offered;
    Slot().Set(offered);
  }
  return *offered;
}

}  // namespace

std::shared_ptr<WaitHelper> CurrentWaitHelper() {
  const auto* offered = static_cast<const Offered*>(Slot().Get());
  return offered != nullptr ? offered->helper.lock() : nullptr;
}

bool OfferWaitHelper(const std::weak_ptr<WaitHelper>& helper) {
  Offered& offered = Mine();
  if (offered.notWaited > 0) return false;
  // The same helper again (every transfer offers it) costs no reference
  // count traffic.
  if (offered.helper.owner_before(helper) || helper.owner_before(offered.helper)) offered.helper = helper;
  return true;
}

NotWaitedHere::NotWaitedHere() { ++Mine().notWaited; }

NotWaitedHere::~NotWaitedHere() { --Mine().notWaited; }

}  // namespace tarnoset
