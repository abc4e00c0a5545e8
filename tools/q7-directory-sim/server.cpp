// The simulator's network side (Boost.Beast): the WSS port, the control port, and the table of
// channel handlers. Everything below runs on the one I/O thread.
#include "tools/q7-directory-sim/server.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "lib/base/base64.h"
#include "lib/base/bytes.h"
#include "lib/base/digest.h"
#include "lib/protocol/envelope.h"
#include "lib/protocol/protocol.h"
#include "lib/websocket/connection.h"
#include "sign/crypto/crypto.h"
#include "sign/signature/signature.h"

namespace q7::dirsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace bws = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using WsStream = bws::stream<ssl::stream<beast::tcp_stream>>;

// One agent connection. Touched only on the I/O thread.
struct WsSession : std::enable_shared_from_this<WsSession> {
  // Takes over a stream whose TLS handshake is already done. The WebSocket upgrade has not been
  // answered yet, so open starts out false.
  explicit WsSession(WsStream s) : ws(std::move(s)) {}

  // Queued until the upgrade has been answered, so a push right after a connection opened is
  // never lost. With `cut_next` set, this message is the one cut short (see WriteNext).
  void Send(std::string text) {
    // After Close, messages are dropped silently. Callers such as PushUserChanged and the push
    // command need not check first.
    if (closed) return;
    // The cut mark moves into this queue entry and is cleared at once, so it affects exactly one
    // message even when several are waiting.
    out.push_back({std::move(text), cut_next});
    cut_next = false;
    // A message stays at the front until its write has finished, so a size of 1 means no write is
    // under way and this call must start one. With more entries the completion handler carries on.
    // Beast allows only one outstanding write per WebSocket stream.
    if (open && out.size() == 1) WriteNext();
  }
  // Called by RunWs once the upgrade succeeded. Starts the writes for whatever Send queued in the
  // meantime; without this call those messages would wait until the queue drained, which it never
  // would.
  void Opened() {
    open = true;
    if (!out.empty()) WriteNext();
  }
  // Needs a non-empty queue and no write under way. The buffer points into the front entry, which
  // therefore must not be popped before the write completes. Appending to a deque leaves
  // references to its elements valid, so Send may queue more while this runs.
  void WriteNext() {
    if (out.front().cut) {
      WriteCut();
      return;
    }
    ws.text(true);
    ws.async_write(asio::buffer(out.front().text),
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     if (ec) {
                       self->Close();
                       return;
                     }
                     self->out.pop_front();
                     // Writes chain one after another from here until the queue is empty or the
                     // session is closed.
                     if (!self->out.empty() && !self->closed) self->WriteNext();
                   });
  }
  // A server going down in the middle of an answer: the frame header announces the whole
  // message, only its first half follows, then the connection drops without a closing
  // handshake. Written below the WebSocket layer, which never sends part of a frame itself.
  void WriteCut() {
    // The entry is left at the front of the queue on purpose of order: while it sits there, the
    // queue cannot shrink to one entry again, so Send starts no further write between this one and
    // Close.
    const std::string& text = out.front().text;
    std::string frame(1, static_cast<char>(0x81));  // FIN, text; server frames are unmasked
    const std::uint64_t n = text.size();
    // The WebSocket header has three length forms: up to 125 in the byte itself, 126 followed by
    // 16 bits, or 127 followed by 64 bits, high byte first. A text of 300 bytes gives 126, 0x01,
    // 0x2c, because 300 is 0x012c, and then only 150 bytes of text.
    if (n < 126) {
      frame += static_cast<char>(n);
    } else if (n < 65536) {
      frame += static_cast<char>(126);
      for (int shift : {8, 0}) frame += static_cast<char>((n >> shift) & 0xff);
    } else {
      frame += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
    }
    frame.append(text, 0, text.size() / 2);
    // The frame must outlive this function, because the write is asynchronous. The completion
    // handler shares ownership of the string and frees it when done.
    auto bytes = std::make_shared<std::string>(std::move(frame));
    // Writes to the TLS stream below the WebSocket layer, so the bytes are still encrypted.
    // Whether the write worked does not matter, as the connection is closed either way.
    asio::async_write(
        ws.next_layer(), asio::buffer(*bytes),
        [self = shared_from_this(), bytes](beast::error_code, std::size_t) { self->Close(); });
  }
  // May be called repeatedly and from several places; only the first call acts. It does not touch
  // the sessions map: closing the socket makes the pending read in RunWs fail, and that coroutine
  // then removes the session. This is why callers can close sessions while walking the map.
  void Close() {
    if (closed) return;
    closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close();
  }

  struct Outgoing {
    std::string text;
    bool cut = false;
  };
  WsStream ws;
  std::string device;
  // The front entry is the one being written, the rest wait in sending order.
  std::deque<Outgoing> out;
  bool open = false;
  bool closed = false;
  bool cut_next = false;  // the next message sent is cut short, then the connection drops
};

// Builds the full answer text in two steps, record to JSON and JSON to envelope. A record that
// cannot be encoded is sent as an empty object, and a failed envelope gives an empty string.
template <class T>
std::string EnvelopeOf(std::string_view channel, const T& record) {
  auto data = protocol::Encode(record);
  auto env = protocol::EncodeMessage(channel, data ? *data : "{}");
  return env ? *env : std::string();
}

ControlReply Reply(int status, const json& body) { return {status, body.dump()}; }
// Gives control errors one shape, an object with a single "error" text.
ControlReply Fail(int status, std::string_view message) {
  return Reply(status, json{{"error", message}});
}

