#include "event_stream.h"

namespace zelka::devbridge {

// Lives as long as the hub or any follower, so either may go first.
struct EventHub::Follower::Shared {
  struct Queue {
    std::deque<std::string> frames;
    bool cut_off = false;
  };
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Queue> queues;
  std::uint64_t next_id = 1;
  bool closed = false;
};

std::optional<std::string> sse_frame(std::string_view event, std::string_view payload_json) {
  if (event.empty() || event.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string frame;
  frame.reserve(event.size() + payload_json.size() + 16);
  frame.append("event: ").append(event).push_back('\n');
  // Every line of the payload becomes its own data line; "\r\n" and "\r"
  // end lines too, as the reader sees them.
  std::string_view rest = payload_json;
  for (;;) {
    const auto end = rest.find_first_of("\r\n");
    frame.append("data: ").append(rest.substr(0, end)).push_back('\n');
    if (end == std::string_view::npos) break;
    const std::size_t skip = (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? 2 : 1;
    rest.remove_prefix(end + skip);
  }
  frame.push_back('\n');
  return frame;
}

EventHub::EventHub() : shared_(std::make_shared<Follower::Shared>()) {}

EventHub::~EventHub() { close(); }

std::unique_ptr<EventHub::Follower> EventHub::follow() {
  std::lock_guard lock(shared_->mutex);
  const std::uint64_t id = shared_->next_id++;
  Follower::Shared::Queue& queue = shared_->queues[id];
  queue.cut_off = shared_->closed;
  return std::unique_ptr<Follower>(new Follower(shared_, id));
}

bool EventHub::deliver(std::string_view event, std::string_view payload_json) {
  auto frame = sse_frame(event, payload_json);
  if (!frame) return false;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& [id, queue] : shared_->queues) {
      if (queue.cut_off) continue;
      if (queue.frames.size() >= kMaxQueuedFrames) {
        // Behind by this much, the client is not reading: let it go rather
        // than hold its events without bound.
        queue.cut_off = true;
        queue.frames.clear();
        continue;
      }
      queue.frames.push_back(*frame);
    }
  }
  shared_->changed.notify_all();
  return true;
}

void EventHub::close() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    for (auto& [id, queue] : shared_->queues) queue.cut_off = true;
  }
  shared_->changed.notify_all();
}

std::size_t EventHub::follower_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queues.size();
}

EventHub::Follower::~Follower() {
  std::lock_guard lock(shared_->mutex);
  shared_->queues.erase(id_);
}

EventHub::Follower::Next EventHub::Follower::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(shared_->mutex);
  auto& queue = shared_->queues.at(id_);
  shared_->changed.wait_for(lock, wait, [&] { return queue.cut_off || !queue.frames.empty(); });
  // Frames queued before a close still go out; a cut-off queue was emptied.
  if (!queue.frames.empty()) {
    Next next{Status::kFrame, std::move(queue.frames.front())};
    queue.frames.pop_front();
    return next;
  }
  if (queue.cut_off) return {Status::kEnded, {}};
  return {Status::kIdle, {}};
}

}  // namespace zelka::devbridge
