// Per-packet work of the data path. Until the send and receive pipelines are built on these
// hooks, packets that reach them are dropped; the tasks around them already run, hold their
// queues and end as a running device needs.
#include "engine/device/device.h"

namespace engine::device {

void Device::HandleTunPacket(QueueOutboundElement*& /*elem*/, size_t /*size*/) {}

void Device::HandleDatagram(MessageBuffer*& /*buffer*/, size_t /*size*/, std::shared_ptr<conn::Endpoint>& /*ep*/) {}

void Device::EncryptElement(QueueOutboundElement* /*elem*/) {}

void Device::DecryptElement(QueueInboundElement* /*elem*/) {}

void Device::HandleHandshakeElement(QueueHandshakeElement& /*elem*/) {}

void Peer::SendStagedPackets() {}

void Peer::SendElement(QueueOutboundElement* /*elem*/) {}

void Peer::ReceiveElement(QueueInboundElement* /*elem*/) {}

void Peer::TimersInit() {}

void Peer::TimersStop() {}

}  // namespace engine::device