// Splits the part after '?' at '&' and each pair at its first '='. For example "/x?a=1&b" gives a
// with "1" and b with an empty value. Values are taken literally, without percent-decoding, and a
// repeated key keeps its last value.
std::map<std::string, std::string> QueryOf(std::string_view target) {
  std::map<std::string, std::string> q;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return q;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // For the last pair amp is npos, and substr then takes everything that is left.
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    q[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return q;
}

// Installer packages are kept as files "packages/<name>" in the state folder. A name is a plain
// file name: letters, digits, ".", "_" and "-", not starting with ".".
bool IsPackageName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Lower layers report failure through an empty result; here that becomes an empty string.
std::string Md5Hex(std::string_view data) {
  auto digest = Md5(AsBytes(data));
  return digest ? HexEncode(*digest) : std::string();
}

// Returns nothing only when the file cannot be opened. An empty file gives an empty string, so
// ServePackage can tell a missing package from one of zero length.
std::optional<std::string> ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr std::string_view kPackagesPrefix = "/packages/";
constexpr std::string_view kNotFoundPage =
    "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";

}  // namespace

// Holds everything the simulator owns. One thread runs io, and handlers, commands and coroutines
// take turns on it, so the maps here need no locks. Other threads hand work over with asio::post,
// as Control and the destructor do.
struct DirectorySim::Impl {
  // The simulator's two tables: one handler per WebSocket channel, one command per control
  // method and path. Both are filled by Init and only read afterwards, on the I/O thread.
  using Handler = std::function<void(Impl&, WsSession&, std::string_view data)>;
  using Query = std::map<std::string, std::string>;
  using Control = std::function<ControlReply(Impl&, const json& body, const Query& query)>;

  // Only constructs the members. The ports are opened and the state is loaded in Init, which can
  // report an error.
  explicit Impl(const SimOptions& o)
      : options(o), tls(ssl::context::tls_server), wss(io), control(io), state(o.state_dir) {}

  Status Init();
  void AddHandlers();
  void AddControls();
  asio::awaitable<void> AcceptWss();
  asio::awaitable<void> RunWs(tcp::socket socket);
  asio::awaitable<void> ServePackage(ssl::stream<beast::tcp_stream>& stream,
                                     const http::request<http::string_body>& req);
  ControlReply PutPackage(std::string_view name, std::string_view body,
                          const std::map<std::string, std::string>& query);
  asio::awaitable<void> AcceptControl();
  asio::awaitable<void> RunControl(tcp::socket socket);
  // Sets device only on success; on failure it is left as the caller had it.
  Status Authenticate(const http::request<http::string_body>& req, std::string& device);
  void OnMessage(WsSession& s, std::string text);
  // Must run on the I/O thread. RunControl calls it directly, while other threads go through
  // DirectorySim::Control.
  ControlReply ControlOnIo(std::string_view method, std::string_view target, std::string_view body);
  // Tells every live connection of the user's tenant that the user was added or changed
  // ("userChangedEvent"); the number of connections told. I/O thread only.
  std::size_t PushUserChanged(const User& u, std::string_view event);

  // Declared first, destroyed last: everything below uses it.
  asio::io_context io;
  SimOptions options;
  ssl::context tls;
  tcp::acceptor wss;
  tcp::acceptor control;
  State state;
  std::map<std::string, Handler, std::less<>> handlers;  // one per channel; fixed after Init
  std::map<std::pair<std::string, std::string>, Control> controls;       // fixed after Init
  // Keyed by device id, with a set because one device may hold several connections. RunWs adds and
  // removes entries and drops a set once it is empty.
  std::map<std::string, std::set<std::shared_ptr<WsSession>>> sessions;  // I/O thread only
  // Per package: bytes served before the transfer stalls (none: the whole body), a pause
  // before each byte (a server that drips the body without ever stalling), a Location to answer
  // with instead of the body (a redirect), and how many GETs it has answered. I/O thread only.
  struct PackageServing {
    std::optional<std::size_t> stall_after;
    std::optional<std::chrono::milliseconds> drip;
    std::string redirect_to;
    std::size_t downloads = 0;
  };
  // Filled by an upload or by the first download of a package already on disk, so a file nobody
  // has asked for in this run has no entry yet.
  std::map<std::string, PackageServing, std::less<>> packages;
  // How the server misbehaves when agents ask it something (POST /misbehave): "none",
  // "silent" (the question is recorded and never answered), "garbage" (the answer is a text
  // frame that is not JSON) or "cut" (the answer is cut off in the middle and the connection
  // drops). Limited to `channels` when that is not empty. I/O thread only.
  struct Misbehaviour {
    std::string mode = "none";
    std::set<std::string, std::less<>> channels;
    // An empty channel list means every channel, so the mode alone switches the behaviour on or
    // off.
    bool Applies(std::string_view channel) const {
      return mode != "none" && (channels.empty() || channels.contains(channel));
    }
  };
  Misbehaviour misbehaviour;
  std::uint16_t port = 0;  // bound ports, fixed after Init
  std::uint16_t control_port = 0;
  std::thread thread;
};

// Runs on the caller's thread before the I/O thread exists, and stops at the first failure with a
// message naming the step. Ports are read back and both tables filled last, so they are complete
// before any connection is served.
Status DirectorySim::Impl::Init() {
  std::error_code fs_ec;
  // The folder has to exist before the state is loaded from it. An existing folder is not an
  // error.
  std::filesystem::create_directories(options.state_dir, fs_ec);
  if (fs_ec) return Errorf("create {}: {}", options.state_dir.string(), fs_ec.message());
  if (auto st = state.Load(); !st) return st.error();
  beast::error_code ec;
  tls.use_certificate_chain_file(options.cert.string(), ec);
  if (!ec) tls.use_private_key_file(options.key.string(), ssl::context::pem, ec);
  if (ec) return Errorf("load server certificate: {}", ec.message());
  const auto address = asio::ip::make_address(options.bind, ec);
  if (ec) return Errorf("bad bind address {}: {}", options.bind, ec.message());
  // Both ports go through the same steps with the same address. Inside the loop, port is the
  // configured number and hides the member of that name, which is set only afterwards.
  for (auto [acceptor, port] :
       {std::pair{&wss, options.port}, std::pair{&control, options.control_port}}) {
    tcp::endpoint ep(address, port);
    acceptor->open(ep.protocol(), ec);
    // Has to come between open and bind to have an effect. It lets a restarted simulator take the
    // same port while old connections are still winding down in the system.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen on {}:{}: {}", options.bind, port, ec.message());
  }
  // With a configured port of 0 the system picks a free one, so the real number is known only
  // after bind.
  port = wss.local_endpoint().port();
  control_port = control.local_endpoint().port();
  AddHandlers();
  AddControls();
  return {};
}

