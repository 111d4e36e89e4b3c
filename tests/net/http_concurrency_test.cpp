// Many threads using the client at once: one shared client and one client per
// thread, whole responses and streams mixed. Run under the thread sanitizer,
// so the server is the test's own (a library server built without the
// sanitizer would report its own internals).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "servers.h"

namespace zelka::net {
namespace {

std::string expected_body(unsigned long n) { return std::string(1000 + n % 5000, static_cast<char>('a' + n % 26)); }

TEST(HttpClientConcurrency, ParallelRequestsEachGetTheirOwnAnswer) {
  // Answers GET /n/<number> with a body that depends on the number.
  zelka::testing::RawServer server(
      [](int fd, const std::string& head, zelka::testing::Release&) {
        const std::size_t start = head.find("/n/");
        const unsigned long n = start == std::string::npos ? 0 : std::stoul(head.substr(start + 3));
        const std::string body = expected_body(n);
        zelka::testing::send_all(
            fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n{}",
                            body.size(), body));
      },
      zelka::testing::RawServer::Mode::kThreadPerConnection);

  auto shared = HttpClient::create({.total_timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(shared) << shared.error();
  constexpr int kThreads = 8;
  constexpr int kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto own = HttpClient::create(download_options(std::chrono::seconds(60)));
      if (!own) return;
      for (int i = 0; i < kRequests; ++i) {
        const auto n = static_cast<unsigned long>(t * 1000 + i);
        const std::string url = server.url(fmt::format("/n/{}", n));
        std::string body;
        if (i % 2 == 0) {
          auto response = shared->send(Request{.url = url});
          if (response) body = response->body;
        } else {
          auto stream = own->open(Request{.url = url});
          while (stream) {
            auto chunk = stream->next_chunk();
            if (!chunk || chunk->empty()) break;
            body.append(*chunk);
          }
        }
        if (body == expected_body(n)) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kRequests);
  EXPECT_EQ(server.connections(), kThreads * kRequests);
}

}  // namespace
}  // namespace zelka::net
