// A charon stand-in for tests of VICI clients.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "vpndri/ikev2/vici/vici.h"

namespace testing::fakevici {

namespace vici = vpndri::ikev2::vici;

// A charon stand-in's VICI side on a Unix socket: answers commands from a script (success when
// none is set, a version for "version") and records what it was sent.
class FakeVici {
 public:
  explicit FakeVici(std::string path) : path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit sun_path with its closing zero: snprintf cuts a longer one, and the socket
    // would then be bound under another name than path_.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    listen_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_.Get(), 4), 0);
    // Started last, when the socket already listens, so a client may connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeVici() {
    // The flag goes first, then the two shutdowns wake a Serve blocked in accept4 or ReadFull.
    // Without them the join would wait for a client to act.
    stop_ = true;
    ::shutdown(listen_.Get(), SHUT_RDWR);
    {
      // The lock keeps Serve from closing conn_ between the test and the shutdown. It is released
      // before the join, because Serve needs it to finish its connection.
      std::lock_guard lk(mu_);
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    thread_.join();
    ::unlink(path_.c_str());
  }

  void Reply(const std::string& cmd, vici::Message m) {
    std::lock_guard lk(mu_);
    replies_[cmd] = std::move(m);
  }
  // "cmd {message}" lines for commands and "register name" for subscriptions, in order.
  std::vector<std::string> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  // Every packet received, length prefix included, in order.
  std::vector<std::string> Packets() {
    std::lock_guard lk(mu_);
    return packets_;
  }
  void SendEvent(const std::string& name, const vici::Message& m) {
    auto payload = vici::Encode(m);
    auto pkt = vici::EncodePacket(vici::Packet{vici::PacketType::kEvent, name, *payload});
    std::lock_guard lk(mu_);
    // Needs a connected client, since conn_ is -1 before the accept and after the hang-up. Holding
    // the lock also keeps an event from landing in the middle of a reply.
    ASSERT_GE(conn_, 0);
    ASSERT_EQ(::send(conn_, pkt->data(), pkt->size(), MSG_NOSIGNAL), static_cast<ssize_t>(pkt->size()));
  }

 private:
  // Serves one connection at a time; the next client is accepted when the current one has hung up
  // or sent a packet that does not decode.
  void Serve() {
    while (!stop_) {
      int fd = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lk(mu_);
        conn_ = fd;
      }
      for (;;) {
        unsigned char h[4];
        if (!base::ReadFull(fd, h, 4)) break;
        // The length prefix is big-endian: 00 00 01 02 announces a body of 258 bytes.
        size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
        std::string body(n, '\0');
        if (!base::ReadFull(fd, body.data(), n)) break;
        auto p = vici::DecodePacket(body);
        if (!p) break;
        vici::Packet out;
        // Held from the recording until the reply is sent, so a client that has its answer finds
        // its packet in Log() and Packets().
        std::lock_guard lk(mu_);
        packets_.push_back(std::string(reinterpret_cast<const char*>(h), 4) + body);
        if (p->type == vici::PacketType::kEventRegister) {
          log_.push_back("register " + p->name);
          out.type = vici::PacketType::kEventConfirm;
        } else {
          auto m = vici::Decode(p->payload);
          log_.push_back(p->name + " " + (m ? m->DebugText() : "<bad>"));
          out.type = vici::PacketType::kCmdResponse;
          vici::Message reply;
          // The script is looked up first, so a test can replace the built-in "version" answer
          // too.
          if (auto it = replies_.find(p->name); it != replies_.end()) {
            reply = it->second;
          } else if (p->name == "version") {
            reply.SetText("daemon", "charon");
            reply.SetText("version", "5.9.8");
          } else {
            reply.SetText("success", "yes");
          }
          out.payload = *vici::Encode(reply);
        }
        auto pkt = vici::EncodePacket(out);
        ::send(fd, pkt->data(), pkt->size(), MSG_NOSIGNAL);
      }
      // Closing and resetting conn_ under one lock keeps SendEvent and the destructor from using a
      // descriptor number that is already closed.
      std::lock_guard lk(mu_);
      ::close(fd);
      conn_ = -1;
    }
  }

  std::string path_;
  base::UniqueFd listen_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int conn_ = -1;
  std::map<std::string, vici::Message> replies_;
  std::vector<std::string> log_;
  std::vector<std::string> packets_;
};

}  // namespace testing::fakevici