// The answering handlers reply on the channel they were asked on. Those that read a payload return
// without an answer when it cannot be decoded. The lambdas capture nothing and get the simulator
// and session as arguments.
void DirectorySim::Impl::AddHandlers() {
  handlers["deviceStatus"] = [](Impl& sim, WsSession& s, std::string_view) {
    auto d = sim.state.GetDevice(s.device);
    // A device without a record gets an answer with an empty status rather than silence.
    s.Send(EnvelopeOf("deviceStatus", protocol::DeviceStatusMessage{d ? d->status : ""}));
  };
  handlers["deviceMetaKey"] = [](Impl& sim, WsSession& s, std::string_view) {
    auto d = sim.state.GetDevice(s.device);
    s.Send(EnvelopeOf("deviceMetaKey", protocol::DeviceMetaKeyMessage{d ? d->metaKey : ""}));
  };
  handlers["user"] = [](Impl& sim, WsSession& s, std::string_view data) {
    auto q = protocol::Decode<protocol::GetUsers>(data);
    if (!q) return;
    auto d = sim.state.GetDevice(s.device);
    // The same question can name users by username or by id, and the answer repeats the kind that
    // was asked for.
    const bool by_name = q->IDType == protocol::kIDTypeUsername;
    protocol::UserInfos answer;
    answer.IDType = q->IDType;
    for (const auto& entry : q->Users) {
      // The search is limited to the tenant of the asking device. Each requested entry ends up in
      // exactly one of the lists: NotFound, Forbidden or Users.
      auto u = sim.state.FindUser(d ? d->tenant : "", entry.ID, by_name);
      if (!u) {
        answer.NotFound.push_back(entry.ID);
      } else if (u->forbidden) {
        answer.Forbidden.push_back(entry.ID);
      } else {
        answer.Users.push_back(u->info);
      }
    }
    s.Send(EnvelopeOf("user", answer));
  };
  handlers["tenantPublicKey"] = [](Impl& sim, WsSession& s, std::string_view) {
    auto d = sim.state.GetDevice(s.device);
    auto t = sim.state.GetTenant(d ? d->tenant : "");
    s.Send(EnvelopeOf("tenantPublicKey", protocol::TenantKeyMessage{t ? t->publicKey : ""}));
  };
  handlers["tenantPasswordPolicy"] = [](Impl& sim, WsSession& s, std::string_view) {
    // The tenant comes from the device record, not from the message, so an agent asks only about
    // its own tenant. If either record is missing, both policy numbers are 0.
    auto d = sim.state.GetDevice(s.device);
    auto t = sim.state.GetTenant(d ? d->tenant : "");
    s.Send(EnvelopeOf("tenantPasswordPolicy",
                      protocol::TenantPasswordPolicyMessage{t ? t->minPasswordLen : 0,
                                                            t ? t->passwordPolicy : 0}));
  };
  handlers["userResetPassword"] = [](Impl& sim, WsSession& s, std::string_view data) {
    // The data argument is a read-only view, so decoding in place works on a copy that lives as
    // long as the request.
    std::string buf(data);
    protocol::UserResetPassword req;
    if (!protocol::DecodeInPlace(buf, req)) return;
    auto d = sim.state.GetDevice(s.device);
    auto u = sim.state.FindUser(d ? d->tenant : "", req.UserId, false);
    const auto text = [](const protocol::SliceString& v) {
      auto b = v.Bytes();
      return std::string(b.begin(), b.end());
    };
    // An activation proves itself with the issued one-time code, a reset with the old verifier.
    bool ok = u && !u->forbidden;
    // A code in the request selects the activation path, and the old verifier is then not looked
    // at. In both paths an empty stored value is refused, so a user without a code or verifier
    // cannot be matched by sending nothing.
    if (ok && !req.Otp.empty()) {
      ok = !u->otp.empty() && u->otp == req.Otp;
    } else if (ok) {
      ok = !u->info.SrpVerifier.empty() && text(req.OldSrpVerifier) == u->info.SrpVerifier;
    }
    if (ok) {
      // The new verifier and salt belong together and are stored in one step with the status, the
      // version and the cleared code.
      u->info.SrpVerifier = text(req.SrpVerifier);
      u->info.SrpSalt = text(req.SrpSalt);
      u->info.UserStatus = "Active";
      // Has to happen before PushUserChanged below, which copies the version into the event.
      ++u->info.Version;
      u->otp.clear();  // a code serves one activation
      (void)sim.state.PutUser(*u);
    }
    // The answer is queued before the event. The asking connection is among those told about the
    // change, so it sees its own result first.
    s.Send(EnvelopeOf("userResetPassword", protocol::UserResetPasswordMessage{ok, req.UserId}));
    // Reached with ok true only when u was found, so dereferencing it is valid here.
    if (ok) sim.PushUserChanged(*u, "passwordChanged");
  };
  handlers["userRegenOTP"] = [](Impl& sim, WsSession& s, std::string_view data) {
    auto req = protocol::Decode<protocol::UserRegenOTP>(data);
    if (!req) return;
    auto d = sim.state.GetDevice(s.device);
    // Looks the user up by id within the device's tenant. An unknown or forbidden user gets a
    // negative answer and no code is changed.
    auto u = sim.state.FindUser(d ? d->tenant : "", req->UserId, false);
    const bool ok = u && !u->forbidden;
    if (ok) {
      // A fresh six-digit code; the directory would mail it, tests read it on the control port.
      std::uint8_t r[4] = {};
      (void)RAND_bytes(r, sizeof r);
      // Joins the four bytes, high byte first, into one 32-bit number and keeps the remainder
      // below one million. The bytes 00 0f 42 47 are 1000007, which leaves 7.
      const std::uint32_t n = (std::uint32_t{r[0]} << 24 | std::uint32_t{r[1]} << 16 |
                               std::uint32_t{r[2]} << 8 | r[3]) %
                              1000000;
      // Padding keeps leading zeros, so 7 becomes "000007". The new code replaces the old one,
      // which stops working.
      u->otp = fmt::format("{:06}", n);
      (void)sim.state.PutUser(*u);
    }
    s.Send(EnvelopeOf("userRegenOTP", protocol::UserRegenOTPMessage{ok, req->UserId}));
  };
  // Checks a code without using it up: nothing is stored, so the same code still serves the
  // userResetPassword that follows. The tenant's RSA public key is included only when the code
  // matched.
  handlers["userVerifyOTP"] = [](Impl& sim, WsSession& s, std::string_view data) {
    auto req = protocol::Decode<protocol::UserVerifyOTP>(data);
    if (!req) return;
    auto d = sim.state.GetDevice(s.device);
    auto u = sim.state.FindUser(d ? d->tenant : "", req->UserId, false);
    auto t = sim.state.GetTenant(d ? d->tenant : "");
    const bool ok = u && !u->otp.empty() && u->otp == req->Otp;
    s.Send(EnvelopeOf("userVerifyOTP", protocol::UserVerifyOTPMessage{
                                           ok, req->UserId, ok && t ? t->rsaPublicKey : ""}));
  };
  // Reports are only recorded.
  for (const char* report : {"systemInfo", "systemStatus", "log", "deviceLog"}) {
    handlers[report] = [](Impl&, WsSession&, std::string_view) {};
  }
}

