#include "httputil/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/secret.h"

namespace httputil {

const base::Error ErrBodyTooLarge = base::NewError("response body too large");

namespace {

// libcurl's allocator: the system's, except that every block is wiped before it is freed or
// moved. Its upload buffer held the login body and its download buffers hold tokens.
void WipingFree(void* p) {
  if (p == nullptr) return;
  base::WipeMemory(p, malloc_usable_size(p));
  std::free(p);
}

// Blocks handed out by the wiping allocator: how the process can tell it is curl's.
std::atomic<uint64_t> wiping_allocations{0};

void* WipingMalloc(size_t n) {
  wiping_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}

void* WipingCalloc(size_t count, size_t size) {
  wiping_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::calloc(count, size);
}

void* WipingRealloc(void* p, size_t n) {
  if (p == nullptr) return std::malloc(n);
  if (n == 0) {
    WipingFree(p);
    return nullptr;
  }
  void* q = std::malloc(n);
  if (q == nullptr) return nullptr;  // p stays valid, as realloc leaves it
  std::memcpy(q, p, std::min(malloc_usable_size(p), n));
  WipingFree(p);
  return q;
}

char* WipingStrdup(const char* s) {
  size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(std::malloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

// What one exchange shares with curl's callbacks.
struct Exchange {
  const Request* req = nullptr;
  const VerifyConnectionFunc* verify = nullptr;
  std::string host;
  std::optional<base::IPAddr> host_ip;
  base::Error verify_error;  // set by the connection check when it refused the peer
  Header header;
  std::string body;
  size_t max_body = kDefaultMaxBodySize;
  bool body_too_large = false;
};

int ExIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

std::string Der(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

// OpenSSL calls this for every certificate of the chain, the leaf (depth 0) last, once the chain,
// its signatures and the host name have been checked. The connection check runs only then.
int VerifyCallback(int preverify_ok, X509_STORE_CTX* x) {
  if (!preverify_ok) return 0;
  if (X509_STORE_CTX_get_error_depth(x) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  auto* ex = static_cast<Exchange*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExIndex()));
  if (ex == nullptr || ex->verify == nullptr || !*ex->verify) return 1;
  TLSState state;
  state.server_name = ex->host;
  if (X509* leaf = X509_STORE_CTX_get0_cert(x)) state.peer_certificates.push_back(Der(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(x)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      if (X509_STORE_CTX_get0_cert(x) != nullptr && X509_cmp(c, X509_STORE_CTX_get0_cert(x)) == 0) continue;
      state.peer_certificates.push_back(Der(c));
    }
  }
  base::Error err = (*ex->verify)(state);
  if (err) {
    ex->verify_error = err;
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

CURLcode SslCtxCallback(CURL*, void* sslctx, void* userptr) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  auto* ex = static_cast<Exchange*>(userptr);
  SSL_CTX_set_ex_data(ctx, ExIndex(), ex);
  // Decrypted answers (tokens) are wiped from OpenSSL's read buffers when they are released.
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  // The host name joins the chain verification, so the connection check sees only peers that
  // already passed it.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (ex->host_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, ex->host_ip->String().c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, ex->host.c_str(), 0);
  }
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), VerifyCallback);
  return CURLE_OK;
}

// Gets the body after curl decoded it, so the limit also bounds what a small gzip body inflates to.
size_t WriteBody(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  if (size * n > ex->max_body - ex->body.size()) {
    ex->body_too_large = true;
    return 0;  // ends the transfer
  }
  ex->body.append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->header = Header{};  // a new status line (after an interim answer) starts a new header set
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  ex->header.Add(line.substr(0, colon), std::string(value));
  return size * n;
}

struct StreamCursor {
  const BodyStream* stream;
  size_t offset = 0;
};

size_t ReadStream(char* buffer, size_t size, size_t n, void* userp) {
  auto* cur = static_cast<StreamCursor*>(userp);
  size_t got = cur->stream->ReadAt(cur->offset, std::span<char>(buffer, size * n));
  cur->offset += got;
  return got;
}

struct Slist {
  curl_slist* list = nullptr;
  void Append(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
  ~Slist() { curl_slist_free_all(list); }
};

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

std::optional<std::string> UrlPart(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Wakes the transfer loop when the request's context ends.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

}  // namespace

namespace {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, WipingMalloc, WipingFree, WipingRealloc, WipingStrdup, WipingCalloc);
  });
}

}  // namespace

bool GlobalInit() {
  InitOnce();
  // libcurl ignores the allocator when it was initialised before: a handle made now shows whose
  // allocator it uses.
  const uint64_t before = wiping_allocations.load(std::memory_order_relaxed);
  curl_easy_cleanup(curl_easy_init());
  return wiping_allocations.load(std::memory_order_relaxed) != before;
}

