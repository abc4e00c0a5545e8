// The package transfer, on the same HTTPS stack as the directory connection (Asio and OpenSSL):
// the same trusted roots (OpenSSL's default verify paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR), the server's name checked against its certificate, and the same proxy rules
// (an HTTP CONNECT tunnel). Redirects are followed as long as they stay on https.
//
// One transfer runs on the calling thread with an I/O context of its own. A watchdog on that
// context ends it when the connection is not made in time, no byte arrives for the stall time or
// the whole download's deadline passes; a stop of the service ends it too.
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <string>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/internal.h"
#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/utils/config.h"
#include "lib/utils/syslock.h"
#include "lib/websocket/proxy.h"
#include "platform/file.h"

namespace q7::auto_update {

namespace fs = std::filesystem;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

Mutex g_limits_mutex;
TransferLimits g_limits Q7_GUARDED_BY(g_limits_mutex);

struct Url {
  std::string scheme;  // "https"
  websocket::HostPort address;
  std::string target;         // path and query, at least "/"
  std::string authorization;  // "Basic ..." from user information in the URL, or empty
};

Result<Url> ParseUrl(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return Error("URL without a scheme");
  Url url;
  url.scheme = AsciiLower(text.substr(0, sep));
  if (url.scheme == "http")
    return Error("plain http refused: packages are fetched over https only");
  if (url.scheme != "https") return Errorf("Protocol \"{}\" not supported", url.scheme);
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto path = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path);
  url.target = path == std::string_view::npos ? "/" : std::string(rest.substr(path));
  if (url.target.front() == '?') url.target.insert(0, "/");
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.authorization = "Basic " + Base64Encode(AsBytes(authority.substr(0, at)));
    authority = authority.substr(at + 1);
  }
  auto hp = websocket::SplitHostPort(authority, "443");
  if (!hp) return hp.error();
  url.address = std::move(*hp);
  for (char c : url.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return Error("URL with a control character or space");
  }
  return url;
}

// The text of `address` as a request names it: brackets around an IPv6 address, the port
// left out when it is the scheme's own.
std::string Authority(const websocket::HostPort& address, std::string_view default_port) {
  std::string host =
      address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  if (address.port != default_port) host += ":" + address.port;
  return host;
}

// A Location value taken relative to the URL that answered with it.
std::string Resolve(const Url& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const std::string origin = base.scheme + "://" + Authority(base.address, "443");
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + std::string(location);
}

// One transfer's sink: the file is created when the first bytes arrive (or after an empty
// answer), so a request that fails before any answer leaves nothing behind.
struct Sink {
  const fs::path* path;
  std::uint64_t max_size;
  std::optional<platform::File> file;
  std::optional<Error> error;  // the file's failure or the size limit, which ends the transfer
  std::uint64_t written = 0;

  bool Open() {
    if (file) return true;
    // A new name of its own in the installers folder: never a file or link someone else made.
    auto f = platform::File::Open(*path,
                                  platform::kOpenRead | platform::kOpenWrite |
                                      platform::kOpenCreate | platform::kOpenExclusive,
                                  0600);
    if (!f) {
      error = f.error();
      return false;
    }
    file = std::move(*f);
    return true;
  }
  // A body announced (or grown) beyond the limit ends the transfer.
  bool Fits(std::uint64_t size) {
    if (size <= max_size) return true;
    error = Errorf("package larger than {} bytes", max_size);
    return false;
  }
  bool Write(std::string_view bytes) {
    if (!Fits(written + bytes.size()) || !Open()) return false;
    written += bytes.size();
    if (auto st = file->Write(bytes); !st) {
      error = st.error();
      return false;
    }
    return true;
  }
};

enum class Ended { kNo, kStalled, kNoConnection, kTooLong, kStopped };

// One request and its answer over a fresh connection. The watchdog and the caller's stop close
// the socket, which fails whatever operation is pending.
class Exchange {
 public:
  // `finish_by`: the whole download's deadline, shared by its redirects; `stop` ends it early.
  Exchange(ssl::context& tls, const TransferLimits& limits, Clock::time_point finish_by,
           std::stop_token stop)
      : stream_(io_, tls),
        resolver_(io_),
        watchdog_(io_),
        limits_(limits),
        finish_by_(finish_by),
        stop_(std::move(stop)) {}

  // What the exchange saw: a redirect target, or the HTTP status once the body is saved.
  struct Outcome {
    std::string redirect;
    unsigned status = 0;
  };

