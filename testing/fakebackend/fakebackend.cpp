/*
 * Serves scripted HTTP/1.1 answers to tests over plain TCP or TLS and records every request it
 * parses. The constructor makes the certificates, binds the socket and starts the Serve thread,
 * which gives each connection a thread of its own running Handle. Handle reads one request, gets
 * its reply from Answer, writes it and closes the connection. The scripted replies, the recorded
 * requests, the worker list and the stop flag are shared under mu_, so a test may change the
 * script while the server runs.
 */
#include "testing/fakebackend/fakebackend.h"

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "base/utf8.h"

namespace testing::fakebackend {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context names issuer and subject because "hash" and "keyid:always" are worked out from
// those certificates. X509_add_ext stores a copy, so ext is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("fakebackend: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate, and issuer_key must then be the same key as key.
// san is used only when ca is false.
Cert MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const std::string& san,
              long serial) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates a client whose clock is a little behind; the
  // certificate ends seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key set above, so that call must come first. A leaf's "keyid:always" takes
    // this identifier from its issuer, and adding that extension would fail for an issuer without
    // one.
    AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert.get(), signer, NID_subject_alt_name, san);
    AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // The signature covers every field and extension, so nothing may be changed after it.
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

// The SHA3-512 digest covers the DER form of the public key information, not the whole
// certificate, so it stays the same for another certificate with the same key. Passing a null der
// makes OpenSSL allocate the buffer, which is why it is freed below.
std::array<uint8_t, 64> SpkiDigest(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  std::array<uint8_t, 64> out{};
  unsigned int len = 0;
  EVP_Digest(der, static_cast<size_t>(n), out.data(), &len, EVP_sha3_512(), nullptr);
  OPENSSL_free(der);
  return out;
}

// One connection: plain or TLS reads and writes over the same calls.
struct Conn {
  // Owned by the Conn: the destructor closes it, so Handle can return at any point without
  // cleaning up.
  int fd;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl != nullptr) {
      // Called once, this sends the close notice without waiting for the client's.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }
  // The end of the stream is 0 on a plain connection and -1 under TLS, so callers test for <= 0.
  ssize_t Read(char* buf, size_t n) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r <= 0 ? -1 : r;
    }
    return ::read(fd, buf, n);
  }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                 : ::write(fd, data.data(), data.size());
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
};

// A status not listed still gets a phrase; clients go by the number.
std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads the rest of a chunked body from data (starting at pos), reading more as needed.
bool Dechunk(Conn& c, std::string& data, size_t pos, std::string& body) {
  char buf[4096];
  // n is the total length data must reach, not the number of bytes to add, and false means the
  // connection ended first.
  auto need = [&](size_t n) {
    while (data.size() < n) {
      ssize_t r = c.Read(buf, sizeof buf);
      if (r <= 0) return false;
      data.append(buf, static_cast<size_t>(r));
    }
    return true;
  };
  // Each pass takes one chunk. For "5\r\nhello\r\n0\r\n\r\n" from pos 0, the size is 5 and pos
  // moves to 3, "hello" is appended and pos moves to 10; the next size is 0, pos becomes 13 and 15
  // bytes in total complete the body. The guard bounds the number of chunks.
  for (int guard = 0; guard < 100000; ++guard) {
    size_t eol;
    while ((eol = data.find("\r\n", pos)) == std::string::npos) {
      if (!need(data.size() + 1)) return false;
    }
    // Sizes are hexadecimal, so "1a" is 26. Parsing stops at the first other character, so an
    // extension after ";" is ignored.
    size_t size = std::stoul(data.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return need(pos + 2);
    if (!need(pos + size + 2)) return false;
    body.append(data, pos, size);
    pos += size + 2;
  }
  return false;
}

}  // namespace

struct Backend::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// The first match wins, whatever its letter case. A missing header and an empty one both give an
// empty string; HasHeader tells them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return true;
  }
  return false;
}