namespace {

struct EasyGuard {
  CURL* c;
  ~EasyGuard() { curl_easy_cleanup(c); }
};

// The request's host: an address is taken as it is; a name goes through the transport's lookup,
// and curl is handed its answer so that it resolves nothing on its own.
base::Result<void> ResolveHost(const Transport& t, const Request& req, Exchange& ex, Slist& resolve) {
  UrlHandle url;
  // The address is left out of the text: it may carry a token, and the client's error names it.
  if (CURLUcode rc = curl_url_set(url.h, CURLUPART_URL, req.url.c_str(), 0); rc != CURLUE_OK) {
    return base::Fail(base::Errorf("invalid URL: {}", curl_url_strerror(rc)));
  }
  ex.host = UrlPart(url.h, CURLUPART_HOST).value_or("");
  std::string port = UrlPart(url.h, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  std::string bare = ex.host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (auto ip = base::ParseAddr(bare)) ex.host_ip = *ip;

  if (t.Lookup && !ex.host_ip) {
    auto addrs = t.Lookup(req.ctx, ex.host);
    if (!addrs) return base::Fail(base::Wrap(addrs.error(), "dial tcp"));
    std::vector<std::string> texts;
    for (const auto& a : *addrs) texts.push_back(a.Is6() ? "[" + a.String() + "]" : a.String());
    if (texts.empty()) return base::Fail(base::Errorf("dial tcp: lookup {}: no such host", ex.host));
    resolve.Append(fmt::format("{}:{}:{}", ex.host, port, fmt::join(texts, ",")));
  }
  return {};
}

// Everything about the transfer but the request's own header and body.
base::Result<void> SetTransferOptions(const Transport& t, CURL* curl, const Request& req, Exchange& ex,
                                      const Slist& resolve, char* errbuf) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.MaxBodySize));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  if (resolve.list != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.list);
  if (!t.CAFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, t.CAFile.c_str());
  if (t.TLSHandshakeTimeout > base::Duration{0}) {
    curl_easy_setopt(
        curl, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t.TLSHandshakeTimeout).count()));
  }
  // Without this hook the host-name binding and the connection check would silently be skipped.
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, SslCtxCallback) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &ex) != CURLE_OK) {
    return base::Fail(base::NewError("curl: this libcurl cannot check the TLS peer"));
  }
  if (auto deadline = req.ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail(base::ErrDeadlineExceeded);
    // Only a backstop: the context's own end interrupts the transfer and names the error, while
    // curl's clock, rounded to milliseconds, would end it a moment early under its own text.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count() + 1000));
  }
  return {};
}

// The request's header and body, and the method that goes with them.
void SetRequestContent(CURL* curl, const Request& req, Slist& headers, StreamCursor& cursor) {
  for (const auto& [name, values] : req.header.All()) {
    for (const auto& v : values) {
      if (v.empty()) {
        // A User-Agent without text is left out, as is usual; other empty headers go out empty.
        if (name != "User-Agent") headers.Append(name + ";");
      } else {
        headers.Append(name + ": " + v);
      }
    }
  }
  if (!req.header.Has("Expect")) headers.Append("Expect:");
  if (!req.header.Has("Accept")) headers.Append("Accept:");

  bool has_body = req.stream != nullptr || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
                  req.method == "PATCH";
  if (req.stream) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadStream);
    curl_easy_setopt(curl, CURLOPT_READDATA, &cursor);
    headers.Append("Transfer-Encoding: chunked");
  } else if (has_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if ((has_body && req.method != "POST") || (!has_body && req.method != "GET" && req.method != "HEAD")) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
}

struct TransferEnd {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
};

// Runs the transfer. The multi interface lets the context's end interrupt it at once.
TransferEnd Perform(CURL* curl, const base::Context& ctx) {
  CURLM* multi = curl_multi_init();
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  uint64_t hook = ctx.OnDone([waker] {
    std::lock_guard lk(waker->mu);
    if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
  });
  curl_multi_add_handle(multi, curl);
  TransferEnd end;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        end.result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Done()) {
      end.cancelled = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  ctx.RemoveOnDone(hook);
  {
    std::lock_guard lk(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return end;
}

// The answer, or what ended the exchange.
base::Result<Response> Answer(const Transport& t, CURL* curl, const Request& req, Exchange& ex, TransferEnd end,
                              const char* errbuf) {
  if (end.cancelled || req.ctx.Done()) return base::Fail(req.ctx.Err() ? req.ctx.Err() : base::ErrCanceled);
  if (ex.verify_error) return base::Fail(ex.verify_error);
  if (ex.body_too_large || end.result == CURLE_FILESIZE_EXCEEDED) {
    return base::Fail(
        base::WrapWithText(ErrBodyTooLarge, fmt::format("response body too large (limit {} bytes)", t.MaxBodySize)));
  }
  if (end.result != CURLE_OK) {
    if (end.result == CURLE_OPERATION_TIMEDOUT && req.ctx.Deadline() &&
        std::chrono::steady_clock::now() >= *req.ctx.Deadline()) {
      return base::Fail(base::ErrDeadlineExceeded);
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(end.result));
    return base::Fail(base::NewError(std::move(text)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  Response resp;
  resp.status = static_cast<int>(status);
  resp.header = std::move(ex.header);
  resp.body = std::move(ex.body);
  resp.url = req.url;
  return resp;
}

}  // namespace

base::Result<Response> Transport::RoundTrip(const Request& req) {
  InitOnce();
  if (req.ctx.Done()) return base::Fail(req.ctx.Err());
  if (req.method.empty()) return base::Fail(base::NewError("invalid method \"\""));

  Exchange ex;
  ex.req = &req;
  ex.max_body = MaxBodySize;
  ex.verify = &VerifyConnection;
  Slist resolve;
  if (auto r = ResolveHost(*this, req, ex, resolve); !r) return base::Fail(r.error());

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Fail(base::NewError("curl: cannot make a transfer"));
  EasyGuard easy_guard{curl};
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (auto r = SetTransferOptions(*this, curl, req, ex, resolve, errbuf); !r) return base::Fail(r.error());
  Slist headers;
  StreamCursor cursor{req.stream.get()};
  SetRequestContent(curl, req, headers, cursor);
  const TransferEnd end = Perform(curl, req.ctx);
  return Answer(*this, curl, req, ex, end, errbuf);
}

}  // namespace httputil