// First checks who the client claims to be against the stored device, then proves it by verifying
// a signature over the request with that device's public key. The claim comes first because it
// names the key to use.
Status DirectorySim::Impl::Authenticate(const http::request<http::string_body>& req,
                                        std::string& device) {
  auto info_bytes = Base64Decode(std::string(req[websocket::kUserInfoHeader]));
  if (!info_bytes) return Error("bad client info");
  auto info = protocol::Decode<protocol::WebsocketClientInfo>(AsText(*info_bytes));
  if (!info) return Error("bad client info");
  auto d = state.GetDevice(info->ID);
  if (!d) return Errorf("unknown device {}", info->ID);
  // This check runs only when a connection is opened. A device set to "removed" later keeps its
  // current connections until they end or are dropped.
  if (d->status == "removed") return Errorf("device {} is removed", info->ID);
  if (info->Role != "device" || info->Company != d->tenant)
    return Error("client info does not match");

  // Rebuilds the request in the form the signing code works on, from what was received: method,
  // target, host, all headers and the body if there is one. A difference in a signed part gives
  // another text, and verification fails.
  sign::signature::Request sreq;
  sreq.method = std::string(req.method_string());
  auto url = sign::signature::ParseUrl(std::string(req.target()));
  if (!url) return url.error();
  sreq.url = *url;
  sreq.host = std::string(req[http::field::host]);
  for (const auto& f : req)
    sreq.header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (!req.body().empty()) sreq.body = sign::signature::BodyOf(req.body());
  auto text = sign::signature::GetSignString(sreq, sign::signature::GetSignFieldValueDefault);
  if (!text) return text.error();
  auto sig = Base64Decode(std::string(req[websocket::kSignatureHeader]));
  if (!sig) return Error("bad signature encoding");
  // Both sides must arrive at the same text byte for byte, since the signature covers its SHA-256
  // digest.
  if (auto st = sign::crypto::RsaVerifyWithSha256(d->publicKey, AsBytes(*text), *sig); !st) {
    return st.error();
  }
  // The id is taken from the stored record and handed out only now that every check has passed.
  device = d->id;
  return {};
}

// Gives each connection a coroutine of its own, so a slow client does not hold up the next accept.
// Any accept error ends the loop; closing the acceptor in the destructor ends it that way.
asio::awaitable<void> DirectorySim::Impl::AcceptWss() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await wss.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(io, RunWs(std::move(socket)), asio::detached);
  }
}