  Result<Outcome> Run(const Url& url, const std::optional<websocket::ProxySpec>& proxy,
                      Sink& sink) {
    const auto start = Clock::now();
    deadline_ = std::min(
        start + std::min<Clock::duration>(limits_.connect_timeout, limits_.stall_time), finish_by_);
    Outcome outcome;
    beast::error_code ec;
    std::string step;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io_, Watch(done), asio::detached);
    asio::co_spawn(io_, Steps(url, proxy, sink, outcome, ec, step), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      watchdog_.cancel();
    });
    // The stop closes the connection from whichever thread requests it.
    std::stop_callback onStop(stop_, [this] { asio::post(io_, [this] { End(Ended::kStopped); }); });
    io_.run();

    if (sink.error) return *sink.error;
    switch (ended_) {
      case Ended::kStopped:
        return Wrapf(utils::ErrServiceAborted(), "{}", utils::ErrServiceAborted());
      case Ended::kStalled: return Errorf("no data received for {} s", limits_.stall_time.count());
      case Ended::kTooLong:
        return Errorf("download not finished within {} s", limits_.total_time.count());
      case Ended::kNoConnection:
        return Errorf("{}: no connection within {} s", step,
                      std::min(limits_.connect_timeout, limits_.stall_time).count());
      case Ended::kNo: break;
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        return Errorf("{}: {}", step, e.what());
      }
    }
    if (ec) return Errorf("{}: {}", step, Describe(ec));
    return outcome;
  }

 private:
  // Wakes at the deadline; a deadline moved on by progress is waited for again.
  asio::awaitable<void> Watch(const bool& done) {
    beast::error_code ec;
    while (!done && ended_ == Ended::kNo) {
      watchdog_.expires_at(deadline_);
      co_await watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (done || ended_ != Ended::kNo) co_return;
      const auto now = Clock::now();
      if (now >= finish_by_) {
        End(Ended::kTooLong);
      } else if (now >= deadline_) {
        End(connected_ ? Ended::kStalled : Ended::kNoConnection);
      }
    }
  }

  void End(Ended why) {
    if (ended_ != Ended::kNo) return;
    ended_ = why;
    resolver_.cancel();
    watchdog_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  void Progress() {
    if (connected_) deadline_ = std::min(Clock::now() + limits_.stall_time, finish_by_);
  }

  // Names the cause as a reader would look for it: a certificate the trusted roots do not
  // vouch for, or one that names another server, says why.
  std::string Describe(const beast::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
      const long verify = SSL_get_verify_result(stream_.native_handle());
      if (verify != X509_V_OK)
        return fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verify));
    }
    return ec.message();
  }

  asio::awaitable<void> Steps(Url url, std::optional<websocket::ProxySpec> proxy, Sink& sink,
                              Outcome& outcome, beast::error_code& ec, std::string& step) {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const websocket::HostPort& dial = proxy ? proxy->address : url.address;
    auto& tcpStream = beast::get_lowest_layer(stream_);

    step = fmt::format("resolve {}", dial.host);
    auto endpoints = co_await resolver_.async_resolve(dial.host, dial.port, token);
    if (ec) co_return;
    step = fmt::format("connect to {}{} port {}", proxy ? "proxy " : "", dial.host, dial.port);
    co_await asio::async_connect(tcpStream.socket(), endpoints, token);
    if (ec) co_return;

    if (proxy) {
      step = "proxy CONNECT";
      const std::string authority = Authority(url.address, "");
      http::request<http::empty_body> req{http::verb::connect, authority, 11};
      req.set(http::field::host, authority);
      if (!proxy->authorization.empty())
        req.set(http::field::proxy_authorization, proxy->authorization);
      co_await http::async_write(tcpStream, req, token);
      if (ec) co_return;
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT answer has no body
      co_await http::async_read_header(tcpStream, buf, parser, token);
      if (ec) co_return;
      if (parser.get().result_int() != 200) {
        step = fmt::format("proxy CONNECT answered {}", parser.get().result_int());
        ec = asio::error::connection_refused;
        co_return;
      }
    }

    http::request<http::empty_body> req{http::verb::get, url.target, 11};
    req.set(http::field::host, Authority(url.address, "443"));
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    if (!url.authorization.empty()) req.set(http::field::authorization, url.authorization);

    step = "TLS handshake";
    SSL* tls = stream_.native_handle();
    const bool isAddress = [&] {
      beast::error_code e;
      asio::ip::make_address(url.address.host, e);
      return !e;
    }();
    const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls),
                                                                 url.address.host.c_str()) == 1
                                 : SSL_set1_host(tls, url.address.host.c_str()) == 1 &&
                                       SSL_set_tlsext_host_name(tls, url.address.host.c_str()) == 1;
    if (!named) {
      ec = asio::error::invalid_argument;
      step = "TLS server name";
      co_return;
    }
    co_await stream_.async_handshake(ssl::stream_base::client, token);
    if (ec) co_return;
    connected_ = true;
    Progress();
    co_await ReadAnswer(stream_, req, sink, outcome, ec, step);
  }

  template <class Stream>
  asio::awaitable<void> ReadAnswer(Stream& stream, const http::request<http::empty_body>& req,
                                   Sink& sink, Outcome& outcome, beast::error_code& ec,
                                   std::string& step) {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    step = "send request";
    co_await http::async_write(stream, req, token);
    if (ec) co_return;
    step = "read answer";
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the sink holds the package to its own limit
    co_await http::async_read_header(stream, buf, parser, token);
    if (ec) co_return;
    Progress();
    const auto& head = parser.get();
    outcome.status = head.result_int();
    switch (head.result()) {
      case http::status::moved_permanently:
      case http::status::found:
      case http::status::see_other:
      case http::status::temporary_redirect:
      case http::status::permanent_redirect:
        if (auto it = head.find(http::field::location); it != head.end() && !it->value().empty()) {
          outcome.redirect = std::string(it->value());
          co_return;
        }
        break;
      default: break;
    }
    // Whatever body arrives is saved, up to the size limit; the checksum judges it.
    if (const auto length = parser.content_length(); length && !sink.Fits(*length)) co_return;
    std::array<char, 64 * 1024> chunk;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      co_await http::async_read(stream, buf, parser, token);
      if (ec == http::error::need_buffer) ec = {};
      if (ec == ssl::error::stream_truncated && parser.need_eof()) {
        // A server that ends a body delimited by the connection's end without a TLS goodbye.
        ec = {};
        parser.put_eof(ec);
      }
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (got > 0) {
        Progress();
        if (!sink.Write(std::string_view(chunk.data(), got))) co_return;
      }
      if (ec) co_return;
    }
    if (!sink.Open()) co_return;
  }

  // Declared first, destroyed last: a stop that arrives after the run leaves a handler queued
  // here, which is dropped unrun with the context.
  asio::io_context io_;
  ssl::stream<beast::tcp_stream> stream_;
  tcp::resolver resolver_;
  asio::steady_timer watchdog_;
  const TransferLimits limits_;
  const Clock::time_point finish_by_;
  const std::stop_token stop_;
  // Touched only on the I/O context's thread (the caller of Run).
  Clock::time_point deadline_;
  bool connected_ = false;
  Ended ended_ = Ended::kNo;
};

}  // namespace

