/*
 * Serves HTTP on a loopback port from one background thread. Serve polls for connections and
 * passes them one after another to Handle, which reads a request, picks the scripted reply,
 * records the request and writes the answer. The mutex guards the replies, the recorded requests
 * and the stop flag, which the test's threads share with the server thread. A new request is
 * announced on the condition variable for WaitForRequests.
 */
#include "testing/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace testing_support {

HttpServer::HttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("httpserver: bind/listen failed");
  // The port was left at 0 for the kernel to choose, so the real one has to be read back before
  // Port() means anything.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joining before the close keeps the thread from polling a descriptor number that may already
  // belong to something else.
  thread_.join();
  ::close(listen_fd_);
}

// The path is matched without a query, so a key containing '?' would not be found. A second call
// for a path replaces its reply.
void HttpServer::Reply(const std::string& path, HttpReply reply) {
  std::lock_guard lk(mu_);
  replies_[path] = std::move(reply);
}

std::vector<HttpRequest> HttpServer::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<HttpRequest> HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // A timeout is not reported: the caller sees it by getting fewer than n requests.
  cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
  return requests_;
}

void HttpServer::Serve() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waiting at most 100 ms at a time bounds how long the stop flag goes unread when no client
    // connects.
    if (::poll(&p, 1, 100) < 0) return;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    if (!(p.revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void HttpServer::Handle(int fd) {
  // One request per connection is all the clients under test need.
  std::string data;
  char buf[8192];
  size_t header_end = std::string::npos;
  size_t content_length = 0;
  for (;;) {
    // With the blank line found at offset 100 and a content length of 20, the request is complete
    // at 124 bytes.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    // The search covers all data so far, so a blank line split between two reads is still found.
    // Without a Content-Length the body counts as empty.
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string head = data.substr(0, header_end);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (auto pos = lower.find("content-length:"); pos != std::string::npos)
        content_length = std::stoul(lower.substr(pos + 15));
    }
  }
  HttpRequest req;
  std::string head = data.substr(0, header_end);
  req.body = data.substr(header_end + 4, content_length);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which leaves the 6 characters of
  // "/a?b=1" as the target.
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A repeated header keeps its last value.
      req.headers[name] = value;
    }
    pos = end + 2;
  }
  HttpReply reply;
  {
    std::lock_guard lk(mu_);
    std::string path = req.target.substr(0, req.target.find('?'));
    if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
    // Recorded before the answer is written, so a client that has its reply can rely on Requests()
    // listing the call.
    requests_.push_back(req);
  }
  cv_.notify_all();
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                    " X\r\nConnection: close\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "\r\n" + reply.body;
  size_t done = 0;
  // A write may take just part of the data, so the rest is offered again.
  while (done < out.size()) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace testing_support
