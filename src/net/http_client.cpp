#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/ascii.h"
#include "util/os_error.h"

namespace zelka::net {

namespace {

using Clock = std::chrono::steady_clock;

// A response head this large is not a response we want; it also stops a
// server from filling memory with endless header lines.
constexpr std::size_t kMaxHeadBytes = std::size_t{256} << 10;

CURLcode curl_ready() {
  // curl_global_init is not thread-safe in this libcurl; a function-local
  // static runs it exactly once, whichever thread gets here first. It is never
  // undone: a worker thread may still be inside libcurl while the process ends.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string describe_ms(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// ---------------------------------------------------------------- URLs

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

// A URL as libcurl's own parser reads it, so the checks below look at the
// same host and scheme that the transfer will use.
struct Target {
  std::string url;     // normalised by the parser
  std::string scheme;  // lower case
  std::string host;    // IPv6 addresses in brackets
  std::string port;    // the scheme's default when the URL names none
};

Result<std::string> url_part(CURLU* u, CURLUPart part, unsigned int flags) {
  CurlText text;
  const CURLUcode rc = curl_url_get(u, part, &text.p, flags);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  return std::string(text.p);
}

Result<Target> target_of(CURLU* u) {
  Target t;
  auto url = url_part(u, CURLUPART_URL, 0);
  auto scheme = url_part(u, CURLUPART_SCHEME, 0);
  auto host = url_part(u, CURLUPART_HOST, 0);
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!url) return make_error(url.error());
  if (!scheme) return make_error(scheme.error());
  if (!host) return make_error(host.error());
  t.url = std::move(*url);
  t.scheme = std::move(*scheme);
  std::transform(t.scheme.begin(), t.scheme.end(), t.scheme.begin(), ascii_lower);
  t.host = std::move(*host);
  // Schemes libcurl does not know have no default port; the checks refuse
  // those anyway.
  if (port) t.port = std::move(*port);
  return t;
}

Result<Target> parse_url(std::string_view text, const Target* base) {
  UrlHandle u(curl_url());
  if (!u) return make_error("out of memory while parsing a URL");
  if (base != nullptr) {
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base->url.c_str(), 0);
    if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  }
  // With a base in place, a relative reference resolves against it. Unknown
  // schemes are parsed rather than rejected so that the refusal can say which
  // scheme was asked for.
  const std::string copy(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return make_error(curl_url_strerror(rc));
  return target_of(u.get());
}

bool is_web_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string scheme_refusal(std::string_view scheme) {
  return fmt::format("the URL scheme \"{}\" is not allowed: only http and https are", scheme);
}

// The scheme that a URL text names ("ALPHA *( ALPHA / DIGIT / + / - / . )"
// before the first colon), in lower case; empty for a relative reference.
// Read by hand so that a URL of another scheme is refused by name even when
// libcurl's parser would reject it for some other reason first.
std::string explicit_scheme(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text.front())) return {};
  std::size_t i = 1;
  while (i < text.size() &&
         (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') return {};
  std::string scheme(text.substr(0, i));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
  return scheme;
}

Result<void> check_target(const Target& t) {
  if (!is_web_scheme(t.scheme)) return make_error(scheme_refusal(t.scheme));
  if (t.host.empty()) return make_error("the URL names no host");
  if (t.scheme == "http" && !is_loopback_host(t.host)) {
    return make_error(fmt::format("plain http is allowed only to loopback hosts, not to {}; use https", t.host));
  }
  return {};
}

bool same_origin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && equals_ignoring_ascii_case(a.host, b.host) && a.port == b.port;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_loopback_address(const curl_sockaddr* address) {
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address->addr, sizeof in);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address->addr, sizeof in6);
    return std::memcmp(&in6.sin6_addr, &in6addr_loopback, sizeof in6.sin6_addr) == 0;
  }
  return false;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------- head

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view ResponseHead::header_text(std::string_view name) const {
  const auto value = header(name);
  return value ? visible_header_text(*value) : std::string_view{};
}

ClientOptions download_options(std::chrono::milliseconds read_timeout) {
  ClientOptions options;
  options.connect_timeout = kDefaultConnectTimeout;
  options.total_timeout = std::nullopt;
  options.read_timeout = read_timeout;
  return options;
}

// ---------------------------------------------------------------- transfer

namespace detail {

// One request and its response on a private multi handle, driven from the
// calling thread. Callbacks point at this object, so it never moves.
class Transfer {
 public:
  // A copy of the options: a stream may outlive the client that opened it.
  Transfer(ClientOptions options, std::optional<Clock::time_point> deadline)
      : options_(std::move(options)), deadline_(deadline) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    // Before any other member goes: libcurl holds pointers into this object
    // (error buffer, POST body, callback data) until the handles are gone.
    easy_.reset();
    multi_.reset();
  }

