// The data path's tasks: how each one takes its work, holds its queues and ends. What each does
// with one packet is in datapath.cpp.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "engine/device/device.h"

namespace engine::device {

namespace {

constexpr size_t kBatch = 64;
constexpr size_t kReceiveBatch = 32;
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
  log_.Verbosef("Routine: encryption worker {} - started", id);
  std::array<QueueOutboundElement*, kBatch> batch{};
  while (size_t n = queue_.encryption.PopBatch(batch)) {
    for (size_t i = 0; i < n; ++i) {
      EncryptElement(batch[i]);
      batch[i]->mutex.Unlock();
    }
  }
  log_.Verbosef("Routine: encryption worker {} - stopped", id);
}

void Device::RoutineDecryption(int id) {
  log_.Verbosef("Routine: decryption worker {} - started", id);
  std::array<QueueInboundElement*, kBatch> batch{};
  while (size_t n = queue_.decryption.PopBatch(batch)) {
    for (size_t i = 0; i < n; ++i) {
      DecryptElement(batch[i]);
      batch[i]->mutex.Unlock();
    }
  }
  log_.Verbosef("Routine: decryption worker {} - stopped", id);
}

void Device::RoutineHandshake(int id) {
  log_.Verbosef("Routine: handshake worker {} - started", id);
  std::array<QueueHandshakeElement, 16> batch{};
  while (size_t n = queue_.handshake.PopBatch(batch)) {
    for (size_t i = 0; i < n; ++i) {
      HandleHandshakeElement(batch[i]);
      batch[i].endpoint.reset();
    }
  }
  log_.Verbosef("Routine: handshake worker {} - stopped", id);
  queue_.encryption.ReleaseHold();
  handshake_workers_.Done();
}

void Device::RoutineReadFromTUN() {
  log_.Verbosef("Routine: TUN reader - started");
  // Packets waiting in the kernel are read as one batch before they are sent on: the peer's
  // sender is then woken once per batch, and seals and sends the batch together. A segment the
  // kernel hands over whole comes as a batch of its own.
  std::array<QueueOutboundElement*, kBatch> elems{};
  std::array<std::span<uint8_t>, kBatch> bufs{};
  std::array<size_t, kBatch> sizes{};
  std::shared_ptr<Peer> staged;  // the peer whose staged packets are not sent on yet
  RouteCache route;              // held no longer than staged
  size_t batched = 0;
  auto send_on = [&] {
    if (staged) staged->SendStagedPackets();
    staged.reset();
    route = {};
    batched = 0;
  };
  for (;;) {
    // Elements of dropped packets are used again.
    for (size_t i = 0; i < kBatch; ++i) {
      if (!elems[i]) elems[i] = NewOutboundElement();
      bufs[i] = elems[i]->buffer->bytes;
    }
    // A batch never holds more than kBatch packets: the peer's staging queue keeps room for it.
    const bool wait = batched == 0;
    auto n =
        tun_.device->ReadPackets(std::span(bufs.data(), kBatch - batched), MessageTransportHeaderSize, sizes, wait);
    if (n && *n == 0) {
      send_on();  // nothing more waiting
      continue;
    }
    if (!n) {
      send_on();
      if (!IsClosed()) {
        if (!base::Is(n.error(), rwcancel::ErrClosed))
          log_.Errorf("Failed to read packet from TUN device: {}", n.error());
        tasks_.Start([this] { Close(); });
      }
      for (QueueOutboundElement* elem : elems) {
        PutMessageBuffer(elem->buffer);
        PutOutboundElement(elem);
      }
      break;
    }
    for (size_t i = 0; i < *n; ++i) {
      if (Peer* peer = HandleTunPacket(elems[i], sizes[i], route); peer && peer != staged.get()) {
        if (staged) staged->SendStagedPackets();
        staged = route.peer;
      }
    }
    batched += *n;
    if (batched >= kBatch) send_on();
  }
  log_.Verbosef("Routine: TUN reader - stopped");
  state_.stopping.Done();
  queue_.encryption.ReleaseHold();
}

void Device::RoutineReceiveIncoming(conn::ReceiveFunc recv) {
  log_.Verbosef("Routine: receive incoming {} - started", recv.PrettyName());
  // Datagrams are received in batches where the bind can; one at a time otherwise.
  const size_t batch = recv.batch ? kReceiveBatch : 1;
  std::array<MessageBuffer*, kReceiveBatch> buffers{};
  std::array<std::span<uint8_t>, kReceiveBatch> spans{};
  std::array<size_t, kReceiveBatch> sizes{};
  std::array<size_t, kReceiveBatch> segments{};
  std::array<std::shared_ptr<conn::Endpoint>, kReceiveBatch> eps{};
  PendingWakes wakes;
  int failures = 0;
  for (;;) {
    for (size_t i = 0; i < batch; ++i) {
      if (!buffers[i]) buffers[i] = GetMessageBuffer();
      if (!eps[i]) eps[i] = pool_->GetSpareEndpoint();
      spans[i] = buffers[i]->bytes;
    }
    base::Result<size_t> n = size_t{1};
    if (recv.batch) {
      n = recv.batch(std::span(spans.data(), batch), std::span(sizes.data(), batch), std::span(segments.data(), batch),
                     std::span(eps.data(), batch));
    } else if (auto one = recv(spans[0], eps[0]); one) {
      sizes[0] = *one;
      segments[0] = 0;
    } else {
      n = base::Fail(one.error());
    }
    if (!n) {
      if (base::Is(n.error(), conn::ErrNetClosed)) break;
      log_.Verbosef("Failed to receive {} packet: {}", recv.PrettyName(), n.error());
      if (IsPermanent(n.error()) || ++failures > kMaxReceiveRetries) break;
      (void)clock_.Sleep(base::Background(), kReceiveRetryDelay);
      continue;
    }
    failures = 0;
    for (size_t i = 0; i < *n; ++i) {
      if (segments[i] == 0) {
        HandleDatagram(buffers[i], sizes[i], eps[i], wakes);
      } else {
        HandleCoalesced(buffers[i], sizes[i], segments[i], eps[i], wakes);
      }
    }
    WakePending(wakes);
  }
  for (MessageBuffer* b : buffers) {
    if (b) PutMessageBuffer(b);
  }
  log_.Verbosef("Routine: receive incoming {} - stopped", recv.PrettyName());
  queue_.decryption.ReleaseHold();
  queue_.handshake.ReleaseHold();
  net_.stopping.Done();
}

void Device::HandleCoalesced(MessageBuffer*& buffer, size_t size, size_t segment, std::shared_ptr<conn::Endpoint>& ep,
                             PendingWakes& wakes) {
  // The kernel coalesces at most 64 datagrams.
  constexpr size_t kMaxSegments = 64;
  // Each datagram is opened where it lies, its element holding the buffer; the receive task
  // takes a new buffer while any of them is still in flight.
  uint8_t* b = buffer->bytes.data();
  const std::shared_ptr<conn::Endpoint> sender = ep;  // the first datagram's handling may take ep
  bool queued = QueueDatagram(buffer, std::span<uint8_t>(b, segment), ep, wakes);
  size_t k = 1;
  for (size_t at = segment; at < size && k < kMaxSegments; at += segment, ++k) {
    std::shared_ptr<conn::Endpoint> same = sender;
    queued = QueueDatagram(buffer, std::span<uint8_t>(b + at, std::min(segment, size - at)), same, wakes) || queued;
  }
  if (queued && !Pools::SoleHolder(buffer)) {
    PutMessageBuffer(buffer);
    buffer = nullptr;
  }
}

void Peer::RoutineSequentialSender() {
  device_->log_.Verbosef("{} - Routine: sequential sender - started", String());
  std::array<QueueOutboundElement*, kBatch> batch{};
  for (bool stop = false; !stop;) {
    size_t n = queue_.outbound->PopBatch(batch);
    size_t ready = 0;  // sealed elements before the stop marker, moved to the front
    for (size_t i = 0; i < n; ++i) {
      QueueOutboundElement* elem = batch[i];
      if (!elem) {
        stop = true;  // the stop marker; what came after it goes back to the pools
        continue;
      }
      if (elem->by_worker) {
        elem->mutex.Lock();  // waits for its encryption worker
        elem->mutex.Unlock();
      } else if (!stop) {
        device_->EncryptElement(elem);
      }
      if (!stop) {
        batch[ready++] = elem;
        continue;
      }
      device_->PutMessageBuffer(elem->buffer);
      device_->PutOutboundElement(elem);
    }
    SendElements(std::span(batch.data(), ready));
    for (size_t i = 0; i < ready; ++i) {
      device_->PutMessageBuffer(batch[i]->buffer);
      device_->PutOutboundElement(batch[i]);
    }
  }
  device_->log_.Verbosef("{} - Routine: sequential sender - stopped", String());
}

void Peer::RoutineSequentialReceiver() {
  device_->log_.Verbosef("{} - Routine: sequential receiver - started", String());
  std::array<QueueInboundElement*, kBatch> batch{};
  std::array<std::span<uint8_t>, kBatch> writes{};
  for (bool stop = false; !stop;) {
    size_t n = queue_.inbound->PopBatch(batch);
    size_t w = 0;
    ReceivedBatch received;
    for (size_t i = 0; i < n; ++i) {
      QueueInboundElement* elem = batch[i];
      if (!elem) {
        stop = true;
        continue;
      }
      if (elem->by_worker) {
        elem->mutex.Lock();  // waits for its decryption worker
        elem->mutex.Unlock();
      } else if (!stop) {
        device_->DecryptElement(elem);
      }
      if (!stop && ReceiveElement(elem, writes[w], received)) ++w;
    }
    ReceivedBatchDone(received);
    // The batch's packets reach the TUN device together; their buffers go back after.
    if (w > 0) WriteToTUN(std::span(writes.data(), w));
    for (size_t i = 0; i < n; ++i) {
      if (!batch[i]) continue;
      device_->PutMessageBuffer(batch[i]->buffer);
      device_->PutInboundElement(batch[i]);
    }
  }
  device_->log_.Verbosef("{} - Routine: sequential receiver - stopped", String());
}

void Peer::StagePacket(QueueOutboundElement* elem) {
  // A full staging queue gives up its oldest packet.
  while (!queue_.staged->TryPush(elem)) {
    QueueOutboundElement* old = nullptr;
    if (queue_.staged->TryPop(old)) {
      device_->PutMessageBuffer(old->buffer);
      device_->PutOutboundElement(old);
    }
  }
}

void Peer::FlushStagedPackets() {
  QueueOutboundElement* elem = nullptr;
  while (queue_.staged->TryPop(elem)) {
    device_->PutMessageBuffer(elem->buffer);
    device_->PutOutboundElement(elem);
  }
}

void Peer::SendKeepalive() {
  if (queue_.staged->Size() == 0 && IsRunning()) {
    QueueOutboundElement* elem = device_->NewOutboundElement();
    elem->packet = std::span<uint8_t>(elem->buffer->bytes.data() + MessageTransportHeaderSize, 0);
    if (queue_.staged->TryPush(elem)) {
      device_->log_.Verbosef("{} - Sending keepalive packet", String());
    } else {
      device_->PutMessageBuffer(elem->buffer);
      device_->PutOutboundElement(elem);
    }
  }
  SendStagedPackets();
}

}  // namespace engine::device
