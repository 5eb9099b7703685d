// Brokers over Eclipse Paho, which picks tcp, ssl, ws or wss from the endpoint's scheme.
#include <mqtt/async_client.h>

#include <condition_variable>
#include <mutex>

#include "base/runtime.h"
#include "base/secret.h"
#include "mqtt/mqtt.h"

namespace mqtt {

namespace {

using namespace std::chrono_literals;

// Messages handled at once; more wait for a free handler instead of piling up threads.
constexpr int kMaxHandlers = 16;

// Hands each incoming message from Paho's callback to a task on the default runtime. running_ ties
// the two to the destructor: the callback waits while it is full, each task lowers it, and the
// destructor waits for zero.
class PahoBroker final : public Broker {
 public:
  explicit PahoBroker(BrokerOptions opts)
      : opts_(std::move(opts)), client_(opts_.endpoint, opts_.client_id, mqtt::create_options(MQTTVERSION_DEFAULT)) {
    client_.set_message_callback([this](mqtt::const_message_ptr msg) {
      if (!msg || !opts_.on_message) return;
      std::unique_lock lk(mu_);
      // Blocks Paho's callback, which holds back later messages: with 16 handlers running, the
      // seventeenth message waits here until one returns.
      cv_.wait(lk, [&] { return running_ < kMaxHandlers; });
      // Counted before the task is posted, so the destructor also waits for tasks that have not
      // started.
      ++running_;
      lk.unlock();
      base::DefaultRuntime().Post([this, topic = msg->get_topic(), payload = msg->to_string()] {
        opts_.on_message(*this, topic, payload);
        // Held through notify_all: the destructor cannot see zero and destroy cv_ while this task
        // is still using it.
        std::lock_guard g(mu_);
        --running_;
        cv_.notify_all();
      });
    });
  }

  ~PahoBroker() override {
    try {
      if (client_.is_connected()) client_.disconnect(0)->wait_for(1s);
    } catch (const std::exception&) {}
    // Handlers still running hold a reference to this broker.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
    base::WipeString(opts_.password);
  }

  base::Result<void> Connect() override {
    mqtt::connect_options co;
    co.set_mqtt_version(MQTTVERSION_DEFAULT);  // 3.1.1, falling back to 3.1
    co.set_keep_alive_interval(60s);
    co.set_connect_timeout(30s);
    co.set_clean_session(true);
    // With a clean session and no automatic reconnect, a lost connection stays lost until Connect
    // is called again, and the subscriptions have to be made anew.
    co.set_automatic_reconnect(false);
    co.set_user_name(opts_.username);
    co.set_password(opts_.password);
    if (opts_.endpoint.starts_with("ssl://") || opts_.endpoint.starts_with("wss://")) {
      mqtt::ssl_options ssl;
      if (!opts_.ca_file.empty()) ssl.set_trust_store(opts_.ca_file);
      ssl.set_enable_server_cert_auth(true);
      ssl.set_verify(true);
      co.set_ssl(ssl);
    }
    try {
      auto tok = client_.connect(co);
      // Longer than the 30 s connect timeout, so Paho's own failure can arrive first; wait_for
      // throws it, and the catch keeps its reason.
      if (!tok->wait_for(35s)) return base::Fail(base::NewError("connect timeout"));
      return {};
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("connect: {}", e.what()));
    }
  }

  base::Result<void> Subscribe(const std::vector<std::string>& topics) override {
    try {
      auto coll = mqtt::string_collection::create(topics);
      // One QoS per topic, as Paho requires. QoS 1 is at-least-once delivery, so on_message may
      // see the same message twice.
      std::vector<int> qos(topics.size(), 1);
      auto tok = client_.subscribe(coll, qos);
      if (!tok->wait_for(30s)) return base::Fail(base::NewError("subscribe timeout"));
      return {};
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("subscribe: {}", e.what()));
    }
  }

  bool IsConnected() override { return client_.is_connected(); }

  void Disconnect(base::Duration grace) override {
    try {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace);
      client_.disconnect(static_cast<int>(ms.count()))->wait_for(ms + 1s);
    } catch (const std::exception&) {}
  }

  base::Result<void> Publish(const std::string& topic, const std::string& payload, base::Duration wait) override {
    try {
      auto tok = client_.publish(topic, payload.data(), payload.size(), 1, false);
      // Running out of time means no acknowledgement yet; the message may still reach the broker
      // afterwards.
      if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait))) {
        return base::Fail(ErrPublishTimeout);
      }
      return {};
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("publish: {}", e.what()));
    }
  }

 private:
  BrokerOptions opts_;
  // Declared after opts_, since its constructor reads the endpoint and client id from there.
  mqtt::async_client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace

BrokerFactory PahoBrokers() {
  return [](const BrokerOptions& opts) -> base::Result<std::unique_ptr<Broker>> {
    try {
      return std::unique_ptr<Broker>(std::make_unique<PahoBroker>(opts));
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("mqtt client: {}", e.what()));
    }
  };
}

}  // namespace mqtt
