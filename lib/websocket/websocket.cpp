// The only translation unit of the agent that includes Boost.Beast: opening the connection
// and the connection object itself.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/base/wiping_allocator.h"
#include "lib/protocol/protocol.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/log.h"
#include "lib/websocket/proxy.h"
#include "sign/crypto/crypto.h"
#include "sign/signature/signature.h"

namespace q7::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;

// At least the padding the JSON reader wants after a text it parses in place.
constexpr std::size_t kReadPadding = 64;

}  // namespace

namespace {

class BeastConnection final : public ConnectionInterface,
                              public std::enable_shared_from_this<BeastConnection> {
 public:
  BeastConnection() : tls_(ssl::context::tls_client), ws_(io_, tls_) {}

  ~BeastConnection() override {
    (void)Close();
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // Runs the opening on the calling thread, then hands the connection to its own I/O thread.
  Status Open(const HostPort& target, std::string_view server, const std::string& signature,
              const std::string& client_info, const DialOptions& options);

  Result<Frame> ReadMessage() override {
    if (closed_.load()) return Error("use of closed network connection");
    std::promise<Result<Frame>> done;
    auto fut = done.get_future();
    asio::post(io_, [this, &done] {
      ws_.async_read(rbuf_, [this, &done](beast::error_code ec, std::size_t) {
        if (ec == bws::error::message_too_big || ec == bws::error::buffer_overflow) {
          rbuf_.clear();
          // Said plainly: a message over the limit ends this connection, and the server is
          // likely to send the same message again after the reconnect.
          LOG_ERROR(Log(),
                    "incoming message larger than the limit of {} bytes ({} MiB); "
                    "the connection is closed",
                    max_message_size_, max_message_size_ >> 20);
          done.set_value(
              Errorf("incoming message larger than the limit of {} bytes", max_message_size_));
          return;
        }
        if (ec) {
          rbuf_.clear();
          done.set_value(Error(ec.message()));
          return;
        }
        Frame f;
        f.type = ws_.got_text() ? FrameType::kText : FrameType::kBinary;
        // Room for the JSON reader's padding up front: the payload is decoded in place and
        // never has to move (a move would leave a copy of what may be a secret behind).
        const auto in = rbuf_.data();
        f.payload.reserve(in.size() + kReadPadding);
        f.payload.assign(static_cast<const char*>(in.data()), in.size());
        SecureZero(in.data(), in.size());
        rbuf_.consume(rbuf_.size());
        done.set_value(std::move(f));
      });
    });
    return fut.get();
  }

  Status WriteMessage(FrameType type, std::string_view data) override {
    if (closed_.load()) return Error("use of closed network connection");
    std::promise<Status> done;
    auto fut = done.get_future();
    asio::post(io_, [this, &done, type, data] {
      ws_.text(type == FrameType::kText);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [&done](beast::error_code ec, std::size_t) {
                        done.set_value(ec ? Status(Error(ec.message())) : Status());
                      });
    });
    return fut.get();
  }

  Status Close() override {
    if (closed_.exchange(true) || !io_thread_.joinable()) return {};
    // A polite close frame first; the socket is shut after the peer answers, or after a few
    // seconds when it does not.
    std::promise<void> started;
    auto fut = started.get_future();
    asio::post(io_, [this, &started] {
      auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::seconds(3));
      auto shut = [this, timer] {
        timer->cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close();
        // The stream's keep-alive timer stays armed after a failed read; left alone it
        // would keep the I/O thread (and so the destructor's join) waiting for up to half
        // the idle time once the socket is gone.
        ws_.set_option(
            bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
      };
      timer->async_wait([shut](beast::error_code ec) {
        if (!ec) shut();
      });
      ws_.async_close(bws::close_code::normal, [shut](beast::error_code) { shut(); });
      started.set_value();
    });
    fut.wait();
    return {};
  }

 private:
  asio::io_context io_;
  ssl::context tls_;
  // Touched only on the I/O thread once Open has returned.
  bws::stream<ssl::stream<beast::tcp_stream>> ws_;
  // Received messages may hold secrets: every block the buffer gives up is wiped.
  beast::basic_flat_buffer<WipingAllocator<char>> rbuf_;
  std::size_t max_message_size_ = kMaxIncomingMessageSize;  // set by Open

  std::atomic<bool> closed_{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;  // joined by the destructor
};

struct OpenOutcome {
  beast::error_code ec;
  std::string step;
  unsigned status = 0;  // HTTP status of the upgrade answer, when there was one
};

asio::awaitable<void> OpenSteps(bws::stream<ssl::stream<beast::tcp_stream>>& ws,
                                tcp::resolver& resolver, HostPort target,
                                std::optional<ProxySpec> proxy, std::string host_header,
                                std::string signature, std::string client_info, OpenOutcome& out) {
  auto& ec = out.ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const HostPort& dial = proxy ? proxy->address : target;

  out.step = "resolve";
  auto endpoints = co_await resolver.async_resolve(dial.host, dial.port, token);
  if (ec) co_return;
  out.step = "connect";
  co_await beast::get_lowest_layer(ws).async_connect(endpoints, token);
  if (ec) co_return;

  if (proxy) {
    out.step = "proxy CONNECT";
    const std::string authority = target.host.find(':') != std::string::npos
                                      ? "[" + target.host + "]:" + target.port
                                      : target.host + ":" + target.port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy->authorization.empty()) {
      req.set(http::field::proxy_authorization, proxy->authorization);
    }
    co_await http::async_write(beast::get_lowest_layer(ws), req, token);
    if (ec) co_return;
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(beast::get_lowest_layer(ws), buf, parser, token);
    if (ec) co_return;
    if (parser.get().result_int() != 200) {
      out.step = fmt::format("proxy CONNECT answered {}", parser.get().result_int());
      ec = asio::error::connection_refused;
      co_return;
    }
  }

  out.step = "TLS handshake";
  co_await ws.next_layer().async_handshake(ssl::stream_base::client, token);
  if (ec) co_return;

  out.step = "websocket upgrade";
  ws.set_option(bws::stream_base::decorator([&](bws::request_type& req) {
    req.set(kSignatureHeader, signature);
    req.set(kUserInfoHeader, client_info);
  }));
  bws::response_type res;
  co_await ws.async_handshake(res, host_header, kWebsocketPath, token);
  out.status = res.result_int();
}

Status BeastConnection::Open(const HostPort& target, std::string_view server,
                             const std::string& signature, const std::string& client_info,
                             const DialOptions& options) {
  // Verified TLS: the system's trusted roots (SSL_CERT_FILE / SSL_CERT_DIR honoured), the
  // server's name checked against its certificate, SNI sent for names.
  beast::error_code ec;
  tls_.set_default_verify_paths(ec);
  if (ec) return Errorf("load trusted roots: {}", ec.message());
  // The stream's TLS object was made with the context's settings of that moment, so the
  // verification mode is set on the stream itself.
  tls_.set_verify_mode(ssl::verify_peer);
  ws_.next_layer().set_verify_mode(ssl::verify_peer);
  ws_.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
  beast::error_code addr_ec;
  asio::ip::make_address(target.host, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), target.host.c_str())) {
    return Error("cannot set the TLS server name");
  }
  // The limit lives in the read buffer: a message that would outgrow it fails the read with
  // buffer_overflow, always. (The stream's own message limit fails the connection instead, and
  // what the read then reports depends on how the peer takes the close.)
  max_message_size_ = options.max_message_size;
  rbuf_.max_size(options.max_message_size);
  ws_.read_message_max(0);
  ws_.auto_fragment(false);

  auto proxy = ProxyForHttps(target.host, target.port);
  if (!proxy) return proxy.error();
  if (*proxy)
    LOG_INFO(Log(), "dial through proxy {}:{}", (*proxy)->address.host, (*proxy)->address.port);

  tcp::resolver resolver(io_);
  asio::steady_timer deadline(io_, options.timeout);
  bool timed_out = false;
  bool finished = false;
  OpenOutcome outcome;
  deadline.async_wait([&](beast::error_code e) {
    if (e || finished) return;
    timed_out = true;
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  });
  std::exception_ptr failure;
  asio::co_spawn(io_,
                 OpenSteps(ws_, resolver, target, *proxy, std::string(server), signature,
                           client_info, outcome),
                 [&](std::exception_ptr e) {
                   failure = e;
                   finished = true;
                   deadline.cancel();
                 });
  io_.run();
  io_.restart();

  if (outcome.status == 403) return ErrServerRejected();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return Errorf("{}: {}", outcome.step, e.what());
    }
  }
  if (timed_out &&
      (outcome.ec || outcome.status == 0 || !beast::get_lowest_layer(ws_).socket().is_open())) {
    return Errorf("{}: the opening did not finish within {} ms", outcome.step,
                  options.timeout.count());
  }
  if (outcome.ec) {
    if (outcome.status != 0) {
      return Errorf("{}: bad handshake (HTTP status {})", outcome.step, outcome.status);
    }
    return Errorf("{}: {}", outcome.step, outcome.ec.message());
  }

  // From here on the stream is driven only by the I/O thread.
  // Keep-alive: a ping after half the idle time without a frame from the server, and the
  // stream ends (a pending read fails) when the whole idle time passes without one, so a
  // server that vanished without closing is noticed. Any live peer answers pings.
  const auto idle =
      options.idle_timeout.count() > 0
          ? std::chrono::duration_cast<bws::stream_base::duration>(options.idle_timeout)
          : bws::stream_base::none();
  ws_.set_option(
      bws::stream_base::timeout{std::chrono::seconds(5), idle, options.idle_timeout.count() > 0});
  beast::get_lowest_layer(ws_).expires_never();
  work_.emplace(asio::make_work_guard(io_));
  io_thread_ = std::thread([this] { io_.run(); });
  return {};
}

}  // namespace

