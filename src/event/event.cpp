/*
 * Carries events from emitters to subscribers through one bounded queue and one dispatcher thread.
 * Emit numbers an event and queues it; Dispatch takes it out and offers it to the listeners
 * registered under its name. Subscriptions share the registry with the bus, and its mutex orders
 * subscribing, closing and delivery.
 */
#include "event/event.h"

#include <algorithm>
#include <utility>

#include <fmt/ranges.h>

namespace event {

namespace {

class ChannelSubscription final : public Subscription {
 public:
  ChannelSubscription(std::shared_ptr<Events::Registry> registry, base::Channel<Event> ch)
      : registry_(std::move(registry)), ch_(std::move(ch)) {}
  ~ChannelSubscription() override { Close(); }

  base::Channel<Event> Chan() const override { return ch_; }

  // Looks through every name, because one channel may be listed under several. A second call finds
  // no listener, leaves removed false and does not close the channel again.
  void Close() override {
    std::lock_guard lk(registry_->mu);
    bool removed = false;
    for (auto it = registry_->events.begin(); it != registry_->events.end();) {
      auto& subs = it->second;
      removed |= std::erase_if(subs, [&](const Events::Listener& l) { return l.ch == ch_; }) > 0;
      // A name without listeners is dropped, so Dispatch skips its events at the lookup. erase
      // returns the next position, which keeps the loop valid.
      it = subs.empty() ? registry_->events.erase(it) : std::next(it);
    }
    // Closing under the lock means the dispatcher never offers to a closed channel.
    if (removed) ch_.Close();
  }

 private:
  std::shared_ptr<Events::Registry> registry_;
  base::Channel<Event> ch_;
};

}  // namespace

Event::Event(event::Type type, std::vector<event::Payload> payload, uint64_t number)
    : data_(std::make_shared<const Data>(Data{std::move(type), std::move(payload), number})) {}

Events::Events(const base::Context& ctx, logging::LoggerPtr logger)
    : registry_(std::make_shared<Registry>()),
      sent_events_(kQueueSize),
      logger_(logger ? std::move(logger) : logging::Nop()) {
  // Our own cancel lets the destructor stop the dispatcher even when the caller's context lives on.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  // Started last, since Dispatch uses ctx_, the queue and the registry straight away.
  dispatcher_ = std::thread([this] { Dispatch(); });
}

Events::~Events() {
  // Must come before the join: the dispatcher may be waiting in Recv, and cancelling is what wakes
  // it.
  cancel_();
  if (dispatcher_.joinable()) dispatcher_.join();
}

void Events::Emit(const Type& type, std::vector<Payload> payload) {
  auto log = logger_->WithField("procedure", "emit")->WithField("event", type);
  if (!payload.empty())
    log = log->WithField("payload", logging::FieldValue::Other(fmt::format("[{}]", fmt::join(payload, " "))));
  log->Info(logging::kDebug, "emitting event");
  // Once the bus has ended this returns at once and the event is dropped.
  // The number is taken before the event may wait for room: a subscription made while it waits
  // does not receive it.
  const uint64_t number = ++registry_->emitted;
  (void)sent_events_.Send(ctx_, Event(type, std::move(payload), number));
}

SubscriptionPtr Events::Subscribe(size_t buffer, std::vector<Type> types) {
  std::lock_guard lk(registry_->mu);
  logger_->WithField("procedure", "subscribe")
      ->WithField("events", logging::FieldValue::Other(fmt::format("[{}]", fmt::join(types, " "))))
      ->Info(logging::kDebug, "new subscription request received");
  base::Channel<Event> ch(buffer);
  // Read under the lock that also covers delivery. If 60 events were emitted so far, after is 60
  // and event 61 is the first one delivered, even if some of the 60 are still queued.
  const uint64_t after = registry_->emitted.load();
  for (const auto& t : types) registry_->events[t].push_back({ch, after});
  return std::make_shared<ChannelSubscription>(registry_, ch);
}

EmitFn Events::EmitFunc() {
  // Captures the bus by plain pointer, so the function must not be called once the bus is
  // destroyed. SubscribeFunc has the same limit.
  return [this](const Type& type, std::vector<Payload> payload) { Emit(type, std::move(payload)); };
}

SubscribeFn Events::SubscribeFunc() {
  return [this](size_t buffer, std::vector<Type> types) { return Subscribe(buffer, std::move(types)); };
}

void Events::Dispatch() {
  while (true) {
    auto ev = sent_events_.Recv(ctx_);
    // An event received just as the context ends is dropped too.
    if (!ev || ctx_.Done()) return;
    // Held for the whole round of offers, which is why they use TrySend: a waiting send would
    // block Subscribe and Close.
    std::lock_guard lk(registry_->mu);
    auto it = registry_->events.find(ev->Type());
    if (it == registry_->events.end()) continue;
    for (const auto& l : it->second) {
      if (ctx_.Done()) {
        logger_->Info(logging::kTrace, "events closed");
        return;
      }
      // Compares numbers one by one, so concurrent emitters may queue their events out of number
      // order.
      if (ev->Number() <= l.after) continue;
      (void)l.ch.TrySend(*ev);
    }
  }
}

std::unique_ptr<Events> NewEvents(const base::Context& ctx, logging::LoggerPtr logger) {
  return std::make_unique<Events>(ctx, std::move(logger));
}

}  // namespace event