// One connection on the TLS port from handshake to end. It reads a plain HTTP request first,
// because that decides between a package download, a refusal and a WebSocket session.
asio::awaitable<void> DirectorySim::Impl::RunWs(tcp::socket socket) {
  beast::error_code ec;
  // Every co_await with this token overwrites ec instead of throwing, so ec has to be checked
  // before the next step.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  // A single deadline that is not renewed: handshake, request and an ordinary answer together have
  // to fit into 30 seconds. The paths that take longer switch it off themselves.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  co_await stream.async_handshake(ssl::stream_base::server, token);
  if (ec) co_return;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(stream, buf, req, token);
  if (ec) co_return;
  // Downloads branch off before Authenticate, so fetching a package takes no device identity or
  // signature.
  if (req.method() == http::verb::get && req.target().starts_with(kPackagesPrefix)) {
    co_await ServePackage(stream, req);
    co_return;
  }

  std::string device;
  // The checks are ordered, and only the first failure is reported. Authenticate runs only for an
  // upgrade request on the right path.
  Status auth = req.target() != websocket::kWebsocketPath ? Status(Error("unknown path"))
                : !bws::is_upgrade(req)                   ? Status(Error("not an upgrade"))
                                                          : Authenticate(req, device);
  if (!auth) {
    // Every refusal is a 403, with the reason as plain text in the body.
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = auth.error().Message();
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(stream, res, token);
    co_await stream.async_shutdown(token);
    co_return;
  }

  // The TLS stream moves into the session here, and the local one must not be used afterwards.
  auto session = std::make_shared<WsSession>(WsStream(std::move(stream)));
  session->device = device;
  // The WebSocket layer brings its own timeouts, set on the next line. The 30-second deadline of
  // the TCP stream has to be off, or it would end a healthy connection.
  beast::get_lowest_layer(session->ws).expires_never();
  session->ws.set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
  // 64 MiB, or 67108864 bytes. A larger message makes the read fail and ends the session.
  session->ws.read_message_max(64u << 20);
  // Registered before the upgrade is answered: the agent may be told it is connected, and a
  // push may follow, before this coroutine resumes.
  sessions[device].insert(session);
  // The request was already read above, so it is passed in; otherwise Beast would wait for a
  // second one.
  co_await session->ws.async_accept(req, token);
  if (!ec) session->Opened();
  for (; !ec;) {
    // A new buffer for each message, so nothing of the previous one is left in front of it.
    beast::flat_buffer msg;
    co_await session->ws.async_read(msg, token);
    if (ec) break;
    // Envelopes are text; binary messages are skipped without being recorded.
    if (!session->ws.got_text()) continue;
    OnMessage(*session, beast::buffers_to_string(msg.data()));
  }
  // Reached after a failed upgrade as well as after a failed read, so the early registration is
  // undone in both cases.
  session->Close();
  auto it = sessions.find(device);
  if (it != sessions.end()) {
    it->second.erase(session);
    // Without this, a device with no connection would still be listed by /connections, and /push
    // would report 0 sent instead of a 404.
    if (it->second.empty()) sessions.erase(it);
  }
}

// Installer downloads on the TLS port: the package's bytes, a 404 page for an unknown one, or,
// when the package was uploaded with "stallAfter", the full length announced and only the first
// bytes sent before the connection goes silent until the client gives up; with "dripMs", one byte
// after each such pause; with "redirectTo", a 302 answer to that Location.
asio::awaitable<void> DirectorySim::Impl::ServePackage(
    ssl::stream<beast::tcp_stream>& stream, const http::request<http::string_body>& req) {
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // A query string stays part of the name here. As '?' is not allowed in a name, such a request
  // gets the 404 page.
  const std::string name(req.target().substr(kPackagesPrefix.size()));
  std::optional<std::string> data;
  // The name is checked before it is joined to the folder. The file is read in full before
  // anything is sent, so the announced length matches the bytes in memory even if the package is
  // replaced meanwhile.
  if (IsPackageName(name)) data = ReadWhole(options.state_dir / "packages" / name);
  if (!data) {
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::content_type, "text/html");
    res.body() = kNotFoundPage;
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(stream, res, token);
    co_await stream.async_shutdown(token);
    co_return;
  }
  // A package kept from an earlier run is served whole.
  auto it = packages.try_emplace(name).first;
  // Counts every GET of an existing package, including redirected ones and transfers that later
  // stall or break off.
  ++it->second.downloads;
  // Checked first, so a redirect wins over a drip, and a drip over a stall, when an upload asked
  // for more than one.
  if (!it->second.redirect_to.empty()) {
    http::response<http::string_body> res{http::status::found, req.version()};
    res.set(http::field::location, it->second.redirect_to);
    res.body() = "moved";
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(stream, res, token);
    co_await stream.async_shutdown(token);
    co_return;
  }
  if (it->second.drip) {
    // Copied before the first wait. While this coroutine is suspended, an upload of the same name
    // may overwrite the entry.
    const auto pause = *it->second.drip;
    // The head is written by hand because the body has to follow piece by piece, not in one
    // message.
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
        data->size());
    co_await asio::async_write(stream, asio::buffer(head), token);
    // A drip may outlast the deadline set in RunWs: 1000 bytes at 100 ms each take 100 seconds,
    // well past 30.
    beast::get_lowest_layer(stream).expires_never();
    asio::steady_timer timer(io);
    for (std::size_t i = 0; !ec && i < data->size(); ++i) {
      timer.expires_after(pause);
      co_await timer.async_wait(token);
      if (ec) co_return;
      // A write error, such as the client having gone, ends the loop through its condition.
      co_await asio::async_write(stream, asio::buffer(data->data() + i, 1), token);
    }
    co_return;
  }
  if (!it->second.stall_after) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/octet-stream");
    res.body() = std::move(*data);
    res.prepare_payload();
    res.keep_alive(false);
    co_await http::async_write(stream, res, token);
    co_await stream.async_shutdown(token);
    co_return;
  }
  // The limit is cut to the package size. With 1000 bytes and a limit of 100, the head announces
  // 1000 and 100 follow; with a limit of 5000 all 1000 are sent, and the connection still goes
  // silent without closing.
  const std::size_t sent = std::min(*it->second.stall_after, data->size());
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
      data->size());
  head.append(*data, 0, sent);
  co_await asio::async_write(stream, asio::buffer(head), token);
  if (ec) co_return;
  // Without this the 30-second deadline would end the silence, and the client's own timeout could
  // not be observed.
  beast::get_lowest_layer(stream).expires_never();
  char byte;
  co_await stream.async_read_some(asio::buffer(&byte, 1), token);  // until the client closes
}