std::string GzipZeros(size_t n) {
  z_stream z{};
  // Adding 16 to the window size of 15 bits asks zlib for a gzip header and trailer instead of its
  // own format.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("fakebackend: deflateInit2 failed");
  }
  // One block of 1 MiB is fed again and again, so memory does not grow with n on the input side.
  const std::string zeros(size_t{1} << 20, '\0');
  std::string out;
  char buf[1 << 16];
  size_t left = n;
  int flush = Z_NO_FLUSH;
  for (;;) {
    // Input is refilled only when deflate has used it up. For n of 2.5 MiB the blocks are 1, 1 and
    // 0.5 MiB, and the last switches flush to Z_FINISH. With n of 0 that happens on the first pass
    // and gives a valid empty gzip stream.
    if (z.avail_in == 0 && flush != Z_FINISH) {
      size_t take = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(take);
      left -= take;
      if (left == 0) flush = Z_FINISH;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = deflate(&z, flush);
    out.append(buf, sizeof buf - z.avail_out);
    // After Z_FINISH, deflate may need several more calls to empty its buffers, so only
    // Z_STREAM_END ends the loop.
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

Reply Json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Type", "application/json");
  return Reply{status, std::move(headers), std::move(body)};
}

// When this returns, the socket is listening and port_ is known, so URL can be used at once.
Backend::Backend(Options opts) : opts_(std::move(opts)) {
  // A client that hangs up first makes the server's last write (a TLS close notice, a reply)
  // fail; that must be an error of the write, not a signal that ends the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (!opts_.plain) {
    char tmpl[] = "/tmp/fakebackend.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("fakebackend: mkdtemp failed");
    dir_ = tmpl;
    Key ca_key = NewKey();
    Cert ca = MakeCert(ca_key.get(), "SkyFarrow Test Authority", nullptr, ca_key.get(), true, "", 1);
    Key other_key = NewKey();
    Cert other = MakeCert(other_key.get(), "Unrelated Test Authority", nullptr, other_key.get(), true, "", 2);
    std::vector<std::string> sans;
    for (const auto& n : opts_.dns_names) sans.push_back("DNS:" + n);
    for (const auto& a : opts_.ip_addresses) sans.push_back("IP:" + a);
    Key leaf_key = NewKey();
    // With untrusted_issuer the second authority signs the leaf while ca_file_ still holds the
    // first, so a client that trusts only ca_file_ must reject the chain.
    X509* issuer = opts_.untrusted_issuer ? other.get() : ca.get();
    EVP_PKEY* issuer_key = opts_.untrusted_issuer ? other_key.get() : ca_key.get();
    Cert leaf =
        MakeCert(leaf_key.get(), "backend", issuer, issuer_key, false, fmt::format("{}", fmt::join(sans, ",")), 3);
    key_digest_ = SpkiDigest(leaf.get());

    ca_file_ = dir_ + "/ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, ca.get());
    std::fclose(f);

    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(tls_->ctx, leaf.get());
    // The context takes its own references to the certificates and the key, so the local owners
    // can let go at the end of this block.
    SSL_CTX_add1_chain_cert(tls_->ctx, issuer);
    SSL_CTX_use_PrivateKey(tls_->ctx, leaf_key.get());
  }

  sockaddr_storage ss{};
  socklen_t len = opts_.listen.ToSockaddr(ss);
  listen_fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fakebackend: bind/listen failed");
  }
  // len held the size of the address to bind; getsockname needs the size of the whole buffer. It
  // then reports the port the kernel chose when port 0 was asked for.
  len = sizeof ss;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = base::IPAddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)->Port();
  // Started last, because the thread uses the socket and the TLS context set up above.
  thread_ = std::thread([this] { Serve(); });
}

