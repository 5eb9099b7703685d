/*
 * Keeps the daemon's current values behind one mutex per field, with the getters going through
 * Load and the setters through Store. No method holds two of these mutexes at once, so there is no
 * lock order to observe. The price is that Reset and GetStatus, which touch several fields, are
 * not atomic as a whole.
 */
#include "core/data/state.h"

namespace core::data {

namespace {

// The return value is copied while the guard is still alive, so a concurrent Store cannot change
// the field halfway through the copy.
template <typename T>
T Load(std::mutex& mu, const T& field) {
  std::lock_guard lk(mu);
  return field;
}

template <typename T>
void Store(std::mutex& mu, T& field, const T& v) {
  // Copy before locking so the lock covers only the swap, not the allocations.
  T copy = v;
  // Declared after copy, the guard is destroyed before it. The old value, which the swap leaves in
  // copy, is therefore freed after the mutex is released.
  std::lock_guard lk(mu);
  std::swap(field, copy);
}

}  // namespace

// Nothing ties a mutex to its field at compile time: a getter and its setter must name the same
// pair, or they no longer exclude each other.
core::IPInsights State::Insights() const { return Load(ip_insights_lock_, ip_insights_); }
void State::SetInsights(const core::IPInsights& v) { Store(ip_insights_lock_, ip_insights_, v); }

core::User State::User() const { return Load(user_lock_, user_); }
void State::SetUser(const core::User& v) { Store(user_lock_, user_, v); }

core::Credentials State::Credentials() const { return Load(credentials_lock_, credentials_); }
void State::SetCredentials(const core::Credentials& v) { Store(credentials_lock_, credentials_, v); }

core::LoginStatus State::LoginStatus() const { return Load(login_status_lock_, login_status_); }
void State::SetLoginStatus(core::LoginStatus v) { Store(login_status_lock_, login_status_, v); }

core::VPNStatus State::VPNStatus() const { return Load(vpn_status_lock_, vpn_status_); }
void State::SetVPNStatus(core::VPNStatus v) { Store(vpn_status_lock_, vpn_status_, v); }

core::PeerInfo State::PeerInfo() const { return Load(peer_info_lock_, peer_info_); }
void State::SetPeerInfo(const core::PeerInfo& v) { Store(peer_info_lock_, peer_info_, v); }

core::NetworkStatus State::NetworkStatus() const { return Load(network_status_lock_, network_status_); }
void State::SetNetworkStatus(const core::NetworkStatus& v) { Store(network_status_lock_, network_status_, v); }

core::MQTTDetails State::MQTTDetails() const { return Load(mqtt_details_lock_, mqtt_details_); }
void State::SetMQTTDetails(const core::MQTTDetails& v) { Store(mqtt_details_lock_, mqtt_details_, v); }

bool State::IsVpnManual() const { return Load(is_vpn_manual_lock_, is_vpn_manual_); }
void State::SetIsVpnManual(bool v) { Store(is_vpn_manual_lock_, is_vpn_manual_, v); }

std::string State::ManualGateway() const { return Load(manual_gateway_lock_, manual_gateway_); }
void State::SetManualGateway(const std::string& v) { Store(manual_gateway_lock_, manual_gateway_, v); }
std::string State::FailureReason() const { return Load(failure_reason_lock_, failure_reason_); }
void State::SetFailureReason(const std::string& v) { Store(failure_reason_lock_, failure_reason_, v); }

bool State::ConnectionWanted() const { return Load(connection_wanted_lock_, connection_wanted_); }
void State::SetConnectionWanted(bool v) { Store(connection_wanted_lock_, connection_wanted_, v); }

bool State::IsTarnWispKeyUploaded() const { return Load(tarnwisp_key_uploaded_lock_, tarnwisp_key_uploaded_); }
void State::SetTarnWispKeyUploaded(bool v) { Store(tarnwisp_key_uploaded_lock_, tarnwisp_key_uploaded_, v); }

// A reader running in between can find the user already empty and the credentials still filled.
void State::Reset() {
  SetInsights({});
  SetUser({});
  SetCredentials({});
}

core::Status State::GetStatus() const {
  // One read supplies both the SSID and the connection type, so those two belong to the same
  // moment. The type needs its core:: prefix because inside State the bare name means the method.
  core::NetworkStatus net = NetworkStatus();
  core::Status s;
  s.WifiSSID = net.SSID;
  s.NetworkType = net.ConnType;
  s.LoginStatus = LoginStatus();
  s.VPNStatus = VPNStatus();
  return s;
}

}  // namespace core::data