const Error& ErrServerRejected() {
  static const Error e("server rejected");
  return e;
}

Result<std::string> GetClientInfoHeader(std::string_view device_id, std::string_view tenant) {
  protocol::WebsocketClientInfo info{std::string(tenant), "device", std::string(device_id)};
  auto json = protocol::Encode(info);
  if (!json) return json.error();
  const std::string header = Base64Encode(AsBytes(*json));
  LOG_DEBUG(Log(), "Connection Info '{}'", header);
  return header;
}

Result<std::string> GetSignData(std::string_view private_key, std::string_view url) {
  sign::signature::Request req;
  req.method = "GET";
  auto u = sign::signature::ParseUrl(url);
  if (!u) return u.error();
  req.url = *u;
  auto text = sign::signature::GetSignString(req, sign::signature::GetSignFieldValueDefault);
  if (!text) return text.error();
  auto sig = sign::crypto::RsaSignWithSha256(private_key, AsBytes(*text));
  if (!sig) return sig.error();
  return Base64Encode(*sig);
}

Result<std::shared_ptr<ConnectionInterface>> GetConnection(std::string_view device_id,
                                                           std::string_view tenant,
                                                           std::string_view server,
                                                           std::string_view private_key,
                                                           const DialOptions& options) {
  const std::string url = fmt::format("wss://{}{}", server, kWebsocketPath);
  LOG_INFO(Log(), "serverAddr is '{}'", url);
  auto signature = GetSignData(private_key, url);
  if (!signature) return signature.error();
  auto info = GetClientInfoHeader(device_id, tenant);
  if (!info) return info.error();

  Status st;
  std::shared_ptr<BeastConnection> conn;
  auto target = SplitHostPort(server, "443");
  if (!target) {
    st = target.error();
  } else {
    try {
      conn = std::make_shared<BeastConnection>();
      st = conn->Open(*target, server, *signature, *info, options);
    } catch (const std::exception& e) {
      st = Error(e.what());
    }
  }
  if (!st) {
    if (st.error().Is(ErrServerRejected())) {
      LOG_WARN(Log(), "server rejected");
      return st.error();
    }
    // The cause is the caller's to log ("create connection failed: ..."); it goes back as
    // the opening reported it, so every later line names the failure the same way.
    LOG_WARN(Log(), "fail to dial");
    return st.error();
  }
  return std::shared_ptr<ConnectionInterface>(std::move(conn));
}

}  // namespace q7::websocket
