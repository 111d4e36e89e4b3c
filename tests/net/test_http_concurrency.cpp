// Many threads using the client at once: one shared client and one client per
// thread, whole responses and streams mixed. Run under the thread sanitizer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "servers.h"

namespace zelka::net {
namespace {

// Eight threads make twenty requests each. Even requests use the shared client's whole-response
// send, and odd ones use the thread's own client's stream, so both paths run concurrently against
// one server.
TEST(HttpClientConcurrency, ParallelRequestsEachGetTheirOwnAnswer) {
  zelka::testing::HttplibServer server;
  server.routes().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::string n = req.matches[1];
    res.set_content(std::string(1000 + std::stoul(n) % 5000, static_cast<char>('a' + std::stoul(n) % 26)),
                    "application/octet-stream");
  });
  server.start();

  auto shared = HttpClient::create({.total_timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(shared) << shared.error();
  constexpr int kThreads = 8;
  constexpr int kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto own = HttpClient::create(download_options(std::chrono::seconds(60)));
      // If a thread's own client cannot be created, the thread makes no requests and the final
      // count falls short by twenty.
      if (!own) return;
      for (int i = 0; i < kRequests; ++i) {
        // Each request gets a distinct n. Example: thread 2, request 5 asks for /n/2005 and
        // expects 1000 + 2005 % 5000 = 3005 bytes of 'a' + 2005 % 26, which is 'd'.
        const unsigned long n = static_cast<unsigned long>(t * 1000 + i);
        const std::string expected(1000 + n % 5000, static_cast<char>('a' + n % 26));
        const std::string url = server.url(fmt::format("/n/{}", n));
        std::string body;
        if (i % 2 == 0) {
          auto response = shared->send(Request{.url = url});
          if (response) body = response->body;
        } else {
          auto stream = own->open(Request{.url = url});
          while (stream) {
            auto chunk = stream->next_chunk();
            // An error or an empty chunk ends the stream. Any failed open, send or chunk leaves
            // the body short, so the request is not counted as good.
            if (!chunk || chunk->empty()) break;
            body.append(*chunk);
          }
        }
        if (body == expected) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kRequests);
}

}  // namespace
}  // namespace zelka::net