// Checks the name and the numbers before it touches the disk, so a refused upload changes nothing.
// The file is stored before the serving settings, which therefore change only once the new bytes
// are in place.
ControlReply DirectorySim::Impl::PutPackage(std::string_view name, std::string_view body,
                                            const std::map<std::string, std::string>& query) {
  if (!IsPackageName(name)) return Fail(400, "a package name is letters, digits, '.', '_' and '-'");
  // Starts from defaults, so a repeated upload drops the earlier stall, drip or redirect and sets
  // the download count back to 0.
  PackageServing serving;
  if (auto s = query.find("stallAfter"); s != query.end()) {
    std::size_t n = 0;
    // The whole value must be a number. "12x" stops before the end, and "" or "-1" gives an error;
    // all of them are answered with 400.
    const auto [end, ec] =
        std::from_chars(s->second.data(), s->second.data() + s->second.size(), n);
    if (ec != std::errc() || end != s->second.data() + s->second.size())
      return Fail(400, "bad stallAfter");
    serving.stall_after = n;
  }
  if (auto d = query.find("dripMs"); d != query.end()) {
    std::size_t ms = 0;
    const auto [end, ec] =
        std::from_chars(d->second.data(), d->second.data() + d->second.size(), ms);
    if (ec != std::errc() || end != d->second.data() + d->second.size())
      return Fail(400, "bad dripMs");
    serving.drip = std::chrono::milliseconds(ms);
  }
  if (auto r = query.find("redirectTo"); r != query.end()) serving.redirect_to = r->second;
  const auto folder = options.state_dir / "packages";
  std::error_code fs_ec;
  std::filesystem::create_directories(folder, fs_ec);
  // Written beside the target and renamed afterwards, so a failed write leaves the previous
  // package as it was.
  const auto tmp = folder / (std::string(name) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    // Flushing here brings out write errors that buffering would hide until the file is closed.
    // The block ends before the rename so that the file is closed by then.
    if (!out.flush()) return Fail(500, "cannot write the package");
  }
  std::filesystem::rename(tmp, folder / name, fs_ec);
  if (fs_ec) return Fail(500, fs_ec.message());
  packages[std::string(name)] = serving;
  // An IPv6 address contains ':' and needs brackets in a URL, or its colons would be mixed up with
  // the one before the port.
  std::string host =
      options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
  return Reply(200, {{"url", fmt::format("https://{}:{}{}{}", host, port, kPackagesPrefix, name)},
                     {"md5", Md5Hex(body)},
                     {"size", body.size()}});
}

// Records every text message first and then looks for a handler, so messages that go unanswered
// can still be read through /messages.
void DirectorySim::Impl::OnMessage(WsSession& s, std::string text) {
  protocol::Message msg;
  if (!protocol::DecodeMessage(text, msg)) {
    // Text that is not an envelope is stored under an empty channel as a JSON string. /messages
    // parses it again and so shows the original text.
    state.Record(s.device, "", json(text).dump());
    return;
  }
  state.Record(s.device, msg.Channel, std::string(msg.Data.text));
  auto it = handlers.find(msg.Channel);
  // A channel without a handler gets no answer, whatever the misbehaviour mode.
  if (it == handlers.end()) return;
  if (misbehaviour.Applies(msg.Channel)) {
    if (misbehaviour.mode == "silent") return;
    if (misbehaviour.mode == "garbage") {
      // The escape ends before the 'g', which is no hex digit, so the text starts with one control
      // byte. It is plain ASCII and thus a valid text frame that fails only as JSON. The handler
      // is not called, so the question changes no state.
      s.Send("\x01garbage{ not an envelope");
      return;
    }
    s.cut_next = true;  // "cut": the answer below is the one cut short
  }
  it->second(*this, s, msg.Data.text);
}

asio::awaitable<void> DirectorySim::Impl::AcceptControl() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket =
        co_await control.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(io, RunControl(std::move(socket)), asio::detached);
  }
}

// Serves plain HTTP requests one after another on a connection for as long as the client keeps it
// alive.
asio::awaitable<void> DirectorySim::Impl::RunControl(tcp::socket socket) {
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  beast::tcp_stream stream(std::move(socket));
  // Kept across the loop, because a read may already have taken in the start of the next request.
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(256u << 20);  // installer packages are uploaded here
    // Renewed for each request. It covers waiting for the request, reading it and sending the
    // reply.
    stream.expires_after(std::chrono::minutes(5));
    co_await http::async_read(stream, buf, parser, token);
    if (ec) co_return;
    const auto req = parser.release();
    // Already on the I/O thread, so the command is called directly. Going through
    // DirectorySim::Control would wait for work that only this thread can do.
    const auto reply = ControlOnIo(req.method_string(), req.target(), req.body());
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = reply.body;
    res.prepare_payload();
    co_await http::async_write(stream, res, token);
    if (ec || !req.keep_alive()) co_return;
  }
}

// Encodes the event once and queues the same text on each matching connection. An encoding failure
// counts as nobody told.
std::size_t DirectorySim::Impl::PushUserChanged(const User& u, std::string_view event) {
  protocol::UserChangeMessage m;
  m.UserID = u.info.UserID;
  m.Username = u.info.Username;
  m.Event = std::string(event);
  m.Version = u.info.Version;
  auto data = protocol::Encode(m);
  if (!data) return 0;
  auto env = protocol::EncodeMessage(protocol::kChannelUserChangedEvent, *data);
  if (!env) return 0;
  std::size_t n = 0;
  for (const auto& [device, set] : sessions) {
    auto d = state.GetDevice(device);
    // Sessions carry only the device id, so the tenant is looked up for each device.
    if (!d || d->tenant != u.tenant) continue;
    for (const auto& s : set) {
      // Send only queues or starts a write, and completions run later, so the sessions map does
      // not change during the walk. The count is of connections given the message, not of
      // confirmed deliveries.
      s->Send(*env);
      ++n;
    }
  }
  return n;
}