  Result<void> start(const Request& request, const Target& target);
  Result<void> wait_for_head();
  Result<std::string_view> next_chunk();

  ResponseHead& head() { return head_; }
  bool ended_short() const { return done_ && result_ == CURLE_PARTIAL_FILE; }

 private:
  enum class Want { kHead, kData };

  struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
  };
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };

  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_prereq(void* self, char*, char*, int, int);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static CURLcode on_ssl_context(CURL*, void* ssl_context, void* self);

  void head_line(std::string_view line);
  Result<void> drive(Want want);
  bool ready(Want want) const { return want == Want::kHead ? head_done_ : !pending_.empty(); }
  Error fail(std::string text);
  std::string transport_error() const;

  const ClientOptions options_;
  std::optional<Clock::time_point> deadline_;

  // Declared in this order so that the easy handle goes first, then the
  // multi handle, then the header list that the easy handle pointed at.
  std::unique_ptr<curl_slist, ListDeleter> header_list_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  bool added_ = false;

  std::string body_;  // a POST body; libcurl reads it from here
  bool plain_http_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string own_error_;  // a refusal made inside a callback
  std::optional<std::string> failed_;

  // Response head as it arrives; 1xx heads are dropped.
  int block_status_ = 0;
  std::vector<Header> block_headers_;
  std::size_t head_bytes_ = 0;
  bool head_done_ = false;
  ResponseHead head_;

  // Body bytes not yet taken by the reader. The first `handed_` of them were
  // returned by the last next_chunk() and are dropped by the next call.
  std::string pending_;
  std::size_t handed_ = 0;
  bool paused_ = false;

  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Clock::time_point> request_sent_;
  Clock::time_point last_activity_ = Clock::now();
};

Result<void> Transfer::start(const Request& request, const Target& target) {
  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  if (!multi_ || !easy_) return fail("could not create a libcurl transfer");
  plain_http_ = target.scheme == "http";

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
    return next != nullptr;
  };
  bool listed = true;
  bool has_content_type = false;
  for (const Header& h : request.headers) {
    if (equals_ignoring_ascii_case(h.name, "content-type")) has_content_type = true;
    // libcurl drops a header given as "Name:" with nothing after it; "Name;"
    // is its way of sending a header with an empty value.
    listed = listed && add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // No "Expect: 100-continue" round trip, and no form content type of
  // libcurl's own on a POST whose caller named none.
  listed = listed && add("Expect:");
  if (request.method == Method::kPost && !has_content_type) listed = listed && add("Content-Type:");
  header_list_.reset(list);
  if (!listed) return fail("out of memory while building the request headers");

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_.get(), option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_URL, target.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, one transfer per hop, so that each new URL
  // passes the same checks as the first one before anything connects.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
  }
  if (is_loopback_host(target.host)) set(CURLOPT_PROXY, "");  // never send loopback traffic to a proxy
  set(CURLOPT_HTTPHEADER, header_list_.get());
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, this);
  if (!options_.extra_ca_file.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, this);
  }
  if (request.method == Method::kPost) {
    body_ = request.body;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    set(CURLOPT_POSTFIELDS, body_.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (rc != CURLE_OK) return fail(fmt::format("could not set up the request: {}", curl_easy_strerror(rc)));

  const CURLMcode mc = curl_multi_add_handle(multi_.get(), easy_.get());
  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  added_ = true;
  return {};
}

Error Transfer::fail(std::string text) {
  failed_ = text;
  return make_error(std::move(text));
}

std::string Transfer::transport_error() const {
  if (!own_error_.empty()) return own_error_;
  if (error_buffer_[0] != '\0') {
    std::string_view text(error_buffer_);
    return std::string(trim(text));
  }
  return curl_easy_strerror(result_);
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  t->last_activity_ = Clock::now();
  if (t->head_done_) return n;  // trailers after a chunked body: not used
  t->head_bytes_ += n;
  if (t->head_bytes_ > kMaxHeadBytes) {
    t->own_error_ = fmt::format("the response head is larger than {} bytes", kMaxHeadBytes);
    return 0;  // aborts the transfer
  }
  t->head_line(std::string_view(data, n));
  return n;
}

void Transfer::head_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A status line starts a new head (after a 1xx one, or the first).
    block_headers_.clear();
    block_status_ = 0;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int code = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (c - '0');
      }
      block_status_ = code;
    }
    return;
  }
  if (line.empty()) {
    // End of a head. An interim 1xx answer is followed by the real one.
    if (block_status_ >= 100 && block_status_ < 200) return;
    head_.status = block_status_;
    head_.headers = std::move(block_headers_);
    block_headers_.clear();
    bool coded = false;
    std::optional<std::uint64_t> length;
    bool conflicting = false;
    for (const Header& h : head_.headers) {
      if (equals_ignoring_ascii_case(h.name, "transfer-encoding")) coded = true;
      if (equals_ignoring_ascii_case(h.name, "content-length")) {
        const auto value = parse_length(h.value);
        if (!value || (length && *length != *value)) conflicting = true;
        length = value;
      }
    }
    if (!coded && !conflicting) head_.content_length = length;
    head_done_ = true;
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !block_headers_.empty()) {
    // An obsolete folded line continues the previous value.
    block_headers_.back().value += ' ';
    block_headers_.back().value += trim(line);
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  block_headers_.push_back(Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (t->pending_.size() >= kMaxChunkBytes) {
    // The reader has not caught up: hold the transfer until it has. libcurl
    // keeps this piece and hands it over again on resume.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->pending_.append(data, n);
  t->last_activity_ = Clock::now();
  return n;
}

int Transfer::on_prereq(void* self, char*, char*, int, int) {
  // Connected (TCP and TLS): from here on, the read time-out applies.
  auto* t = static_cast<Transfer*>(self);
  t->request_sent_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t Transfer::on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  // The URL check already kept plain http to loopback names; this makes sure
  // no such name resolved to an address off this machine.
  if (purpose != CURLSOCKTYPE_IPCXN || (t->plain_http_ && !is_loopback_address(address))) {
    t->own_error_ = "plain http is allowed only to loopback addresses; use https";
    return CURL_SOCKET_BAD;
  }
  // Close-on-exec: the application starts child processes, which must not
  // inherit connections.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CURLcode Transfer::on_ssl_context(CURL*, void* ssl_context, void* self) {
  auto* t = static_cast<Transfer*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  if (store == nullptr || X509_STORE_load_file(store, t->options_.extra_ca_file.c_str()) != 1) {
    ERR_clear_error();
    t->own_error_ = fmt::format("cannot load the CA file {}", t->options_.extra_ca_file.string());
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

Result<void> Transfer::drive(Want want) {
  const Clock::time_point waiting_since = Clock::now();
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_.get(), &running);
    if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready(want) || done_) return {};

    long wait_ms = 1000;
    if (options_.read_timeout && request_sent_) {
      const Clock::time_point idle_since = std::max({waiting_since, *request_sent_, last_activity_});
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle_since);
      if (idle >= *options_.read_timeout) {
        own_error_ = fmt::format("no data received for {} (read time-out)", describe_ms(*options_.read_timeout));
        return fail(own_error_);
      }
      wait_ms = std::min<long>(wait_ms, static_cast<long>((*options_.read_timeout - idle).count()) + 1);
    }
    const CURLMcode pc = curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
    if (pc != CURLM_OK) return fail(curl_multi_strerror(pc));
  }
}

