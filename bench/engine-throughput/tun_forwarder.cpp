// tun_forwarder --tun NAME --mtu N --port P --peer A.B.C.D:P
//
// The limit the engine's TUN format allows on a machine: a plain forwarder without crypto.
// Makes the TUN interface NAME (with the packet-information header, one packet per read, as
// the engine uses it) and one UDP socket on port P, then moves packets with one thread per
// direction: TUN to UDP (to the peer), UDP to TUN. Prints "ready" once both are open; ends on
// SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "tun_forwarder: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tun_name, peer;
  int mtu = 1420;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tun") tun_name = argv[i + 1];
    if (a == "--mtu") mtu = std::atoi(argv[i + 1]);
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--peer") peer = argv[i + 1];
  }
  size_t colon = peer.rfind(':');
  if (tun_name.empty() || tun_name.size() >= IFNAMSIZ || port <= 0 || colon == std::string::npos) {
    std::fprintf(stderr, "usage: tun_forwarder --tun NAME --mtu N --port P --peer A.B.C.D:P\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return Fail("open /dev/net/tun");
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, tun_name.data(), tun_name.size());
  ifr.ifr_flags = IFF_TUN;
  if (::ioctl(tun, TUNSETIFF, &ifr) < 0) return Fail("TUNSETIFF");
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifr.ifr_mtu = mtu;
  if (ctl < 0 || ::ioctl(ctl, SIOCSIFMTU, &ifr) < 0) return Fail("SIOCSIFMTU");
  ::close(ctl);

  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp < 0) return Fail("socket");
  int size = 8 << 20;  // as the engine's bind asks
  (void)setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  (void)setsockopt(udp, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return Fail("bind");
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(std::atoi(peer.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, peer.substr(0, colon).c_str(), &remote.sin_addr) != 1) return Fail("peer address");
  if (::connect(udp, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0) return Fail("connect");

  std::printf("ready\n");
  std::fflush(stdout);

  // Both threads end with the process.
  std::thread([tun, udp] {
    std::array<uint8_t, 65536> buf;
    for (;;) {
      ssize_t n = ::read(tun, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      (void)::send(udp, buf.data(), static_cast<size_t>(n), 0);
    }
  }).detach();
  std::thread([tun, udp] {
    std::array<uint8_t, 65536> buf;
    for (;;) {
      ssize_t n = ::recv(udp, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        return;
      }
      (void)::write(tun, buf.data(), static_cast<size_t>(n));
    }
  }).detach();

  int sig = 0;
  sigwait(&stop, &sig);
  std::_Exit(0);
}
