/*
 * Exercises HttpClient end to end against local servers. HttplibServer serves well-formed answers
 * from httplib routes. RawServer writes hand-made bytes, and its handler gets a Release it can
 * wait on so the connection stays quiet. Each test starts a server, then drives the client one of
 * three ways: send() returns the head with the whole body, keeping body failures in body_error;
 * open() returns the head first, then next_chunk() or read_up_to(); stream() calls head and chunk
 * callbacks that return Flow. Most tests walk a table of cases and put the case name into every
 * assertion message, so a failure points at its row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "net/http_client.h"
#include "servers.h"
#include "support/temp_dir.h"

namespace zelka::net {
namespace {

using namespace std::chrono_literals;
using zelka::testing::HttplibServer;
using zelka::testing::RawServer;
using zelka::testing::Release;
using zelka::testing::TempDir;

// Turns a failed HttpClient::create into an exception, so a test stops at once instead of going on
// without a client. The error text becomes the exception message.
HttpClient make_client(ClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  if (!client) throw std::runtime_error(client.error());
  return std::move(client).value();
}

// Builds a GET for the URL; every other Request field keeps its default, so no headers and no body
// are sent.
Request get(std::string url) { return Request{.method = Method::kGet, .url = std::move(url)}; }

// Bytes that differ from position to position, so a lost, doubled or
// reordered piece shows.
std::string pattern(std::size_t size, std::size_t start = 0) {
  std::string out(size, '\0');
  // Worked example with start 0: the first three bytes are 0, 131 and 6 (262 & 0xFF). The division
  // term adds 1 from position 251 on, so the sequence does not simply repeat every 256 bytes.
  // Passing start makes a piece generated at an offset equal that slice of pattern(total), which
  // is how the chunked servers and the final comparison agree.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(((start + i) * 131 + (start + i) / 251) & 0xFF);
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Letters, digits and - . _ ~ pass through; everything else becomes %XX in uppercase hex, so
    // "a/b" becomes "a%2Fb". Casting to unsigned char keeps bytes above 0x7F in the range isalnum
    // accepts.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // The unsigned cast makes a high byte print as two hex digits rather than a negative number.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Error messages are matched by a stable fragment rather than by their full text.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ------------------------------------------------------------ plain answers

TEST(HttpClient, WholeResponsesCarryStatusHeadersAndBody) {
  // Four routes cover a JSON answer, a 404 with a body, an empty body and a chunked body. One
  // client fetches each in turn and checks status, length, header lookup, body and final URL.
  HttplibServer server;
  const std::string thousand = pattern(1000);
  server.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"hello":"world"})", "application/json");
  });
  server.routes().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(1000, 'n'), "text/plain");
  });
  server.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // httplib passes the number of bytes already written as offset. Each call writes 100 bytes, so
    // ten calls send the body and the eleventh ends it. The response carries no Content-Length.
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= thousand.size()) {
        sink.done();
        return true;
      }
      // This relies on 1000 being a multiple of 100, so every 100-byte write stays inside
      // thousand. Returning sink.write's result lets a failed write stop the provider.
      return sink.write(thousand.data() + offset, 100);
    });
  });
  server.start();

  struct Case {
    std::string path;
    int status;
    std::optional<std::uint64_t> length;
    std::string content_type;
    std::string body;
  };
  // 17 is the length of the JSON text. The chunked case expects no length, because chunked
  // transfer declares none.
  const Case cases[] = {
      {"/ok", 200, 17, "application/json", R"({"hello":"world"})"},
      {"/missing", 404, 1000, "text/plain", std::string(1000, 'n')},
      {"/empty", 200, 0, "application/octet-stream", ""},
      {"/chunked", 200, std::nullopt, "application/octet-stream", thousand},
  };
  const HttpClient client = make_client();
  for (const Case& c : cases) {
    auto response = client.send(get(server.url(c.path)));
    ASSERT_TRUE(response) << c.path << ": " << response.error();
    EXPECT_EQ(response->status(), c.status) << c.path;
    EXPECT_EQ(response->head.content_length, c.length) << c.path;
    // Header lookup must ignore case, so the same value comes back for both spellings.
    EXPECT_EQ(response->head.header_text("content-type"), c.content_type) << c.path;
    EXPECT_EQ(response->head.header_text("CONTENT-TYPE"), c.content_type) << c.path;
    EXPECT_EQ(response->body, c.body) << c.path;
    EXPECT_FALSE(response->body_error.has_value()) << c.path;
    // With no redirect, the final URL recorded in the head is the requested one.
    EXPECT_EQ(response->head.url, server.url(c.path)) << c.path;
  }

  auto missing = client.send(get(server.url("/missing")));
  ASSERT_TRUE(missing);
  // status_text joins the code with its reason phrase. body_excerpt is expected to cut this
  // 1000-character text body to its first 300 characters.
  EXPECT_EQ(status_text(missing->status()), "404 Not Found");
  EXPECT_EQ(body_excerpt(missing->body, missing->head.header_text("content-type")), std::string(300, 'n'));
}

TEST(HttpClient, PostSendsTheBodyAndTheHeadersAsGiven) {
  HttplibServer server;
  // The echo joins three request headers and the body with '|', so one string shows what arrived.
  server.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    const std::string answer = req.get_header_value("Content-Type") + "|" + req.get_header_value("Authorization") +
                               "|" + req.get_header_value("X-Tab") + "|" + req.body;
    res.set_content(answer, "text/plain");
  });
  server.start();

  const HttpClient client = make_client({.total_timeout = 15s});
  // The tab in X-Tab must arrive unchanged, unlike the control characters refused in the
  // header-injection test.
  const Request request{
      .method = Method::kPost,
      .url = server.url("/echo"),
      .headers = {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}, {"X-Tab", "a\tb"}},
      .body = R"({"email":"a@b.c","password":"pw"})"};
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status(), 200);
  // The expected string holds a literal tab between a and b.
  EXPECT_EQ(response->body, R"(application/json|Bearer t0k|a	b|{"email":"a@b.c","password":"pw"})");
}

TEST(HttpClient, PostWithoutContentTypeSendsNoFormType) {
  HttplibServer server;
  // The answer only reports whether a Content-Type arrived. A body sent without one must not gain
  // a default form type on the way.
  server.routes().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Content-Type") ? "typed" : "untyped", "text/plain");
  });
  server.start();
  auto response = make_client().send(Request{.method = Method::kPost, .url = server.url("/echo"), .body = "x"});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "untyped");
}

// ------------------------------------------------------------ broken answers

TEST(HttpClient, BodyShorterThanDeclaredIsAnError) {
  // Declares 1000 bytes, writes 500, then the handler returns. The client should see the
  // connection close before the declared length.
  RawServer server([](int fd, const std::string&, Release&) {
    zelka::testing::send_all(fd,
                             "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: 1000\r\n\r\n" +
                                 std::string(500, 'x'));
  });
  const HttpClient client = make_client(download_options(5s));

  // The head arrived, so send() answers; the broken body is reported apart.
  auto whole = client.send(get(server.url("/file")));
  // The head arrived, so send() succeeds. The partial 500 bytes are dropped rather than returned
  // as the body.
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status(), 200);
  ASSERT_TRUE(whole->body_error.has_value());
  EXPECT_FALSE(whole->body_error->empty());
  EXPECT_EQ(whole->body, "");

  // A second request over open() shows the same failure piece by piece.
  auto stream = client.open(get(server.url("/file")));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->head().status, 200);
  EXPECT_EQ(stream->head().content_length, 1000u);
  std::size_t received = 0;
  std::string error;
  // An empty chunk would mean a normal end; the loop ends only on an error.
  for (;;) {
    auto chunk = stream->next_chunk();
    if (!chunk) {
      error = chunk.error();
      break;
    }
    ASSERT_FALSE(chunk->empty()) << "the body must not end normally";
    received += chunk->size();
  }
  // All 500 bytes that were sent are delivered before the error.
  EXPECT_EQ(received, 500u);
  EXPECT_FALSE(error.empty());
  // A clean close before the declared length, as opposed to a broken transfer.
  EXPECT_TRUE(stream->ended_short());
  // The stream stays failed.
  EXPECT_FALSE(stream->next_chunk());
}

TEST(HttpClient, ReadTimeOutEndsAStalledTransfer) {
  // Each case sends a prefix, then stalls. head_arrives says whether open() can finish parsing a
  // head before the stall.
  struct Case {
    std::string name;
    std::string before_stall;  // what the server sends, then it goes quiet
    bool head_arrives;
    std::size_t body_before_stall;
  };
  const Case cases[] = {
      {"no response head", "", false, 0},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-Len", false, 0},
      {"between chunks", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'b'), true, 100},
      {"after the head", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true, 0},
  };
  for (const Case& c : cases) {
    // The handler writes the prefix, then blocks in release.wait(), so the socket stays open with
    // nothing more to read.
    RawServer server([&](int fd, const std::string&, Release& release) {
      zelka::testing::send_all(fd, c.before_stall);
      release.wait();
    });
    // A 1 s read time-out keeps each stalled case short.
    const HttpClient client = make_client(download_options(1s));
    auto stream = client.open(get(server.url("/slow")));
    // Without a complete head, open() itself fails with the read time-out.
    if (!c.head_arrives) {
      ASSERT_FALSE(stream) << c.name;
      EXPECT_TRUE(contains(stream.error(), "read time-out")) << c.name << ": " << stream.error();
      continue;
    }
    ASSERT_TRUE(stream) << c.name << ": " << stream.error();
    std::size_t received = 0;
    std::string error;
    for (;;) {
      auto chunk = stream->next_chunk();
      if (!chunk) {
        error = chunk.error();
        break;
      }
      ASSERT_FALSE(chunk->empty()) << c.name;
      received += chunk->size();
    }
    EXPECT_EQ(received, c.body_before_stall) << c.name;
    EXPECT_TRUE(contains(error, "read time-out")) << c.name << ": " << error;
    // A time-out does not count as ending short, unlike the clean close in
    // BodyShorterThanDeclaredIsAnError.
    EXPECT_FALSE(stream->ended_short()) << c.name;
  }
}

TEST(HttpClient, TotalTimeOutBoundsTheWholeExchange) {
  // A silent server fails the request. A stalled body fails only the body, after 5 of 10 declared
  // bytes.
  struct Case {
    std::string name;
    std::string before_stall;
    bool head_arrives;
  };
  const Case cases[] = {
      {"silent server", "", false},
      {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", true},
  };
  for (const Case& c : cases) {
    RawServer server([&](int fd, const std::string&, Release& release) {
      zelka::testing::send_all(fd, c.before_stall);
      release.wait();
    });
    // Only the 1 s total_timeout is set, so the whole exchange is bounded by it. Its message says
    // "timed out", unlike the read time-out's "read time-out".
    auto response = make_client({.total_timeout = 1s}).send(get(server.url("/slow")));
    if (!c.head_arrives) {
      ASSERT_FALSE(response) << c.name;
      EXPECT_TRUE(contains(response.error(), "timed out")) << c.name << ": " << response.error();
    } else {
      // The head came before the deadline, so the time-out shows in body_error, and the 5 bytes
      // received are not kept as the body.
      ASSERT_TRUE(response) << c.name << ": " << response.error();
      ASSERT_TRUE(response->body_error.has_value()) << c.name;
      EXPECT_TRUE(contains(*response->body_error, "timed out")) << c.name << ": " << *response->body_error;
      EXPECT_EQ(response->body, "") << c.name;
    }
  }
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  // unused_port supplies a port for the connection attempt; only a non-empty error is checked, not
  // its wording.
  auto response =
      make_client({.total_timeout = 5s}).send(get(fmt::format("http://127.0.0.1:{}/", zelka::testing::unused_port())));
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().empty());
}

TEST(HttpClient, HeadsAreReadAsSent) {
  // An empty absent_header skips the check that a header is missing from the final head.
  struct Case {
    std::string name;
    std::string answer;
    int status;
    std::optional<std::uint64_t> length;
    std::string body;
    std::string absent_header;
  };
  // The 103 interim head is skipped, and its Link header must not leak into the final head. A 301
  // without Location is returned as it is. An HTTP/1.0 body without a length runs until close.
  // Chunked coding overrides Content-Length 99, giving "abc". Status 599 passes through.
  const Case cases[] = {
      {"interim answer before the real one",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, 2, "ok",
       "Link"},
      {"redirect without a location is an answer", "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 4\r\n\r\ngone",
       301, 4, "gone", "Location"},
      {"body until the connection closes", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end", 200,
       std::nullopt, "to the end", "Content-Length"},
      {"transfer coding wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       std::nullopt, "abc", ""},
      {"unknown status code", "HTTP/1.1 599 Whatever\r\nContent-Length: 1\r\n\r\nx", 599, 1, "x", ""},
  };
  for (const Case& c : cases) {
    // The handler writes the whole answer and returns.
    RawServer server([&](int fd, const std::string&, Release&) { zelka::testing::send_all(fd, c.answer); });
    auto response = make_client({.total_timeout = 30s}).send(get(server.url("/")));
    ASSERT_TRUE(response) << c.name << ": " << response.error();
    EXPECT_EQ(response->status(), c.status) << c.name;
    EXPECT_EQ(response->head.content_length, c.length) << c.name;
    EXPECT_EQ(response->body, c.body) << c.name;
    EXPECT_FALSE(response->body_error.has_value()) << c.name;
    if (!c.absent_header.empty()) {
      EXPECT_FALSE(response->head.header(c.absent_header).has_value()) << c.name;
    }
  }
}

TEST(HttpClient, OpenReturnsWithTheHeadWhileTheBodyIsStillComing) {
  // Only the head goes out; the 100 body bytes never come, because the handler waits.
  RawServer server([](int fd, const std::string&, Release& release) {
    zelka::testing::send_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n");
    release.wait();
  });
  // No read or total limit: only the head decides when open() returns.
  auto stream = make_client().open(get(server.url("/health")));
  ASSERT_TRUE(stream) << stream.error();
  // A 503 is still a successful open(); status codes are not errors at this layer.
  EXPECT_EQ(stream->head().status, 503);
  EXPECT_EQ(stream->head().content_length, 100u);
}

// ------------------------------------------------------------ redirects

TEST(HttpClient, FollowsTenRedirectsAndRefusesTheEleventh) {
  HttplibServer server;
  std::atomic<int> hits{0};
  // /hop/N answers with a 302 to /hop/N-1 until N reaches 0, so a request to /hop/N takes N
  // redirects.
  server.routes().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    const int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.status = 302;
      res.set_header("Location", fmt::format("/hop/{}", left - 1));  // relative on purpose
    }
  });
  server.start();

  struct Case {
    int hops;
    bool ok;
  };
  // 10 hops still succeed, and 11 or more fail.
  const Case cases[] = {{0, true}, {1, true}, {9, true}, {10, true}, {11, false}, {15, false}};
  const HttpClient client = make_client();
  for (const Case& c : cases) {
    // The counter is reset per case, because one server serves every case.
    hits = 0;
    auto response = client.send(get(server.url(fmt::format("/hop/{}", c.hops))));
    if (c.ok) {
      ASSERT_TRUE(response) << c.hops << ": " << response.error();
      EXPECT_EQ(response->body, "arrived") << c.hops;
      EXPECT_EQ(response->head.url, server.url("/hop/0")) << c.hops;
      // The count is hops + 1: the first request, plus one request per followed redirect.
      EXPECT_EQ(hits.load(), c.hops + 1) << c.hops;
    } else {
      // Eleven hits means the first request plus ten followed redirects, for both 11 and 15 hops.
      // The eleventh Location is never fetched.
      ASSERT_FALSE(response) << c.hops;
      EXPECT_TRUE(contains(response.error(), "too many redirects")) << response.error();
      // The eleventh redirect is refused without requesting its target.
      EXPECT_EQ(hits.load(), 11) << c.hops;
    }
  }
}

TEST(HttpClient, RedirectsChangeTheMethodAsBrowsersDo) {
  HttplibServer server;
  // POST /moved/N answers with status N and a relative Location to /echo.
  server.routes().Post(R"(/moved/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_header("Location", "/echo");
  });
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    // Echoing method, Content-Type and body shows whether the redirect kept the POST.
    res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  };
  server.routes().Get("/echo", echo);
  server.routes().Post("/echo", echo);
  server.start();

  // 301, 302 and 303 turn the POST into a GET and drop its body and Content-Type. 307 and 308
  // repeat the POST with both.
  const std::pair<int, std::string> cases[] = {
      {301, "GET||"},
      {302, "GET||"},
      {303, "GET||"},
      {307, "POST|application/json|{}"},
      {308, "POST|application/json|{}"},
  };
  const HttpClient client = make_client();
  for (const auto& [status, expected] : cases) {
    auto response = client.send(Request{.method = Method::kPost,
                                        .url = server.url(fmt::format("/moved/{}", status)),
                                        .headers = {{"Content-Type", "application/json"}},
                                        .body = "{}"});
    ASSERT_TRUE(response) << status << ": " << response.error();
    EXPECT_EQ(response->body, expected) << status;
  }
}

TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  HttplibServer other;
  // other listens on its own port, so it is a different origin from first, though it runs on the
  // same host.
  other.routes().Get("/who", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
  });
  other.start();
  HttplibServer first;
  // /away redirects to an absolute URL on other; /here redirects relatively on the same server.
  first.routes().Get("/away",
                     [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url("/who")); });
  first.routes().Get("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/who"); });
  first.routes().Get("/who", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
  });
  first.start();

  const HttpClient client = make_client();
  // Authorization survives a same-origin redirect but is dropped on the cross-origin one, so other
  // sees an empty header.
  const std::pair<std::string, std::string> cases[] = {{"/here", "auth=Bearer t0k"}, {"/away", "auth="}};
  for (const auto& [path, expected] : cases) {
    auto response = client.send(Request{.url = first.url(path), .headers = {{"Authorization", "Bearer t0k"}}});
    ASSERT_TRUE(response) << path << ": " << response.error();
    EXPECT_EQ(response->body, expected) << path;
  }
}

TEST(HttpClient, RedirectsLeaveOnlyForHttpAndHttpsAndPlainHttpStaysOnLoopback) {
  HttplibServer server;
  std::atomic<int> arrived{0};
  // /to redirects to whatever URL the where parameter holds, which lets each case pick its own
  // redirect target.
  server.routes().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", req.get_param_value("where"));
  });
  server.routes().Get("/arrived", [&](const httplib::Request&, httplib::Response& res) {
    ++arrived;
    res.set_content("yes", "text/plain");
  });
  server.start();

  struct Case {
    std::string location;
    std::string error_part;  // empty: followed
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/file", "only http and https"},
      {"file:///etc/passwd", "only http and https"},
      {"gopher://127.0.0.1:70/", "only http and https"},
      {"dict://127.0.0.1/x", "only http and https"},
      {"http://192.0.2.1/x", "loopback"},
      {"http://[2001:db8::1]/x", "loopback"},
      {server.url("/arrived"), ""},
      {fmt::format("http://localhost:{}/arrived", server.port()), ""},
  };
  const HttpClient client = make_client({.total_timeout = 10s});
  for (const Case& c : cases) {
    arrived = 0;
    // Percent-encoding keeps the target's own ':' '/' '?' inside the one query value.
    const std::string url = server.url("/to?where=" + percent_encode(c.location));
    auto response = client.send(get(url));
    if (c.error_part.empty()) {
      ASSERT_TRUE(response) << c.location << ": " << response.error();
      EXPECT_EQ(response->body, "yes");
      EXPECT_EQ(arrived.load(), 1);
    } else {
      ASSERT_FALSE(response) << c.location;
      EXPECT_TRUE(contains(response.error(), c.error_part)) << c.location << ": " << response.error();
      // Refusals during a redirect also mention "redirect", which tells them apart from refusing
      // the URL the caller gave.
      EXPECT_TRUE(contains(response.error(), "redirect")) << response.error();
    }
  }
}

TEST(HttpClient, RefusesUrlsBeforeConnecting) {
  struct Case {
    std::string url;
    std::string error_part;
  };
  const Case cases[] = {
      {"http://192.0.2.1/", "loopback"},
      {"http://192.0.2.1:9379/health", "loopback"},
      {"http://[2001:db8::1]/", "loopback"},
      {"http://0x7f000001.example/", "loopback"},
      {"HTTP://192.0.2.1/", "loopback"},
      {"hTTps+x://127.0.0.1/", "only http and https"},
      {"ftp://127.0.0.1/", "only http and https"},
      {"file:///etc/passwd", "only http and https"},
      {"http://127.0.0.1:9/a\r\nX-Injected: 1", "URL"},
      {"http://127.0.0.1:9/a b", "URL"},
      {"127.0.0.1:9379/health", "URL"},
      {"", "URL"},
  };
  // With a 60 s connect time-out, a case that tried to reach an unreachable address would stall,
  // instead of failing quickly with the wrong message.
  const HttpClient client = make_client({.connect_timeout = 60s});
  for (const Case& c : cases) {
    auto response = client.send(get(c.url));
    ASSERT_FALSE(response) << c.url;
    EXPECT_TRUE(contains(response.error(), c.error_part)) << c.url << ": " << response.error();
  }
}

// ------------------------------------------------------------ headers

TEST(HttpClient, HeaderValuesThatCouldInjectHeadersAreRefusedBeforeSending) {
  HttplibServer server;
  // Counts requests that reached the server; every refused case must leave it at 0.
  std::atomic<int> hits{0};
  server.routes().Get("/h", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("sent", "text/plain");
  });
  server.start();

  const std::string secret = "s3cr3t-token";
  struct Case {
    std::string name;
    std::string value;
  };
  // Values carry CR, LF, a lone CR, NUL, 0x01 or 0x7F; names carry a space or a colon.
  const Case cases[] = {
      {"Authorization", "Bearer " + secret + "\r\nX-Injected: 1"},
      {"Authorization", "Bearer " + secret + "\nX-Injected: 1"},
      {"Authorization", "Bearer " + secret + "\r"},
      {"Authorization", std::string("Bearer ") + secret + std::string(1, '\0') + "x"},
      {"Authorization", "Bearer " + secret + "\x01"},
      {"Authorization", "Bearer " + secret + "\x7f"},
      {"X-Bad Name", secret},
      {"X:Colon", secret},
  };
  const HttpClient client = make_client();
  for (const Case& c : cases) {
    auto response = client.send(Request{.url = server.url("/h"), .headers = {{c.name, c.value}}});
    ASSERT_FALSE(response) << c.name;
    // The error text must not repeat the secret or raw line breaks from the refused header.
    EXPECT_FALSE(contains(response.error(), secret)) << response.error();
    EXPECT_FALSE(contains(response.error(), "\r")) << response.error();
    EXPECT_FALSE(contains(response.error(), "\n")) << response.error();
  }
  EXPECT_EQ(hits.load(), 0);

  // The same token without the appended bytes is sent, so the refusals come from those bytes
  // alone.
  auto ok = client.send(Request{.url = server.url("/h"), .headers = {{"Authorization", "Bearer " + secret}}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(hits.load(), 1);
}

// ------------------------------------------------------------ streaming

TEST(HttpClient, StreamDeliversTheHeadFirstThenEveryByteInOrder) {
  HttplibServer server;
  // 6 << 20 is 6,291,456 bytes, sent chunked with no Content-Length.
  const std::size_t total = std::size_t{6} << 20;
  server.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      // Pieces of changing size, so chunk borders fall everywhere.
      const std::size_t n = std::min<std::size_t>(total - offset, 1 + (offset * 7919) % 70000);
      const std::string piece = pattern(n, offset);
      return sink.write(piece.data(), piece.size());
    });
  });
  server.start();

  const HttpClient client = make_client(download_options(30s));
  std::vector<std::string> events;
  std::string body;
  std::size_t largest = 0;
  auto end = client.stream(
      get(server.url("/big")),
      [&](const ResponseHead& head) {
        events.push_back(fmt::format("head {}", head.status));
        // A chunked answer has no length to report.
        EXPECT_FALSE(head.content_length.has_value());
        return Flow::kContinue;
      },
      [&](std::string_view chunk) {
        // "body" is recorded once, on the first chunk, so the events show that the head came
        // before any body.
        if (events.size() == 1) events.push_back("body");
        EXPECT_FALSE(chunk.empty());
        largest = std::max(largest, chunk.size());
        body.append(chunk);
        return Flow::kContinue;
      });
  ASSERT_TRUE(end) << end.error();
  EXPECT_EQ(*end, StreamEnd::kComplete);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "body"}));
  ASSERT_EQ(body.size(), total);
  EXPECT_TRUE(body == pattern(total)) << "bytes differ";
  // Chunks stay within kMaxChunkBytes however the server sized its pieces.
  EXPECT_LE(largest, kMaxChunkBytes);
}

TEST(HttpClient, SlowReaderKeepsPiecesBounded) {
  HttplibServer server;
  // 3 MiB sent in one piece with Content-Length, so unlike the chunked test the head carries a
  // length.
  const std::string file = pattern(3 << 20);
  server.routes().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(file, "application/octet-stream");
  });
  server.start();

  auto stream = make_client(download_options(30s)).open(get(server.url("/file")));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->head().content_length, file.size());
  std::string body;
  for (;;) {
    // Taking a while over each piece lets the socket fill up behind it.
    std::this_thread::sleep_for(1ms);
    auto chunk = stream->next_chunk();
    ASSERT_TRUE(chunk) << chunk.error();
    // An empty chunk is the normal end of the body.
    if (chunk->empty()) break;
    ASSERT_LE(chunk->size(), kMaxChunkBytes);
    body.append(*chunk);
  }
  EXPECT_TRUE(body == file);
}

TEST(HttpClient, StoppingAStreamClosesTheConnection) {
  HttplibServer server;
  std::mutex mutex;
  std::condition_variable cv;
  bool writer_failed = false;
  server.routes().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    // Writes 16 KiB pieces until a write fails. Then it sets writer_failed under the lock, wakes
    // the test, and returns false to end the response.
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      const std::string piece(16 << 10, 'e');
      if (sink.write(piece.data(), piece.size())) return true;
      {
        std::lock_guard lock(mutex);
        writer_failed = true;
      }
      cv.notify_all();
      return false;
    });
  });
  server.start();

  struct Case {
    std::string name;
    int chunks_before_stop;  // -1: stop at the head
  };
  // -1 stops in the head callback, so the chunk callback never runs and seen stays 0, which equals
  // max(0, -1).
  const Case cases[] = {{"stop at the head", -1}, {"stop after three pieces", 3}};
  const HttpClient client = make_client(download_options(30s));
  for (const Case& c : cases) {
    {
      // writer_failed is reset under the lock, because the server thread writes it too.
      std::lock_guard lock(mutex);
      writer_failed = false;
    }
    int seen = 0;
    auto end = client.stream(
        get(server.url("/endless")),
        [&](const ResponseHead&) { return c.chunks_before_stop < 0 ? Flow::kStop : Flow::kContinue; },
        [&](std::string_view) { return ++seen >= c.chunks_before_stop ? Flow::kStop : Flow::kContinue; });
    ASSERT_TRUE(end) << c.name << ": " << end.error();
    EXPECT_EQ(*end, StreamEnd::kStopped) << c.name;
    EXPECT_EQ(seen, std::max(0, c.chunks_before_stop)) << c.name;
    // The server notices the closed connection: its writes start failing.
    std::unique_lock lock(mutex);
    // The predicate covers a write that failed before the wait began; 60 s is only an upper bound
    // on waiting.
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return writer_failed; })) << c.name;
  }
}

TEST(HttpClient, AStreamOutlivesItsClient) {
  // Five of ten declared bytes, then a stall, so only the read time-out can end the body.
  RawServer server([](int fd, const std::string&, Release& release) {
    zelka::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    release.wait();
  });
  // The client is a temporary: the stream keeps the options it needs, here
  // the read time-out that ends the stalled body.
  auto stream = make_client(download_options(1s)).open(get(server.url("/")));
  ASSERT_TRUE(stream) << stream.error();
  std::string body;
  std::string error;
  for (;;) {
    auto chunk = stream->next_chunk();
    if (!chunk) {
      error = chunk.error();
      break;
    }
    ASSERT_FALSE(chunk->empty());
    body.append(*chunk);
  }
  EXPECT_EQ(body, "12345");
  // The read time-out comes from the temporary client's options and still applies after that
  // client is gone.
  EXPECT_TRUE(contains(error, "read time-out")) << error;
}

TEST(HttpClient, ReadUpToStopsAtTheLimit) {
  HttplibServer server;
  server.routes().Get("/text", [](const httplib::Request&, httplib::Response& res) {
    // A 500 with 5000 bytes shows that read_up_to works on an error status too.
    res.status = 500;
    res.set_content(std::string(5000, 't'), "text/html");
  });
  server.start();
  const HttpClient client = make_client();
  // Limit 0 reads nothing. Limits up to 5000 read exactly that much. 9000 stops at the 5000 bytes
  // available.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {10, 10}, {4999, 4999}, {5000, 5000}, {9000, 5000}};
  for (const auto& [limit, expected] : cases) {
    // Each case opens a fresh stream, because read_up_to consumes the body.
    auto stream = client.open(get(server.url("/text")));
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->head().status, 500);
    auto text = stream->read_up_to(limit);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->size(), expected) << limit;
  }
}

TEST(HttpClient, WholeBodiesAboveTheLimitAreNotKept) {
  HttplibServer server;
  server.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
  });
  server.start();
  // A 1 MiB body against a 1000-byte limit: the head is still returned, the body is dropped, and
  // body_error names the limit.
  auto small = make_client({.max_body_bytes = 1000}).send(get(server.url("/big")));
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->status(), 200);
  ASSERT_TRUE(small->body_error.has_value());
  EXPECT_TRUE(contains(*small->body_error, "larger than 1000 bytes")) << *small->body_error;
  EXPECT_EQ(small->body, "");
  // A limit equal to the body size keeps the whole body, so the limit includes its bound.
  auto enough = make_client({.max_body_bytes = 1 << 20}).send(get(server.url("/big")));
  ASSERT_TRUE(enough) << enough.error();
  EXPECT_FALSE(enough->body_error.has_value());
  EXPECT_EQ(enough->body.size(), std::size_t{1} << 20);
}

// ------------------------------------------------------------ TLS

void run(const std::string& command) {
  // Output is discarded. Any non-zero exit status throws, naming the command without the
  // redirection.
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Overwrites the file with the text.
void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// A private CA and two server certificates signed by it, made with the
// openssl command-line tool: one for 127.0.0.1 and localhost, one for a name
// that does not match.
struct TestPki {
  // Single quotes around dir let the shell take a path that contains spaces.
  explicit TestPki(const std::filesystem::path& where) : dir(where) {
    const std::string d = "'" + dir.string() + "'";
    // A self-signed CA with an EC prime256v1 key, valid two days, marked as a CA allowed to sign
    // certificates.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=Zelka Test CA' -keyout " +
        d + "/ca.key -out " + d +
        "/ca.crt"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    issue("server", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    issue("wrong-name", "subjectAltName=DNS:elsewhere.test");
  }

  // Writes an extension file for a server-auth leaf, makes a key and a signing request, then signs
  // it with the CA. -CAcreateserial makes openssl create the serial file if it is missing.
  void issue(const std::string& name, const std::string& san) {
    const std::string d = "'" + dir.string() + "'";
    write_text(
        dir / (name + ".ext"),
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" + san + "\n");
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name +
        "'"
        " -keyout " +
        d + "/" + name + ".key -out " + d + "/" + name + ".csr");
    run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.crt -CAkey " + d +
        "/ca.key"
        " -CAcreateserial -days 2 -out " +
        d + "/" + name + ".crt -extfile " + d + "/" + name + ".ext");
  }

  // Paths follow the names issue() wrote, so cert("server") is dir/server.crt.
  std::string cert(const std::string& name) const { return (dir / (name + ".crt")).string(); }
  std::string key(const std::string& name) const { return (dir / (name + ".key")).string(); }
  std::filesystem::path ca() const { return dir / "ca.crt"; }

  // Every generated file lives here; TestPki does not delete it.
  std::filesystem::path dir;
};

TEST(HttpClient, TlsIsVerifiedAgainstTrustedRoots) {
  TempDir temp;
  // The certificates live in the temporary directory, which must outlast both servers.
  const TestPki pki(temp.path());

  HttplibServer server(pki.cert("server"), pki.key("server"));
  server.routes().Get("/secure",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  server.start();
  HttplibServer wrong(pki.cert("wrong-name"), pki.key("wrong-name"));
  wrong.routes().Get("/secure",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  wrong.start();

  struct Case {
    std::string name;
    std::string url;
    bool trust_ca;
    bool ok;
  };
  const Case cases[] = {
      {"system roots only", server.url("/secure"), false, false},
      {"test CA added", server.url("/secure"), true, true},
      {"test CA added, by name", fmt::format("https://localhost:{}/secure", server.port()), true, true},
      {"certificate for another name", wrong.url("/secure"), true, false},
  };
  for (const Case& c : cases) {
    ClientOptions options{.total_timeout = 15s};
    // extra_ca_file adds the test CA only for the cases that trust it.
    if (c.trust_ca) options.extra_ca_file = pki.ca();
    auto response = make_client(options).send(get(c.url));
    if (c.ok) {
      ASSERT_TRUE(response) << c.name << ": " << response.error();
      EXPECT_EQ(response->body, "secure") << c.name;
    } else {
      ASSERT_FALSE(response) << c.name;
      // Only that an error occurred is checked, not which verification step failed.
      EXPECT_FALSE(response.error().empty()) << c.name;
    }
  }

  // The CA file must exist for the client to be made at all.
  auto missing = HttpClient::create({.extra_ca_file = temp.path() / "absent.crt"});
  ASSERT_FALSE(missing);
  // The message is expected to carry the OS error code for the failed open.
  EXPECT_TRUE(contains(missing.error(), "(os error 2)")) << missing.error();
}

}  // namespace
}  // namespace zelka::net