Result<void> Transfer::wait_for_head() {
  if (auto r = drive(Want::kHead); !r) return r;
  if (head_done_) return {};
  if (result_ != CURLE_OK) return fail(transport_error());
  return fail("the connection closed before a response arrived");
}

Result<std::string_view> Transfer::next_chunk() {
  if (failed_) return make_error(*failed_);
  pending_.erase(0, handed_);
  handed_ = 0;
  // Resume before taking a view: resuming may append to pending_ at once.
  if (paused_ && pending_.size() < kMaxChunkBytes) {
    paused_ = false;
    const CURLcode rc = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  }
  if (pending_.empty() && !done_) {
    ZELKA_TRY_VOID(drive(Want::kData));
  }
  if (!pending_.empty()) {
    handed_ = std::min(pending_.size(), kMaxChunkBytes);
    return std::string_view(pending_.data(), handed_);
  }
  if (done_ && result_ != CURLE_OK) return fail(transport_error());
  return std::string_view{};
}

}  // namespace detail

// ---------------------------------------------------------------- stream

ResponseStream::ResponseStream(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

const ResponseHead& ResponseStream::head() const { return transfer_->head(); }

Result<std::string_view> ResponseStream::next_chunk() { return transfer_->next_chunk(); }

bool ResponseStream::ended_short() const { return transfer_->ended_short(); }

Result<std::string> ResponseStream::read_up_to(std::size_t max_bytes) {
  std::string out;
  while (out.size() < max_bytes) {
    ZELKA_TRY(auto chunk, next_chunk());
    if (chunk.empty()) break;
    out.append(chunk.substr(0, max_bytes - out.size()));
  }
  return out;
}

// ---------------------------------------------------------------- client

Result<HttpClient> HttpClient::create(ClientOptions options) {
  const CURLcode rc = curl_ready();
  if (rc != CURLE_OK) return make_error(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(rc)));
  if (!options.extra_ca_file.empty() && ::access(options.extra_ca_file.c_str(), R_OK) != 0) {
    return make_error(
        fmt::format("cannot read the CA file {}: {}", options.extra_ca_file.string(), os_error_text(errno)));
  }
  if (options.max_redirects < 0) options.max_redirects = 0;
  return HttpClient(std::move(options));
}

