// A charon stand-in for skyfarrow-charon's tests. Like charon it binds its VICI socket
// (/run/.charon.vici.boot, /run being the wrapper's run directory) some time before it listens
// on it: SF_STANDIN_LISTEN_AFTER_MS, 0 when unset. It answers every command with success,
// appends "name flag" for each to /run/commands and ends with status 0 on SIGTERM.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "vpndri/ikev2/vici/vici.h"

namespace {

namespace vici = vpndri::ikev2::vici;

void Serve(int fd) {
  for (;;) {
    unsigned char h[4];
    if (!base::ReadFull(fd, h, 4)) return;
    size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
    if (n > vici::kMaxPacket) return;
    std::string body(n, '\0');
    if (!base::ReadFull(fd, body.data(), n)) return;
    auto p = vici::DecodePacket(body);
    if (!p) return;
    auto m = vici::Decode(p->payload);
    std::ofstream("/run/commands", std::ios::app) << p->name << " " << (m ? m->Text("flag") : "") << "\n";
    vici::Message reply;
    reply.SetText("success", "yes");
    auto pkt = vici::EncodePacket(vici::Packet{vici::PacketType::kCmdResponse, "", *vici::Encode(reply)});
    if (!pkt || ::send(fd, pkt->data(), pkt->size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pkt->size())) return;
  }
}

}  // namespace

int main() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  const char* delay = std::getenv("SF_STANDIN_LISTEN_AFTER_MS");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", "/run/.charon.vici.boot");
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock || ::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::perror("charon stand-in: bind");
    return 1;
  }
  const int listen_after_ms = delay ? std::atoi(delay) : 0;
  auto listen = [fd = sock.Get()] {
    if (::listen(fd, 3) != 0) {
      std::perror("charon stand-in: listen");
      std::_Exit(1);
    }
  };
  if (listen_after_ms == 0) listen();
  std::atomic<int> serving{-1};
  std::atomic<bool> stopping{false};
  std::thread server([fd = sock.Get(), listen_after_ms, listen, &serving, &stopping] {
    if (listen_after_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(listen_after_ms));
      if (stopping) return;
      listen();
    }
    for (;;) {
      base::UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      serving = conn.Get();
      Serve(conn.Get());
      serving = -1;
    }
  });

  int sig = 0;
  sigwait(&term, &sig);
  // Ends the accept loop and the connection being served, and waits for the thread.
  stopping = true;
  ::shutdown(sock.Get(), SHUT_RDWR);
  if (int c = serving.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
  server.join();
  return 0;
}
