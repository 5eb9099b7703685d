/*
 * Turns connected events into HTTP posts. One listener thread takes events from the subscription,
 * joins each with the session read at that moment and hands the record to the runtime as a task.
 * The task calls the ConnLogger it was given, which may be a Retry around a Remote. A shared wait
 * group ties the threads together: the listener adds to it before each hand-off, the task signs
 * off at its end, and Close waits on it once the listener has stopped.
 */
#include "activity/activity.h"

#include <cstdio>
#include <cstdlib>

#include "base/runtime.h"
#include "httputil/middleware/transport.h"

namespace activity {

std::string Connection::ToJSON() const {
  return api::httpext::ObjectWriter()
      .Add("device_identifier", DeviceID)
      .Add("device_name", DeviceName)
      .Add("protocol", Protocol)
      .Add("private_ip", LocalIP)
      .Add("server_ip", ServerIP)
      .String();
}

// Makes a single attempt. A URL without a query gets "?sa_enabled=true"; one ending in "?a=1" gets
// "&sa_enabled=true" after it.
base::Result<void> Remote::LogConnection(const base::Context& ctx, const std::string& token, bool smart_access,
                                         const Connection& conn) {
  // The flag travels in the query only, beside whatever query the URL already has.
  std::string url =
      url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "sa_enabled=" + (smart_access ? "true" : "false");
  auto req = api::httpext::NewRequestWithContextAndHeaders(ctx, "POST", url, conn.ToJSON());
  if (!req) return base::Fail(req.error());
  api::client::common::SetTokenAuth(*req, token);
  api::httpext::ResponseBody err_body;
  auto o = api::httpext::DoRequest(*client_, *logger_, *req, err_body);
  if (!o.ok()) return base::Fail(o.err);
  return {};
}

base::Result<void> Retry::LogConnection(const base::Context& ctx, const std::string& token, bool smart_access,
                                        const Connection& conn) {
  // The lambda borrows token and conn by reference, which holds because the attempts and the waits
  // between them finish before this call returns.
  return api::client::common::RetryUnless4xx<base::Result<void>>(
      ctx, retry_, clock_, [&](const base::Context& c) { return inner_->LogConnection(c, token, smart_access, conn); });
}

// The path is appended as it stands, so base_url must carry neither a trailing slash nor a query.
std::shared_ptr<Remote> NewRemote(std::string base_url, httputil::ClientPtr client, logging::LoggerPtr logger) {
  if (!client) client = httputil::middleware::DefaultClient();
  if (!logger) logger = logging::Nop();
  return std::make_shared<Remote>(base_url + "/v1/connections", std::move(client), std::move(logger));
}

std::shared_ptr<Retry> NewRetry(ConnLoggerPtr inner, api::httpext::Retry retry, base::Clock& clock) {
  return std::make_shared<Retry>(std::move(inner), std::move(retry), clock);
}

Logger::Logger(const base::Context& ctx, std::string device_id, std::string device_name, event::Interface& events,
               core::Sessions& sessions, ConnLoggerPtr conn_logger, logging::LoggerPtr logger)
    : device_id_(std::move(device_id)),
      device_name_(std::move(device_name)),
      events_(events),
      sessions_(sessions),
      conn_logger_(std::move(conn_logger)),
      logger_(logger ? std::move(logger) : logging::Nop()) {
  if (!conn_logger_) {
    std::fputs("nil connLogger\n", stderr);
    std::abort();
  }
  sub_ = events_.Subscribe(10, {event::kVpnConnected});
  // The subscription must exist before the thread starts, since listen reads it at once. ctx is
  // copied because the caller's reference may be gone while the thread runs.
  listener_ = std::thread([this, ctx] { listen(ctx); });
}

Logger::~Logger() { Close(); }

// The order matters: once the listener is joined nothing can add to the wait group, so the wait
// covers every post. ctx is not cancelled here, so a post between retries can hold this up.
void Logger::Close() {
  if (sub_) sub_->Close();
  if (listener_.joinable()) listener_.join();
  wg_->Wait();
}

void Logger::listen(const base::Context& ctx) {
  auto logger = logger_->WithField("procedure", "listen");
  auto ch = sub_->Chan();
  while (auto e = ch.Recv()) {
    auto session = sessions_.GetSession(ctx);
    if (!session) {
      logger->Error(session.error());
      continue;
    }
    if (e->Payload().empty()) {
      logger->Error(base::NewError("no payload provided"));
      continue;
    }
    const auto* p = std::get_if<core::VpnPayload>(&e->Payload().front());
    if (p == nullptr) {
      logger->Error(base::NewError("wrong payload type"));
      continue;
    }
    // p points into the event, which the next round replaces, so the record takes copies.
    Connection conn{device_id_, device_name_, p->Protocol.str(), p->LocalIP.String(), p->ServerIP};
    // Counted before the hand-off; otherwise Close could find a count of zero while a task was
    // still queued.
    wg_->Add();
    // Each record posts on its own, so a slow post (with its retries) never holds up the next.
    base::DefaultRuntime().Post([ctx, wg = wg_, conn_logger = conn_logger_, token = session->Token,
                                 sa = p->SmartAccessEnabled, conn = std::move(conn),
                                 post_logger = logger_->WithField("procedure", "log_connection")] {
      if (auto r = conn_logger->LogConnection(ctx, token, sa, conn); !r) post_logger->Error(r.error());
      wg->Done();
    });
  }
}

std::unique_ptr<Logger> NewLogger(const base::Context& ctx, std::string device_id, std::string device_name,
                                  event::Interface& events, core::Sessions& sessions, ConnLoggerPtr conn_logger,
                                  logging::LoggerPtr logger) {
  return std::make_unique<Logger>(ctx, std::move(device_id), std::move(device_name), events, sessions,
                                  std::move(conn_logger), std::move(logger));
}

}  // namespace activity