void SetTransferLimits(const TransferLimits& limits) {
  MutexLock lock(g_limits_mutex);
  g_limits = limits;
}

TransferLimits GetTransferLimits() {
  MutexLock lock(g_limits_mutex);
  return g_limits;
}

namespace {

// The limits in force: the process-wide ones, with the two settings in place of the defaults.
TransferLimits EffectiveLimits() {
  TransferLimits limits = GetTransferLimits();
  if (const long long s = utils::GetIntConfig("download_timeout", 0); s > 0)
    limits.total_time = std::chrono::seconds(s);
  if (const long long n = utils::GetIntConfig("download_max_size", 0); n > 0) {
    limits.max_size = static_cast<std::uint64_t>(n);
  }
  return limits;
}

Status Fetch(Sink& sink, std::string_view url_text, const TransferLimits& limits,
             const std::stop_token& stop) {
  const fs::path& path = *sink.path;
  const auto finish_by = Clock::now() + limits.total_time;
  std::string current(url_text);
  unsigned status = 0;
  try {
    ssl::context tls(ssl::context::tls_client);
    beast::error_code ec;
    tls.set_default_verify_paths(ec);
    if (ec) return Errorf("Get \"{}\": load trusted roots: {}", url_text, ec.message());
    tls.set_verify_mode(ssl::verify_peer);
    for (int redirects = 0;; ++redirects) {
      auto url = ParseUrl(current);
      if (!url) return Errorf("Get \"{}\": {}", current, url.error());
      auto proxy = websocket::ProxyForHttps(url->address.host, url->address.port);
      if (!proxy) return Errorf("Get \"{}\": {}", current, proxy.error());
      Exchange exchange(tls, limits, finish_by, stop);
      auto outcome = exchange.Run(*url, *proxy, sink);
      if (sink.error) return Wrapf(*sink.error, "save \"{}\": {}", path.string(), *sink.error);
      if (!outcome) {
        if (outcome.error().Is(utils::ErrServiceAborted())) {
          return Wrapf(utils::ErrServiceAborted(), "Get \"{}\": {}", current,
                       utils::ErrServiceAborted());
        }
        return Errorf("Get \"{}\": {}", current, outcome.error());
      }
      if (outcome->redirect.empty()) {
        status = outcome->status;
        break;
      }
      if (redirects == kMaxRedirects)
        return Errorf("Get \"{}\": stopped after {} redirects", current, kMaxRedirects);
      std::string next = Resolve(*url, outcome->redirect);
      if (AsciiLower(next.substr(0, next.find("://"))) == "http") {
        return Errorf("Get \"{}\": redirect from https to http refused (\"{}\")", current, next);
      }
      current = std::move(next);
    }
  } catch (const std::exception& e) {
    return Errorf("Get \"{}\": {}", current, e.what());
  }
  if (!sink.Open()) return Wrapf(*sink.error, "save \"{}\": {}", path.string(), *sink.error);
  if (auto st = sink.file->Close(); !st) return st;
  LOG_INFO(Log(), "downloaded '{}' ({} bytes, HTTP status {})", path.string(), sink.written,
           status);
  return {};
}

}  // namespace

Status downloadFile(const fs::path& path, std::string_view url_text, std::stop_token stop) {
  const TransferLimits limits = EffectiveLimits();
  Sink sink{&path, limits.max_size, std::nullopt, std::nullopt};
  Status st = Fetch(sink, url_text, limits, stop);
  if (!st && sink.file) {
    // Only a file this transfer created (the sink creates it new) is removed.
    sink.file.reset();
    std::error_code ec;
    fs::remove(path, ec);
  }
  return st;
}

}  // namespace q7::auto_update
