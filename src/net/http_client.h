#pragma once
// Blocking HTTP client over libcurl. Commands run on worker threads, so a call
// may block; every wait is bounded by the time-outs of the client's options.
//
// What every request gets, whatever the caller asks for:
// - only http and https, before and after redirects;
// - plain http only to loopback hosts (a redirect away from loopback over http
//   is refused before anything connects);
// - TLS verification against the system's trusted roots, never switched off;
// - at most ten redirects followed; the eleventh is an error;
// - header values checked before sending: a value with CR, LF, NUL or another
//   control character (tab aside) fails the request and nothing is sent;
// - a fresh connection per request: nothing is cached between calls.
//
// Error texts are one line and never quote a header value, so a bearer token
// cannot leak into an event, a log line or the page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_text.h"
#include "util/result.h"

namespace zelka::net {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kDownloadReadTimeout{300'000};
inline constexpr int kMaxRedirects = 10;
// send() keeps the whole body in memory; anything larger than this is a
// failure, not an out-of-memory. The remote service's answers are a few KiB.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} << 20;
// A body piece from ResponseStream::next_chunk() is never larger than this:
// the transfer pauses while the reader has not taken what arrived.
inline constexpr std::size_t kMaxChunkBytes = std::size_t{256} << 10;

enum class Method { kGet, kPost };

struct Header {
  std::string name{};
  std::string value{};
};

struct Request {
  Method method = Method::kGet;
  std::string url{};
  std::vector<Header> headers{};
  // Sent as is with a POST (set a "Content-Type" header for JSON); ignored
  // with a GET.
  std::string body{};
};

struct ResponseHead {
  int status = 0;
  // The final response's headers in arrival order, values without the
  // surrounding blanks.
  std::vector<Header> headers{};
  // The declared Content-Length; none when absent, unreadable, or when the
  // body is sent with a transfer coding.
  std::optional<std::uint64_t> content_length{};
  // The URL that gave this response, after any redirects.
  std::string url{};

  // The first value of the header, its name compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
  // As header(), but the empty text when missing or not visible ASCII.
  std::string_view header_text(std::string_view name) const;
};

struct Response {
  ResponseHead head{};
  // The whole body; empty when it could not be read to its end.
  std::string body{};
  // Why the body could not be read (it broke off, timed out, or was larger
  // than the client's max_body_bytes). The head is still a valid answer.
  std::optional<std::string> body_error{};

  int status() const { return head.status; }
};

struct ClientOptions {
  // Name resolution, TCP and TLS handshakes, per connection.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // The whole exchange from the first connection to the end of the body,
  // redirects included. None: no limit.
  std::optional<std::chrono::milliseconds> total_timeout{};
  // Fails the transfer when no byte arrives for this long, while waiting for
  // the response head or between pieces of the body. Time the caller spends
  // between next_chunk() calls does not count. None: no limit.
  std::optional<std::chrono::milliseconds> read_timeout{};
  int max_redirects = kMaxRedirects;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // A PEM file of certificates trusted in addition to the system's roots.
  // Tests use it for a CA they generate; the application never sets it.
  std::filesystem::path extra_ca_file{};
};

// The client of a setup download: 30 s to connect, no total limit, and the
// read time-out given (300 s unless a test shortens it).
ClientOptions download_options(std::chrono::milliseconds read_timeout = kDownloadReadTimeout);

namespace detail {
class Transfer;
}

// A response whose head has arrived and whose body is read piece by piece.
// Dropping it before the end aborts the transfer and closes the connection.
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  const ResponseHead& head() const;

  // The next piece of the body, at most kMaxChunkBytes; the empty view once
  // the body has ended. The view stays valid until the next call. A broken
  // connection, a body shorter than declared and the read time-out are errors.
  Result<std::string_view> next_chunk();

  // Reads on until the end of the body or until max_bytes are collected,
  // whichever comes first; the rest of the body is left unread.
  Result<std::string> read_up_to(std::size_t max_bytes);

  // After next_chunk() failed: true when the server closed the connection
  // cleanly before the declared Content-Length had arrived, which callers may
  // want to report as a short body rather than as a broken transfer.
  bool ended_short() const;

 private:
  friend class HttpClient;
  explicit ResponseStream(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

enum class Flow { kContinue, kStop };
enum class StreamEnd { kComplete, kStopped };

// Holds only its options: one client may serve many threads at once, and
// every request gets handles and a connection of its own.
class HttpClient {
 public:
  // Fails when libcurl cannot be set up or the extra CA file cannot be read.
  static Result<HttpClient> create(ClientOptions options = {});

  // The whole response, its body read to the end (at most
  // options().max_body_bytes). Any status is a response. An error means that
  // no response head arrived; a body that fails after the head is reported in
  // Response::body_error instead. Health probes, which only need the status,
  // use open() and drop the stream.
  Result<Response> send(const Request& request) const;

  // Sends the request and returns once the final response head has arrived.
  Result<ResponseStream> open(const Request& request) const;

  // open(), then on_head once and on_chunk for every piece of the body in
  // order, until the body ends or a handler answers kStop. An error means
  // that no head arrived when on_head was not called, else that the body
  // broke off.
  Result<StreamEnd> stream(const Request& request, const std::function<Flow(const ResponseHead&)>& on_head,
                           const std::function<Flow(std::string_view)>& on_chunk) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

}  // namespace zelka::net
