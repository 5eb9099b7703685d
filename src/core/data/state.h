// The daemon's one in-memory record of what is true right now. Every long-lived service holds a
// reference to the same State. Each field group has its own lock and is copied in and out whole,
// so no caller ever holds a reference into it; two groups read one after the other may belong to
// different moments. Nothing here is ever written to disk.
#pragma once

#include <mutex>
#include <string>

#include "core/types.h"

namespace core::data {

class State {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  core::IPInsights Insights() const;
  void SetInsights(const core::IPInsights& v);

  core::User User() const;
  void SetUser(const core::User& v);

  core::Credentials Credentials() const;
  void SetCredentials(const core::Credentials& v);

  core::LoginStatus LoginStatus() const;
  void SetLoginStatus(core::LoginStatus v);

  core::VPNStatus VPNStatus() const;
  void SetVPNStatus(core::VPNStatus v);

  core::PeerInfo PeerInfo() const;
  void SetPeerInfo(const core::PeerInfo& v);

  core::NetworkStatus NetworkStatus() const;
  void SetNetworkStatus(const core::NetworkStatus& v);

  core::MQTTDetails MQTTDetails() const;
  void SetMQTTDetails(const core::MQTTDetails& v);

  bool IsVpnManual() const;
  void SetIsVpnManual(bool v);

  std::string ManualGateway() const;
  void SetManualGateway(const std::string& v);

  bool IsTarnWispKeyUploaded() const;
  void SetTarnWispKeyUploaded(bool v);

  // Why the last connection attempt failed, when that is something the user can act on and
  // should be told in so many words; empty otherwise.
  std::string FailureReason() const;
  void SetFailureReason(const std::string& v);

  // Whether the connection supervisor is making or keeping a connection: from a connect request
  // (or an automatic pass that connects) until it gives up or the connection is called off. A
  // client that asked for a connection learns from it that the attempt has ended.
  bool ConnectionWanted() const;
  void SetConnectionWanted(bool v);

  // Empties the insights, the user and the credentials, one after the other. Everything else,
  // the login status among it, keeps its value: the caller sets that itself.
  void Reset();

  // The network, login and VPN statuses, each read on its own (not one snapshot).
  core::Status GetStatus() const;

 private:
  mutable std::mutex ip_insights_lock_;
  core::IPInsights ip_insights_;
  mutable std::mutex user_lock_;
  core::User user_;
  mutable std::mutex credentials_lock_;
  core::Credentials credentials_;
  mutable std::mutex login_status_lock_;
  core::LoginStatus login_status_ = core::LoginStatus::kNotLoggedIn;
  mutable std::mutex vpn_status_lock_;
  core::VPNStatus vpn_status_ = core::VPNStatus::kNotConnected;
  mutable std::mutex peer_info_lock_;
  core::PeerInfo peer_info_;
  mutable std::mutex network_status_lock_;
  core::NetworkStatus network_status_;
  mutable std::mutex mqtt_details_lock_;
  core::MQTTDetails mqtt_details_;
  mutable std::mutex is_vpn_manual_lock_;
  bool is_vpn_manual_ = false;
  mutable std::mutex manual_gateway_lock_;
  std::string manual_gateway_;
  mutable std::mutex failure_reason_lock_;
  std::string failure_reason_;
  mutable std::mutex connection_wanted_lock_;
  bool connection_wanted_ = false;
  mutable std::mutex tarnwisp_key_uploaded_lock_;
  bool tarnwisp_key_uploaded_ = false;
};

}  // namespace core::data
