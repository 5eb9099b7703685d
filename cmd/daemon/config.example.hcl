# Configuration of the SkyFarrow daemon (HCL). The daemon reads it once when it starts; after a
# change, restart it:  systemctl restart skyfarrow-daemon.service
#
# The three blocks below must each appear exactly once, even when empty; a key or block not
# listed here stops the daemon at start with the line of the mistake.

# Log level of the daemon's standard error (the journal under systemd): 0 (the default) logs
# information, warnings and errors; 5 adds debug lines; 6 and above add trace lines.
# logLevel = 0

# The organisation's backend. Both URLs are required: the daemon does not start until they are
# set. One trailing "/" and then one trailing "/v1" are dropped.
api {
  # baseAuthURL = "https://auth.example.com"
  # baseAPIURL = "https://api.example.com"
}

# The encrypted database of cached account data. The key is derived from the machine's identity
# (/etc/machine-id), so the file cannot be read on another machine.
db {
  # path = "/var/lib/skyfarrow/skyfarrow.db"
  # disableEncryption = false
}

# VPN options. connectionName names the IKEv2 connection (default "skyfarrow").
# The tunnels also need two files the organisation hands out, which are not set here:
#   /etc/skyfarrow/ipsec.d/cacerts/pellmont.pem  the gateways' CA certificate (PEM): OpenVPN checks
#                                                the servers against it; IKEv2 loads every
#                                                certificate in /etc/skyfarrow/ipsec.d/cacerts
#   /etc/skyfarrow/openvpn/tls-auth.key          the OpenVPN servers' tls-auth key (mode 0600)
vpn {
  # connectionName = "skyfarrow"
}
