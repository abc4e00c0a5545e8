/*
 * Sends one blocking HTTP request to the control port on loopback and returns the status and body,
 * with a new connection for each call.
 */
#include "tools/q7-directory-sim/control_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace q7::dirsim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// An HTTP status such as 404 still counts as a successful result, so callers must check `status`.
// Exceptions from connecting, writing or reading become an error that names the request.
Result<ControlAnswer> CallControl(std::uint16_t port, std::string_view method,
                                  std::string_view path, std::string_view body) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req(http::string_to_verb(method), path, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::connection, "close");
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
    // Sets Content-Length from the body, so it must come after the body is filled.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(socket, buf, res);
    return ControlAnswer{static_cast<int>(res.result_int()), std::move(res.body())};
  } catch (const std::exception& e) {
    return Errorf("control {} {}: {}", method, path, e.what());
  }
}

}  // namespace q7::dirsim
