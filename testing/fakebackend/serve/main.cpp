// skyfarrow-fakebackend: the test backend as a program, for the local lab and for running the
// daemon by hand. It serves both base URLs on 127.0.0.1 (of the network namespace it runs in),
// writes a daemon configuration into the directory given, prints the environment that makes the
// daemon trust this server, and runs until SIGINT or SIGTERM.
//
//   skyfarrow-fakebackend STATE_DIR [--replies FILE] [--fail-while FILE] [--log]
//
// Without --replies it answers only the app-version check. FILE is a JSON array of replies:
//   {"method": "GET", "path": "/v1/users/current",   exact path, query ignored
//    "status": 200, "body": <any JSON> | "text": "raw body", "headers": {"Name": "value"},
//    "require": {"field": "value"},   string fields the JSON request body must carry, else
//    "refuse": {"status": 401, "body": ...},   this answer (default 401 with an empty object)
//    "run": ["program", "arg"]}   runs the program (no shell) with the request body on its
//                                 standard input; a failure or a 20 s overrun answers 500
// --fail-while FILE answers every request with 500 while FILE exists (a backend outage).
// --log prints "METHOD PATH STATUS" for each request on standard error (token paths masked).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "testing/fakebackend/fakebackend.h"

namespace {

namespace fb = testing::fakebackend;
using nlohmann::json;

constexpr auto kRunLimit = std::chrono::seconds(20);

// Runs argv with input on its standard input and its output on standard error; true when it
// exited 0 within the limit (it is killed otherwise).
bool RunWithInput(const std::vector<std::string>& argv, const std::string& input) {
  auto child = base::Launch(argv[0], {.args = {argv.begin() + 1, argv.end()},
                                      .fds = {{STDERR_FILENO, STDOUT_FILENO}, {STDERR_FILENO, STDERR_FILENO}},
                                      .stdin_pipe = true});
  if (!child) return false;
  for (std::string_view rest = input; !rest.empty();) {
    ssize_t n = ::write(child->Stdin().Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  child->Stdin().Reset();
  auto ended = child->WaitFor(kRunLimit);
  // A child still running is killed and reaped when the handle goes.
  return ended && *ended && (*ended)->Success();
}

fb::Reply ReplyFrom(const json& e) {
  fb::Reply r;
  r.status = e.value("status", 200);
  if (auto b = e.find("body"); b != e.end()) {
    r.body = b->dump();
    r.headers.emplace_back("Content-Type", "application/json");
  } else if (auto t = e.find("text"); t != e.end()) {
    r.body = t->get<std::string>();
  }
  if (auto h = e.find("headers"); h != e.end()) {
    for (const auto& [k, v] : h->items()) r.headers.emplace_back(k, v.get<std::string>());
  }
  return r;
}

// Whether the request's JSON body carries every required string field with its value.
bool Meets(const json& require, const std::string& body) {
  json got = json::parse(body, nullptr, false);
  if (!got.is_object()) return false;
  for (const auto& [k, v] : require.items()) {
    auto f = got.find(k);
    if (f == got.end() || !f->is_string() || *f != v) return false;
  }
  return true;
}

std::string Masked(const std::string& path) {
  for (std::string_view secret_parent : {"/v1/tokens/", "/v1/2fa/configuration/"}) {
    if (path.starts_with(secret_parent) && path.size() > secret_parent.size() &&
        path.substr(secret_parent.size()) != "renew") {
      return std::string(secret_parent) + "*";
    }
  }
  return path;
}

void Install(fb::Backend& backend, const json& e, bool log) {
  const std::string method = e.at("method").get<std::string>();
  const std::string path = e.at("path").get<std::string>();
  fb::Reply base = ReplyFrom(e);
  std::optional<json> require;
  if (auto q = e.find("require"); q != e.end()) require = *q;
  fb::Reply refuse{401, {{"Content-Type", "application/json"}}, "{}"};
  if (auto f = e.find("refuse"); f != e.end()) refuse = ReplyFrom(*f);
  std::vector<std::string> run;
  if (auto p = e.find("run"); p != e.end()) run = p->get<std::vector<std::string>>();
  backend.Respond(method, path, [=](const fb::Request& req) {
    fb::Reply out = base;
    if (require && !Meets(*require, req.body)) {
      out = refuse;
    } else if (!run.empty() && !RunWithInput(run, req.body)) {
      out = fb::Reply{500, {{"Content-Type", "application/json"}}, "{}"};
    }
    if (log) std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), Masked(req.path).c_str(), out.status);
    return out;
  });
}

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s STATE_DIR [--replies FILE] [--fail-while FILE] [--log]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(argv[0]);
  const std::string dir = argv[1];
  std::string replies, fail_while;
  bool log = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--replies" && i + 1 < argc) {
      replies = argv[++i];
    } else if (a == "--fail-while" && i + 1 < argc) {
      fail_while = argv[++i];
    } else if (a == "--log") {
      log = true;
    } else {
      return Usage(argv[0]);
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  testing::fakebackend::Backend backend;
  backend.Reply("GET", "/v1/app-versions/status",
                fb::Json(200, R"({"status": "supported", "supported_version": "3.0.0"})"));
  if (log) {
    backend.RespondOtherwise([](const fb::Request& req) {
      std::fprintf(stderr, "%s %s 404\n", req.method.c_str(), Masked(req.path).c_str());
      return fb::Reply{404, {}, ""};
    });
  }
  if (!fail_while.empty()) {
    backend.RespondFirst([fail_while, log](const fb::Request& req) -> std::optional<fb::Reply> {
      if (::access(fail_while.c_str(), F_OK) != 0) return std::nullopt;
      if (log) std::fprintf(stderr, "%s %s 500\n", req.method.c_str(), Masked(req.path).c_str());
      return fb::Json(500, R"({"code": 500, "message": "Internal Server Error"})");
    });
  }
  if (!replies.empty()) {
    std::ifstream in(replies);
    json list = json::parse(in, nullptr, false);
    if (!in || !list.is_array()) {
      std::fprintf(stderr, "%s: not a JSON array of replies\n", replies.c_str());
      return 1;
    }
    try {
      for (const auto& e : list) Install(backend, e, log);
    } catch (const json::exception& e) {
      std::fprintf(stderr, "%s: %s\n", replies.c_str(), e.what());
      return 1;
    }
  }

  std::ofstream(dir + "/config.hcl") << "api {\n  baseAuthURL = \"" << backend.URL() << "\"\n  baseAPIURL = \""
                                     << backend.URL() << "\"\n}\ndb {\n  path = \"" << dir
                                     << "/skyfarrow.db\"\n}\nvpn {}\n";
  std::string pin;
  for (uint8_t b : backend.KeyDigest()) {
    static constexpr char kHex[] = "0123456789abcdef";
    pin += kHex[b >> 4];
    pin += kHex[b & 15];
  }
  std::printf("SKYFARROW_BACKEND_CA=%s\nSKYFARROW_BACKEND_PIN=%s\nURL=%s\nready\n", backend.CAFile().c_str(),
              pin.c_str(), backend.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
