// The data path's tasks: how each one takes its work, holds its queues and ends. What each does
// with one packet is in datapath.cpp.
#include <array>
#include <mutex>

#include "engine/device/device.h"

namespace engine::device {

namespace {

constexpr size_t kBatch = 64;
constexpr int kMaxReceiveRetries = 10;
constexpr base::Duration kReceiveRetryDelay = std::chrono::nanoseconds(333333333);

// Errors after which receiving again cannot help.
bool IsPermanent(const base::Error& err) {
  int e = base::ErrnoOf(err);
  return e == EBADF || e == ENOTSOCK || e == EFAULT || e == EINVAL;
}

}  // namespace

QueueOutboundElement* Device::NewOutboundElement() {
  QueueOutboundElement* elem = GetOutboundElement();
  elem->buffer = GetMessageBuffer();
  elem->nonce = 0;
  return elem;
}

void Device::RoutineEncryption(int id) {
  log.Verbosef("Routine: encryption worker {} - started", id);
  std::array<QueueOutboundElement*, kBatch> batch{};
  while (size_t n = queue.encryption.PopBatch(batch)) {
    for (size_t i = 0; i < n; ++i) {
      EncryptElement(batch[i]);
      batch[i]->mutex.Unlock();
    }
  }
  log.Verbosef("Routine: encryption worker {} - stopped", id);
}

void Device::RoutineDecryption(int id) {
  log.Verbosef("Routine: decryption worker {} - started", id);
  std::array<QueueInboundElement*, kBatch> batch{};
  while (size_t n = queue.decryption.PopBatch(batch)) {
    for (size_t i = 0; i < n; ++i) {
      DecryptElement(batch[i]);
      batch[i]->mutex.Unlock();
    }
  }
  log.Verbosef("Routine: decryption worker {} - stopped", id);
}

void Device::RoutineHandshake(int id) {
  log.Verbosef("Routine: handshake worker {} - started", id);
  std::array<QueueHandshakeElement, 16> batch{};
  while (size_t n = queue.handshake.PopBatch(batch)) {
    for (size_t i = 0; i < n; ++i) {
      HandleHandshakeElement(batch[i]);
      PutMessageBuffer(batch[i].buffer);
      batch[i] = {};
    }
  }
  log.Verbosef("Routine: handshake worker {} - stopped", id);
  queue.encryption.ReleaseHold();
  handshake_workers_.Done();
}

void Device::RoutineReadFromTUN() {
  log.Verbosef("Routine: TUN reader - started");
  QueueOutboundElement* elem = nullptr;
  for (;;) {
    // An element of a dropped packet is used again.
    if (!elem) elem = NewOutboundElement();
    auto n = tun.device->Read(elem->buffer->bytes, MessageTransportHeaderSize);
    if (!n) {
      if (!IsClosed()) {
        if (!base::Is(n.error(), rwcancel::ErrClosed)) log.Errorf("Failed to read packet from TUN device: {}", n.error());
        tasks_.Go([this] { Close(); });
      }
      PutMessageBuffer(elem->buffer);
      PutOutboundElement(elem);
      break;
    }
    HandleTunPacket(elem, *n);
  }
  log.Verbosef("Routine: TUN reader - stopped");
  state.stopping.Done();
  queue.encryption.ReleaseHold();
}

void Device::RoutineReceiveIncoming(conn::ReceiveFunc recv) {
  log.Verbosef("Routine: receive incoming {} - started", recv.PrettyName());
  MessageBuffer* buffer = GetMessageBuffer();
  std::shared_ptr<conn::Endpoint> ep = pool->GetSpareEndpoint();
  int failures = 0;
  for (;;) {
    if (!buffer) buffer = GetMessageBuffer();
    if (!ep) ep = pool->GetSpareEndpoint();
    auto n = recv(buffer->bytes, ep);
    if (!n) {
      if (base::Is(n.error(), conn::ErrNetClosed)) break;
      log.Verbosef("Failed to receive {} packet: {}", recv.PrettyName(), n.error());
      if (IsPermanent(n.error()) || ++failures > kMaxReceiveRetries) break;
      (void)clock.Sleep(base::Background(), kReceiveRetryDelay);
      continue;
    }
    failures = 0;
    HandleDatagram(buffer, *n, ep);
  }
  if (buffer) PutMessageBuffer(buffer);
  log.Verbosef("Routine: receive incoming {} - stopped", recv.PrettyName());
  queue.decryption.ReleaseHold();
  queue.handshake.ReleaseHold();
  net.stopping.Done();
}

void Peer::RoutineSequentialSender() {
  device->log.Verbosef("{} - Routine: sequential sender - started", String());
  std::array<QueueOutboundElement*, kBatch> batch{};
  for (bool stop = false; !stop;) {
    size_t n = queue.outbound->PopBatch(batch);
    for (size_t i = 0; i < n; ++i) {
      QueueOutboundElement* elem = batch[i];
      if (!elem) {
        stop = true;  // the stop marker; what came after it goes back to the pools
        continue;
      }
      elem->mutex.Lock();  // waits for its encryption worker
      elem->mutex.Unlock();
      if (!stop) SendElement(elem);
      device->PutMessageBuffer(elem->buffer);
      device->PutOutboundElement(elem);
    }
  }
  device->log.Verbosef("{} - Routine: sequential sender - stopped", String());
}

void Peer::RoutineSequentialReceiver() {
  device->log.Verbosef("{} - Routine: sequential receiver - started", String());
  std::array<QueueInboundElement*, kBatch> batch{};
  for (bool stop = false; !stop;) {
    size_t n = queue.inbound->PopBatch(batch);
    for (size_t i = 0; i < n; ++i) {
      QueueInboundElement* elem = batch[i];
      if (!elem) {
        stop = true;
        continue;
      }
      elem->mutex.Lock();  // waits for its decryption worker
      elem->mutex.Unlock();
      if (!stop) ReceiveElement(elem);
      device->PutMessageBuffer(elem->buffer);
      device->PutInboundElement(elem);
    }
  }
  device->log.Verbosef("{} - Routine: sequential receiver - stopped", String());
}

void Peer::StagePacket(QueueOutboundElement* elem) {
  // A full staging queue gives up its oldest packet.
  while (!queue.staged->TryPush(elem)) {
    QueueOutboundElement* old = nullptr;
    if (queue.staged->TryPop(old)) {
      device->PutMessageBuffer(old->buffer);
      device->PutOutboundElement(old);
    }
  }
}

void Peer::FlushStagedPackets() {
  QueueOutboundElement* elem = nullptr;
  while (queue.staged->TryPop(elem)) {
    device->PutMessageBuffer(elem->buffer);
    device->PutOutboundElement(elem);
  }
}

void Peer::SendKeepalive() {
  if (queue.staged->Size() == 0 && IsRunning()) {
    QueueOutboundElement* elem = device->NewOutboundElement();
    elem->packet = std::span<uint8_t>(elem->buffer->bytes.data() + MessageTransportHeaderSize, 0);
    if (queue.staged->TryPush(elem)) {
      device->log.Verbosef("{} - Sending keepalive packet", String());
    } else {
      device->PutMessageBuffer(elem->buffer);
      device->PutOutboundElement(elem);
    }
  }
  SendStagedPackets();
}

}  // namespace engine::device
