#pragma once
// Fan-out of the events for the bridge's page to the browsers that follow GET /events.
// Each follower gets its own queue of ready server-sent-event frames; a
// follower that stops reading is cut off once its queue is full, so a stuck
// or vanished client can never make the bridge hold events without bound.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zelka::devbridge {

// "event: <name>\ndata: <payload>\n\n"; a payload of several lines goes out
// as one "data:" line each, which the reader joins again. Nothing when the
// name could break the framing (empty, or holding a line break).
std::optional<std::string> sse_frame(std::string_view event, std::string_view payload_json);

// A comment line: readers ignore it, but writing it tells whether the client
// is still there.
inline constexpr std::string_view kKeepAliveFrame = ": keep-alive\n\n";

class EventHub {
 public:
  // More frames than this waiting for one follower: it is cut off.
  static constexpr std::size_t kMaxQueuedFrames = 4096;

  class Follower {
   public:
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    enum class Status { kFrame, kIdle, kEnded };
    struct Next {
      Status status;
      std::string frame;  // with kFrame
    };
    // The next frame, or kIdle when none came within `wait`, or kEnded when
    // the hub closed or this follower fell too far behind.
    Next next(std::chrono::milliseconds wait);

   private:
    friend class EventHub;
    struct Shared;
    Follower(std::shared_ptr<Shared> shared, std::uint64_t id) : shared_(std::move(shared)), id_(id) {}
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_;
  };

  EventHub();
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new follower sees every event delivered after this call. Ending the
  // follower (dropping it) removes its queue.
  std::unique_ptr<Follower> follow();

  // Queues the event for every follower; false when the name is unusable.
  bool deliver(std::string_view event, std::string_view payload_json);

  // Ends every follower, now and later; used at shutdown.
  void close();

  std::size_t follower_count() const;

 private:
  std::shared_ptr<Follower::Shared> shared_;
};

}  // namespace zelka::devbridge
