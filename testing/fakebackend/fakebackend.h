// A stand-in for the backend in tests: an HTTPS server on a loopback address with a certificate
// authority and server key made when it starts, scripted replies per method and path, and a
// record of every request (names resolve with testing/fakedns). Nothing here ever talks to a
// real host.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/netip.h"

namespace testing::fakebackend {

struct Request {
  std::string method;
  std::string target;                                        // path and query as sent
  std::string path;                                          // before "?"
  std::string query;                                         // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;                                          // de-chunked
  bool chunked = false;

  // The first value of a header, names compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Read the request, then say nothing until the client gives up (or the server stops).
  bool never_answer = false;
};

// A gzip stream that inflates to n zero bytes (about n / 1000 bytes of it): a decompression bomb.
std::string GzipZeros(size_t n);

// A JSON reply with the given status.
Reply Json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

struct Options {
  // Names and addresses the server certificate is valid for.
  std::vector<std::string> dns_names = {"localhost", "backend.test"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  // Issue the server certificate from a second authority that CAFile does not hold, so chain
  // verification fails.
  bool untrusted_issuer = false;
  // Serve plain HTTP instead.
  bool plain = false;
  // Where to listen; port 0 picks a free one.
  base::IPAddrPort listen = base::IPAddrPort(base::IPAddr::From4(127, 0, 0, 1), 0);
};

class Backend {
 public:
  explicit Backend(Options opts = {});
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  uint16_t Port() const { return port_; }
  // "https://127.0.0.1:<port>" (http for a plain server).
  std::string URL() const;
  // The same with a host name in place of the address (to be resolved by a FakeDNS).
  std::string URLFor(const std::string& host) const;
  // PEM file of the trusted test authority; removed with the server.
  const std::string& CAFile() const { return ca_file_; }
  // SHA3-512 of the server certificate's DER SubjectPublicKeyInfo.
  const std::array<uint8_t, 64>& KeyDigest() const { return key_digest_; }

  // The answer to every request with this method and path (query ignored). Unscripted requests
  // get 404 with an empty body.
  void Reply(const std::string& method, const std::string& path, fakebackend::Reply reply);
  // A one-time answer, used before the standing one; several queue up in order.
  void Enqueue(const std::string& method, const std::string& path, fakebackend::Reply reply);
  // An answer computed from each request with this method and path (query ignored), used after
  // the queued ones and before the standing one. It runs on the connection's thread without the
  // server's lock, so it may take its time (for example, run a program).
  void Respond(const std::string& method, const std::string& path,
               std::function<fakebackend::Reply(const Request&)> respond);

  // The answer to requests nothing above scripts (404 with an empty body when unset).
  void RespondOtherwise(std::function<fakebackend::Reply(const Request&)> respond);
  // Consulted before every answer above, for every request: a reply it gives is sent, nothing
  // passes the request on (an outage switched on and off from outside, for example). It runs
  // without the server's lock.
  void RespondFirst(std::function<std::optional<fakebackend::Reply>(const Request&)> respond);

  std::vector<Request> Requests() const;
  // Blocks until n requests arrived or the limit passed; returns what arrived.
  std::vector<Request> WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // TLS handshakes that failed (for example because the client refused the certificate).
  size_t FailedHandshakes() const;

  struct Tls;

 private:
  void Serve();
  void Handle(int fd);
  fakebackend::Reply Answer(const Request& r);

  Options opts_;
  std::unique_ptr<Tls> tls_;
  std::string dir_;
  std::string ca_file_;
  std::array<uint8_t, 64> key_digest_{};
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, fakebackend::Reply> standing_;
  std::map<std::string, std::deque<fakebackend::Reply>> queued_;
  std::map<std::string, std::function<fakebackend::Reply(const Request&)>> computed_;
  std::function<fakebackend::Reply(const Request&)> otherwise_;
  std::function<std::optional<fakebackend::Reply>(const Request&)> first_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  size_t failed_handshakes_ = 0;
  bool stopping_ = false;
};

}  // namespace testing::fakebackend