// Required fields are read with at, optional ones with value and a default. A missing required
// field or a wrong type throws a JSON exception, which ControlOnIo turns into a 400.
void DirectorySim::Impl::AddControls() {
  controls[{"GET", "/health"}] = [](Impl&, const json&, const Query&) -> ControlReply {
    return Reply(200, {{"ok", true}});
  };
  controls[{"GET", "/packages"}] = [](Impl& sim, const json&, const Query&) -> ControlReply {
    json list = json::array();
    // Lists the serving entries, not the folder, so a package from an earlier run appears only
    // after its first download.
    for (const auto& [name, serving] : sim.packages) {
      list.push_back({{"name", name}, {"downloads", serving.downloads}});
    }
    return Reply(200, {{"packages", list}});
  };
  controls[{"POST", "/tenants"}] = [](Impl& sim, const json& in, const Query&) -> ControlReply {
    Tenant t{in.at("id"), in.value("publicKey", ""), in.value("rsaPublicKey", ""),
             in.value("minPasswordLen", 0), in.value("passwordPolicy", 0)};
    if (auto st = sim.state.PutTenant(t); !st) return Fail(500, st.error().Message());
    return Reply(200, {{"ok", true}});
  };
  controls[{"POST", "/devices"}] = [](Impl& sim, const json& in, const Query&) -> ControlReply {
    Device d{in.at("id"), in.at("tenant"), in.at("publicKey"), in.value("status", "staged"),
             in.value("metaKey", "")};
    // Checked at upload so that a mistyped key is reported here and not as a failed signature when
    // the device connects.
    if (!Base64Decode(d.publicKey)) return Fail(400, "publicKey is not Base64");
    if (auto st = sim.state.PutDevice(d); !st) return Fail(500, st.error().Message());
    return Reply(200, {{"ok", true}});
  };
  controls[{"POST", "/devices/status"}] = [](Impl& sim, const json& in,
                                             const Query&) -> ControlReply {
    if (auto st = sim.state.SetDeviceStatus(in.at("id"), in.at("status")); !st) {
      return Fail(404, st.error().Message());
    }
    return Reply(200, {{"ok", true}});
  };
  controls[{"POST", "/users"}] = [](Impl& sim, const json& in, const Query&) -> ControlReply {
    // The same body is read twice: as the user record, and below for the fields the simulator adds
    // around it.
    auto info = protocol::Decode<protocol::UserInfo>(in.dump());
    if (!info) return Fail(400, info.error().Message());
    if (info->UserID.empty()) return Fail(400, "a user needs an id");
    User u{in.at("tenant"), *info, in.value("forbidden", false), in.value("otp", "")};
    // Has to be asked before PutUser; afterwards the user would exist in any case and each event
    // would say "updated".
    const bool existed = sim.state.FindUser(u.tenant, u.info.UserID, false).has_value();
    if (auto st = sim.state.PutUser(u); !st) return Fail(500, st.error().Message());
    const std::size_t pushed = sim.PushUserChanged(u, existed ? "updated" : "created");
    return Reply(200, {{"ok", true}, {"pushed", pushed}});
  };
  controls[{"GET", "/users"}] = [](Impl& sim, const json&, const Query& query) -> ControlReply {
    const auto id = query.find("id");
    if (id == query.end()) return Fail(400, "name the user with ?id=");
    auto u = sim.state.FindUserById(id->second);
    if (!u) return Fail(404, "unknown user");
    auto info = protocol::Encode(u->info);
    // The encoded record is parsed again so that the simulator's own fields can be added beside
    // those of the user.
    json j = json::parse(info ? *info : "{}");
    j["tenant"] = u->tenant;
    j["forbidden"] = u->forbidden;
    j["otp"] = u->otp;
    return Reply(200, j);
  };
  controls[{"POST", "/push"}] = [](Impl& sim, const json& in, const Query&) -> ControlReply {
    const std::string device = in.at("device");
    // The channel is not compared with the handler table and the data goes out as given, so tests
    // can push messages the simulator itself has no code for.
    auto env = protocol::EncodeMessage(in.at("channel").get<std::string>(),
                                       in.contains("data") ? in["data"].dump() : "{}");
    if (!env) return Fail(400, env.error().Message());
    auto it = sim.sessions.find(device);
    if (it == sim.sessions.end()) return Fail(404, "device not connected");
    for (const auto& s : it->second) s->Send(*env);
    return Reply(200, {{"sent", it->second.size()}});
  };
  controls[{"POST", "/drop"}] = [](Impl& sim, const json& in, const Query&) -> ControlReply {
    auto it = sim.sessions.find(in.at("device").get<std::string>());
    // Counted before closing. A device that is not connected is no error and gives 0.
    const std::size_t n = it == sim.sessions.end() ? 0 : it->second.size();
    if (it != sim.sessions.end()) {
      // Close leaves the set alone while it is being walked; each RunWs takes its session out
      // later, when its read has failed.
      for (const auto& s : it->second) s->Close();
    }
    return Reply(200, {{"dropped", n}});
  };
  controls[{"POST", "/misbehave"}] = [](Impl& sim, const json& in, const Query&) -> ControlReply {
    Misbehaviour m;
    m.mode = in.value("mode", "none");
    // Checked before anything is stored, so a bad mode leaves the current behaviour in force.
    if (m.mode != "none" && m.mode != "silent" && m.mode != "garbage" && m.mode != "cut") {
      return Fail(400, "mode is one of none, silent, garbage, cut");
    }
    for (const auto& c : in.value("channels", json::array()))
      m.channels.insert(c.get<std::string>());
    // Replaces mode and channels together. An empty object therefore returns to normal behaviour,
    // since the mode defaults to "none".
    sim.misbehaviour = std::move(m);
    return Reply(200, {{"ok", true}});
  };
  controls[{"GET", "/connections"}] = [](Impl& sim, const json&, const Query&) -> ControlReply {
    json devices = json::array();
    for (const auto& [id, set] : sim.sessions)
      devices.push_back({{"device", id}, {"connections", set.size()}});
    return Reply(200, {{"devices", devices}});
  };
  controls[{"GET", "/activity"}] = [](Impl& sim, const json&, const Query& query) -> ControlReply {
    // Every activity record uploaded on "log", flattened from the batches, oldest first.
    json list = json::array();
    const auto it = query.find("device");
    for (const auto& r : sim.state.Messages(it == query.end() ? "" : it->second, "log")) {
      // The try covers one batch, so a bad one does not spoil the rest. An element such as a
      // number throws when "device" is set on it: the remainder of that batch is skipped, and the
      // records already added stay.
      try {
        const json batch = json::parse(r.data);
        if (!batch.is_array()) continue;
        for (const auto& a : batch) {
          json entry = a;
          // The sending device is written into each record, replacing a field of the same name if
          // there is one.
          entry["device"] = r.device;
          list.push_back(std::move(entry));
        }
      } catch (const std::exception&) {
        continue;  // not a list of records: left to /messages
      }
    }
    return Reply(200, {{"activities", list}});
  };
  controls[{"GET", "/messages"}] = [](Impl& sim, const json&, const Query& query) -> ControlReply {
    json list = json::array();
    const auto get = [&](const char* k) {
      auto i = query.find(k);
      return i == query.end() ? "" : i->second;
    };
    for (const auto& r : sim.state.Messages(get("device"), get("channel"))) {
      json data;
      try {
        data = json::parse(r.data);
      } catch (const std::exception&) {
        // Data that does not parse is shown as a plain string, so one odd message does not fail
        // the whole request.
        data = r.data;
      }
      list.push_back({{"seq", r.seq},
                      {"time", r.time_ms},
                      {"device", r.device},
                      {"channel", r.channel},
                      {"data", data}});
    }
    return Reply(200, {{"messages", list}});
  };
}