Result<ResponseStream> HttpClient::open(const Request& request) const {
  for (const Header& h : request.headers) {
    if (!is_valid_header_name(h.name)) {
      return make_error("a request header name is not a valid HTTP token; the request was not sent");
    }
    // The name is safe to show; the value may be a credential and never is.
    if (!is_valid_header_value(h.value)) {
      return make_error(fmt::format(
          "the value of the request header \"{}\" holds a control character; the request was not sent", h.name));
    }
  }
  if (const std::string scheme = explicit_scheme(request.url); !scheme.empty() && !is_web_scheme(scheme)) {
    return make_error(scheme_refusal(scheme));
  }
  auto target = parse_url(request.url, nullptr);
  if (!target) return make_error(fmt::format("invalid URL: {}", target.error()));

  std::optional<Clock::time_point> deadline;
  if (options_.total_timeout) deadline = Clock::now() + *options_.total_timeout;

  Request current = request;
  for (int redirects = 0;;) {
    if (auto allowed = check_target(*target); !allowed) {
      if (redirects == 0) return std::move(allowed).take_error();
      return make_error(fmt::format("redirect to {} refused: {}", target->url, allowed.error()));
    }
    if (deadline && Clock::now() >= *deadline) {
      return make_error(fmt::format("the request timed out after {}", describe_ms(*options_.total_timeout)));
    }
    auto transfer = std::make_unique<detail::Transfer>(options_, deadline);
    ZELKA_TRY_VOID(transfer->start(current, *target));
    ZELKA_TRY_VOID(transfer->wait_for_head());

    ResponseHead& head = transfer->head();
    const auto location = head.header("location");
    if (!is_redirect_status(head.status) || !location) {
      head.url = target->url;
      return ResponseStream(std::move(transfer));
    }
    if (redirects >= options_.max_redirects) {
      return make_error(fmt::format("too many redirects (more than {})", options_.max_redirects));
    }
    if (const std::string scheme = explicit_scheme(*location); !scheme.empty() && !is_web_scheme(scheme)) {
      return make_error(fmt::format("redirect to {} refused: {}", *location, scheme_refusal(scheme)));
    }
    auto next = parse_url(*location, &*target);
    if (!next) return make_error(fmt::format("redirect to an invalid URL: {}", next.error()));

    // As browsers do: 303 turns any request into a GET, and so do 301 and 302
    // a POST; 307 and 308 repeat the request as it was.
    if (head.status == 303 || ((head.status == 301 || head.status == 302) && current.method == Method::kPost)) {
      current.method = Method::kGet;
      current.body.clear();
      std::erase_if(current.headers, [](const Header& h) {
        return equals_ignoring_ascii_case(h.name, "content-type") ||
               equals_ignoring_ascii_case(h.name, "content-length");
      });
    }
    // Credentials meant for one origin never travel to another.
    if (!same_origin(*target, *next)) {
      std::erase_if(current.headers, [](const Header& h) {
        return equals_ignoring_ascii_case(h.name, "authorization") || equals_ignoring_ascii_case(h.name, "cookie") ||
               equals_ignoring_ascii_case(h.name, "proxy-authorization");
      });
    }
    target = std::move(next);
    ++redirects;
  }
}

Result<Response> HttpClient::send(const Request& request) const {
  ZELKA_TRY(auto stream, open(request));
  Response response;
  for (;;) {
    auto chunk = stream.next_chunk();
    if (!chunk) {
      response.body_error = chunk.error();
      break;
    }
    if (chunk->empty()) break;
    if (response.body.size() + chunk->size() > options_.max_body_bytes) {
      response.body_error = fmt::format("the response body is larger than {} bytes", options_.max_body_bytes);
      break;
    }
    response.body.append(*chunk);
  }
  if (response.body_error) response.body.clear();
  response.head = stream.head();
  return response;
}

Result<StreamEnd> HttpClient::stream(const Request& request, const std::function<Flow(const ResponseHead&)>& on_head,
                                     const std::function<Flow(std::string_view)>& on_chunk) const {
  ZELKA_TRY(auto opened, open(request));
  if (on_head(opened.head()) == Flow::kStop) return StreamEnd::kStopped;
  for (;;) {
    ZELKA_TRY(auto chunk, opened.next_chunk());
    if (chunk.empty()) return StreamEnd::kComplete;
    if (on_chunk(chunk) == Flow::kStop) return StreamEnd::kStopped;
  }
}

}  // namespace zelka::net
