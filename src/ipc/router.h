#pragma once
// The IPC protocol, once for every host. A host (the GTK window, the loopback
// dev bridge) carries message texts from its pages to the router and
// envelopes back; the router reads each message, checks built-ins against
// the permission set, answers the event built-ins from its listener registry,
// hands the host its own built-ins and the program's commands to a worker,
// and answers every call exactly once, the same way in every host. Events go
// the same way in every host too: the router picks the pages that listen,
// and the host only delivers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/answer.h"
#include "ipc/message.h"
#include "ipc/permissions.h"
#include "ipc/program.h"

namespace zelka::ipc {

// The page a message comes from: the label of its window, and whether its
// document is the embedded interface.
struct Page {
  std::string label;
  PageOrigin origin = PageOrigin::Remote;
};

// One call of a built-in command that a host answers.
struct BuiltinCall {
  std::string page;  // the calling page's window label
  std::string name;
  nlohmann::json args;
  Answerer answer;
};

// One event for one page: the page's window label, the event's name and its
// payload as JSON text.
struct PageEvent {
  std::string page;
  std::string event;
  std::string payload_json;
};

// What a host offers the router.
class Host {
 public:
  virtual ~Host() = default;

  // Runs one of the host's own built-ins on the host's main thread; called
  // from any thread. A name the host does not have is answered with
  // unsupported_text (builtin_args.h).
  virtual void run_builtin(BuiltinCall call) = 0;

  // Delivers one event to one of the host's pages, which listened to it when
  // it was sent; called from any thread. A page the host no longer has gets
  // nothing.
  virtual void deliver(PageEvent event) = 0;
};

// Takes one envelope back to the page that made the call; called exactly once,
// from any thread. `command` is the name called (empty when the message was
// no call), for hosts that log their calls.
using AnswerToPage = std::function<void(std::string envelope, const std::string& command)>;

class Router : public std::enable_shared_from_this<Router> {
 public:
  // How many event subscriptions one page may hold at once, as many as it may
  // hold resources: a page that listens in a loop gets an error.
  static constexpr std::size_t kMaxListenersPerPage = 10000;

  // The host is held weakly: once it is gone, its built-ins are answered
  // with kNoAnswerText and events for it are dropped.
  Router(std::weak_ptr<Host> host, std::shared_ptr<Program> program, PermissionSet permissions);

  // One message text from `page`, on the host's main thread. A short message
  // is read at once; a long one (a pasted image is megabytes of base64) on a
  // worker, which then also runs the command, so the main thread never stalls
  // on it. `text_owner` keeps the text alive until it has been read.
  void receive(const Page& page, std::string_view text, std::shared_ptr<const void> text_owner, AnswerToPage to_page);

  // A message that is not text at all.
  void receive_not_text(const AnswerToPage& to_page);

  // An event of the program, to the pages that listen; callable from any
  // thread. The payload must be JSON text, since it becomes part of a script
  // in the window: anything else is dropped (and logged).
  void send_event(std::string_view event, std::string payload_json);
  // The same, to `page` alone if it listens.
  void send_event_to(std::string_view page, std::string_view event, std::string payload_json);

  // Whether `page` listens to `event`.
  bool listens(const std::string& page, std::string_view event) const;

  // Drops the subscriptions of a page whose window is gone.
  void forget_page(const std::string& page);

 private:
  void route(const Page& page, Message message, const Answerer& answer, std::string& command, bool on_worker);
  void route_builtin(const Page& page, Message message, const Answerer& answer);
  // The event built-ins, answered here for every host; false for any other name.
  bool run_event_builtin(BuiltinCall& call);
  // To the pages that listen, or to `only_page` alone if it does.
  void deliver(std::string_view event, std::string payload_json, std::optional<std::string_view> only_page);
  // The pages that listen to `event`, in label order; of them only `only_page` when given.
  std::vector<std::string> listening_pages(std::string_view event, std::optional<std::string_view> only_page) const;

  std::weak_ptr<Host> host_;
  std::shared_ptr<Program> program_;
  const PermissionSet permissions_;

  // The pages' event subscriptions: page label -> event -> listener ids.
  mutable std::mutex listeners_mutex_;
  std::map<std::string, std::map<std::string, std::set<std::uint32_t>, std::less<>>, std::less<>> listeners_;
  std::map<std::string, std::size_t, std::less<>> listener_counts_;  // per page, over all its events
  std::uint32_t next_listener_id_ = 1;
};

// Where the program sends its events. The program is made before the router
// that runs its commands, and may outlive it: events go to the router while
// it exists and are dropped before and after. Callable from any thread.
class RouterSlot {
 public:
  void fill(std::weak_ptr<Router> router);
  void send_event(std::string_view event, std::string payload_json) const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<Router> router_;
};

}  // namespace zelka::ipc