// Turns one request into a reply for both the control port and in-process callers: split the
// target, parse the body, then look up the command.
ControlReply DirectorySim::Impl::ControlOnIo(std::string_view method, std::string_view target,
                                             std::string_view body) {
  const std::string path(target.substr(0, target.find('?')));
  const auto query = QueryOf(target);
  json in;
  // Only POST bodies are parsed. For a GET the commands get a null value, and package bytes in a
  // PUT are left untouched. An empty POST body counts as an empty object.
  if (method == "POST") {
    try {
      in = json::parse(body.empty() ? std::string_view("{}") : body);
    } catch (const std::exception& e) {
      return Fail(400, fmt::format("bad JSON: {}", e.what()));
    }
    // The commands look fields up by name, which needs an object and not an array or a bare value.
    if (!in.is_object()) return Fail(400, "the body must be a JSON object");
  }
  // Package uploads carry raw bytes under a path of their own; every other command is in the table.
  if (method == "PUT" && path.starts_with(kPackagesPrefix)) {
    return PutPackage(std::string_view(path).substr(kPackagesPrefix.size()), body, query);
  }
  // Method and path must match exactly, so a known path with the wrong method is also a 404.
  auto command = controls.find({std::string(method), path});
  if (command == controls.end()) return Fail(404, fmt::format("no command {} {}", method, path));
  try {
    return command->second(*this, in, query);
  } catch (const json::exception& e) {
    return Fail(400, fmt::format("bad request: {}", e.what()));
  }
}

DirectorySim::DirectorySim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Returns only after both ports are listening, so the caller can connect at once. If Init fails,
// no thread has been started and the Impl is simply destroyed.
Result<std::unique_ptr<DirectorySim>> DirectorySim::Start(const SimOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  try {
    if (auto st = impl->Init(); !st) return st.error();
  } catch (const std::exception& e) {
    return Errorf("start the simulator: {}", e.what());
  }
  auto* raw = impl.get();
  // Both accept loops are queued before the thread starts. With nothing to do, io.run would return
  // at once and the thread would end.
  asio::co_spawn(raw->io, raw->AcceptWss(), asio::detached);
  asio::co_spawn(raw->io, raw->AcceptControl(), asio::detached);
  // The thread uses a bare pointer. This holds because the returned object owns the Impl and its
  // destructor joins the thread before releasing it.
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<DirectorySim>(new DirectorySim(std::move(impl)));
}

// Must not run on the I/O thread, since it waits for work posted there and then joins that thread.
DirectorySim::~DirectorySim() {
  auto* impl = impl_.get();
  std::promise<void> closed;
  // Sockets and sessions belong to the I/O thread, so they are closed there and not from this one.
  asio::post(impl->io, [impl, &closed] {
    beast::error_code ignored;
    impl->wss.close(ignored);
    impl->control.close(ignored);
    for (auto& [_, set] : impl->sessions) {
      for (const auto& s : set) s->Close();
    }
    closed.set_value();
  });
  // The posted work refers to the local promise, so it has to finish before this function goes on.
  // It also makes sure the closing is done before stop keeps further handlers from running.
  closed.get_future().wait();
  impl->io.stop();
  if (impl->thread.joinable()) impl->thread.join();
  // With the thread joined nobody else uses the map. The sessions go while io still exists, which
  // their streams depend on.
  impl->sessions.clear();
}

// Set in Init before the thread starts and not changed later, so it can be read from any thread.
std::uint16_t DirectorySim::Port() const { return impl_->port; }
std::uint16_t DirectorySim::ControlPort() const { return impl_->control_port; }
// Gives out the live object the handlers use, not a copy; the reference is valid only as long as
// the simulator.
State& DirectorySim::GetState() { return impl_->state; }

// Runs a command without HTTP, for callers in the same process. It blocks until the I/O thread has
// answered, so the arguments can be captured by reference. Called on the I/O thread itself, it
// would wait forever.
ControlReply DirectorySim::Control(std::string_view method, std::string_view target,
                                   std::string_view body) {
  std::promise<ControlReply> done;
  auto fut = done.get_future();
  asio::post(impl_->io, [&] { done.set_value(impl_->ControlOnIo(method, target, body)); });
  return fut.get();
}

}  // namespace q7::dirsim
