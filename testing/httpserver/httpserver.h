// A small HTTP/1.1 server on 127.0.0.1 for tests: records every request and answers each with
// the reply the test scripted for its path (200 with an empty body otherwise).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Reply(const std::string& path, HttpReply reply);

  std::vector<HttpRequest> Requests();
  // Blocks until at least n requests arrived or the timeout passed; returns the requests.
  std::vector<HttpRequest> WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Serve();
  void Handle(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, HttpReply> replies_;
  std::vector<HttpRequest> requests_;
  bool stopping_ = false;
};

}  // namespace testing_support
