// The member of the flood test, started by rpc_connections_system_test as another uid:
//   rpc_connections_member SOCKET COUNT CAP
// Opens COUNT connections to SOCKET that never call, waits until the daemon has closed the ones
// beyond CAP (at most 20 s), writes what it saw (two ints: connected, refused) to descriptor 3,
// and holds the rest until descriptor 4 reads its end.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* path = argv[1];
  const int count = std::atoi(argv[2]);
  const int cap = std::atoi(argv[3]);
  if (count <= 0 || count > 4096 || cap < 0 || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return 2;
  // The soft limit the test runs with is lower than the flood; the hard one is not.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 10;
  lim.rlim_cur = static_cast<rlim_t>(count) + 64;
  if (lim.rlim_cur > lim.rlim_max || ::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 10;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, std::strlen(path));
  std::vector<pollfd> fds(static_cast<size_t>(count));
  int seen[2] = {0, 0};  // connected, refused
  for (auto& p : fds) {
    p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    p.events = POLLIN | POLLRDHUP;
    if (p.fd >= 0 && ::connect(p.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) ++seen[0];
  }
  // An accepted connection gets the server's first frames, which are read and dropped; a refused
  // one its end. Each refused connection is counted once.
  auto count_ends = [&](int timeout_ms) {
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (auto& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char buf[512];
      if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR)) == 0 && ::recv(p.fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        continue;
      }
      ::close(p.fd);
      p.fd = -1;
      ++seen[1];
    }
  };
  // Up to 20 s for the refusals to arrive. They may come one at a time (each wakes the poll),
  // so the bound is a time, not a number of polls.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen[1] < count - cap && std::chrono::steady_clock::now() < until) count_ends(100);
  // A connection closed beyond the refusals counted above would show now.
  count_ends(0);
  if (::write(3, seen, sizeof(seen)) != static_cast<ssize_t>(sizeof(seen))) return 11;
  char c;
  (void)!::read(4, &c, 1);
  return 0;
}
