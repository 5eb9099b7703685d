/*
 * Strips returned elements of their references before pooling them, and trims surplus free buffers
 * on a timer that re-arms itself while a surplus remains.
 */
#include "engine/device/pools.h"

#include "engine/device/peer.h"

namespace engine::device {

Pools::Pools(base::Clock& clock) : trim_(clock, [this] { Trim(); }) {}

void Pools::Trim() {
  // Disarmed before looking, so that a buffer returned after the look arms a new trim itself.
  trim_armed_.store(false);
  // The exchange lets only one of this call and a racing NoteSurplus set the timer.
  if (message_buffers_.Trim(kKeepFreeBuffers) && !trim_armed_.exchange(true)) trim_.Mod(kPoolTrimInterval);
}

void Pools::PutInboundElement(QueueInboundElement* e) {
  e->buffer = nullptr;
  e->packet = {};
  e->counter = 0;
  e->by_worker = false;
  e->keypair.reset();
  // A successful push moves the endpoint out, so the reset below does nothing; with the ring full,
  // the reset frees it.
  if (e->endpoint && e->endpoint.use_count() == 1) (void)spare_endpoints_.TryPush(e->endpoint);
  e->endpoint.reset();
  // Last, because from here another task may take the element or the pool may delete it.
  inbound_elements_.Put(e);
}

void Pools::PutOutboundElement(QueueOutboundElement* e) {
  e->buffer = nullptr;
  e->packet = {};
  e->nonce = 0;
  e->by_worker = false;
  e->keypair.reset();
  outbound_elements_.Put(e);
}

std::shared_ptr<conn::Endpoint> Pools::GetSpareEndpoint() {
  std::shared_ptr<conn::Endpoint> ep;
  (void)spare_endpoints_.TryPop(ep);
  return ep;
}

}  // namespace engine::device