Backend::~Backend() {
  {
    std::lock_guard lk(mu_);
    // Serve and the handlers holding back an answer check this flag about every 100 ms.
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Serve is the only one that adds workers, so once it has ended the list can be walked without
  // the lock. Holding mu_ during the joins would deadlock with handlers that need it to finish.
  thread_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Backend::URL() const {
  const auto& a = opts_.listen.Addr();
  return URLFor(a.Is6() ? "[" + a.String() + "]" : a.String());
}

std::string Backend::URLFor(const std::string& host) const {
  return fmt::format("{}://{}:{}", opts_.plain ? "http" : "https", host, port_);
}

void Backend::Reply(const std::string& method, const std::string& path, fakebackend::Reply reply) {
  std::lock_guard lk(mu_);
  // Keys look like "GET /items", without the query, so "/items?page=2" finds the same entry. A
  // standing reply serves any number of requests until it is replaced.
  standing_[method + " " + path] = std::move(reply);
}

void Backend::Enqueue(const std::string& method, const std::string& path, fakebackend::Reply reply) {
  std::lock_guard lk(mu_);
  // Each queued reply is used once, in the order added, ahead of the other replies for its key.
  queued_[method + " " + path].push_back(std::move(reply));
}

void Backend::Respond(const std::string& method, const std::string& path,
                      std::function<fakebackend::Reply(const Request&)> respond) {
  std::lock_guard lk(mu_);
  computed_[method + " " + path] = std::move(respond);
}

void Backend::RespondOtherwise(std::function<fakebackend::Reply(const Request&)> respond) {
  std::lock_guard lk(mu_);
  otherwise_ = std::move(respond);
}

void Backend::RespondFirst(std::function<std::optional<fakebackend::Reply>(const Request&)> respond) {
  std::lock_guard lk(mu_);
  first_ = std::move(respond);
}

std::vector<Request> Backend::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<Request> Backend::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // The count includes requests from before the call. When the limit passes first, the caller gets
  // what has arrived and must check the size.
  cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
  return requests_;
}

size_t Backend::FailedHandshakes() const {
  std::lock_guard lk(mu_);
  return failed_handshakes_;
}

// Records the request, then takes the first source that has an answer: first_, the queue, the
// computed reply, the standing one, otherwise_, and at last a bare 404. With two queued replies
// and a standing one, the third request gets the standing one.
fakebackend::Reply Backend::Answer(const Request& r) {
  std::function<std::optional<fakebackend::Reply>(const Request&)> first;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(r);
    cv_.notify_all();
    // Copied so that it runs without the lock: a callback may then call the Backend's own methods
    // without deadlock, and a slow one does not hold up other connections. The same goes for
    // respond below.
    first = first_;
  }
  if (first) {
    if (auto reply = first(r)) return std::move(*reply);
  }
  std::function<fakebackend::Reply(const Request&)> respond;
  {
    std::lock_guard lk(mu_);
    std::string key = r.method + " " + r.path;
    if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
      fakebackend::Reply out = std::move(q->second.front());
      q->second.pop_front();
      return out;
    }
    if (auto c = computed_.find(key); c != computed_.end()) {
      respond = c->second;
    } else if (auto s = standing_.find(key); s != standing_.end()) {
      return s->second;
    } else if (otherwise_) {
      respond = otherwise_;
    } else {
      return fakebackend::Reply{404, {}, ""};
    }
  }
  return respond(r);
}

void Backend::Serve() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout makes the loop look at stopping_ even when no client connects.
    if (::poll(&p, 1, 100) < 0) return;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    if (!(p.revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    // Finished threads stay in the list until the destructor joins them.
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void Backend::Handle(int fd) {
  // A stuck client must not keep the server from stopping.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Conn c{fd};
  if (tls_) {
    c.ssl = SSL_new(tls_->ctx);
    SSL_set_fd(c.ssl, fd);
    // A failed handshake, for instance with a client that refuses the certificate, is counted and
    // leaves no recorded request.
    if (SSL_accept(c.ssl) != 1) {
      std::lock_guard lk(mu_);
      ++failed_handshakes_;
      return;
    }
  }
  std::string data;
  char buf[8192];
  size_t header_end;
  // A read may run past the headers; the extra bytes stay in data as the start of the body.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = c.Read(buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  Request r;
  std::string_view head(data.data(), header_end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The first and last spaces bound the target: "GET /a?b=1 HTTP/1.1" gives method "GET", target
  // "/a?b=1", path "/a" and query "b=1".
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // eol points at the line break before the next header. The last header has no break after it
  // inside head, so next is npos, the header runs to the end and the loop stops. A request without
  // headers starts with npos and skips the loop.
  while (eol != std::string_view::npos && eol < head.size()) {
    size_t next = head.find("\r\n", eol + 2);
    std::string_view h = head.substr(eol + 2, next == std::string_view::npos ? std::string_view::npos : next - eol - 2);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
    }
    eol = next;
  }
  size_t body_start = header_end + 4;
  // Chunked encoding is checked first, so a Content-Length sent beside it is not used.
  if (base::EqualFoldASCII(r.Header("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    if (!Dechunk(c, data, body_start, r.body)) return;
  } else {
    size_t length = r.HasHeader("Content-Length") ? std::stoul(r.Header("Content-Length")) : 0;
    // Only the missing part is waited for; without a Content-Length the length is 0 and the body
    // is empty.
    while (data.size() < body_start + length) {
      ssize_t n = c.Read(buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    r.body = data.substr(body_start, length);
  }

  fakebackend::Reply reply = Answer(r);
  // Keeps the connection open in silence until the client hangs up or the backend stops.
  if (reply.never_answer) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
      }
      // Anything the client still sends is read and thrown away, so that its hanging up can be
      // noticed.
      if ((p.revents & POLLIN) && c.Read(buf, sizeof buf) <= 0) return;  // the client hung up
      if (p.revents & (POLLHUP | POLLERR)) return;
    }
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, Reason(reply.status));
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  // The length is taken from the actual body, and the connection closes after this one reply.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  // Written apart, so a large body is never copied.
  if (c.WriteAll(out)) c.WriteAll(reply.body);
}

}  // namespace testing::fakebackend
