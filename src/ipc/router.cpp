/*
 * Routes each message a page sends. Small messages are parsed where they arrive and large ones on
 * a worker; then the name picks an error answer, a built-in or a program command. Built-ins must
 * pass the permission set; the event family is handled here against a per-page subscription table
 * guarded by one mutex, and any other built-in goes to the host if it still exists. Events,
 * whether emitted by a page or sent by the program, reach only subscribed pages, through the host.
 * RouterSlot holds a weak link, so senders may outlive the router.
 */
#include "ipc/router.h"

#include <fmt/format.h>

#include <cstdio>

#include "ipc/builtin_args.h"

namespace zelka::ipc {

namespace {

using nlohmann::json;

// Messages up to this size are read where they arrive; larger ones on a worker.
constexpr std::size_t kInlineParseLimit = 64 * 1024;

// The payload of an event that a page emits, as JSON text; absent means null.
std::string payload_arg(const json& args) {
  auto it = args.find("payload");
  // Compact output; the replace handler puts U+FFFD in place of ill-formed UTF-8 in strings
  // instead of throwing.
  return it == args.end() ? "null" : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Router::Router(std::weak_ptr<Host> host, std::shared_ptr<Program> program, PermissionSet permissions)
    : host_(std::move(host)), program_(std::move(program)), permissions_(std::move(permissions)) {}

void Router::receive(const Page& page, std::string_view text, std::shared_ptr<const void> text_owner,
                     AnswerToPage to_page) {
  // Named once the message is read; the answer goes out only after that.
  auto command = std::make_shared<std::string>();
  // Every answer, even one given after this call returns, reads the name route stores in the
  // shared string; a message refused while being read is answered with an empty name.
  const Answerer answer([to_page = std::move(to_page), command](Answer a) { to_page(envelope(a), *command); });
  // A message of exactly 64 KiB is still parsed here; one byte more sends it to a worker.
  if (text.size() <= kInlineParseLimit) {
    route(page, Message::parse(text), answer, *command, false);
    return;
  }
  // text is a view, and the task keeps the view's owner alive; self keeps the router alive until
  // the task ends.
  program_->spawn([self = shared_from_this(), page, text, owner = std::move(text_owner), answer,
                   command] { self->route(page, Message::parse(text), answer, *command, true); },
                  Program::not_started_answer(answer));
}

void Router::receive_not_text(const AnswerToPage& to_page) {
  to_page(envelope(Answer::error(std::string(kNotTextError))), std::string());
}

void Router::route(const Page& page, Message message, const Answerer& answer, std::string& command, bool on_worker) {
  // Routed before the name is stored, so parse errors reach to_page with an empty command.
  if (!message.error.empty()) return answer.fail(std::move(message.error));
  command = message.cmd;
  if (is_builtin_name(message.cmd)) return route_builtin(page, std::move(message), answer);
  const Program::Command* found = program_->find(message.cmd);
  if (found == nullptr) return answer.fail(unknown_command_text(message.cmd));
  // Already on a worker: the command runs here instead of hopping again.
  if (on_worker) return Program::run(*found, std::move(message.args), answer);
  program_->start(*found, std::move(message.args), answer);
}

void Router::route_builtin(const Page& page, Message message, const Answerer& answer) {
  // Every built-in, the event family included, is checked against the permission set before
  // anything runs.
  if (auto allowed = permissions_.check(message.cmd, page.label, page.origin); !allowed) {
    return answer.fail(allowed.error());
  }
  BuiltinCall call{page.label, std::move(message.cmd), std::move(message.args), answer};
  bool ours = false;
  // The event handler runs inside the exception filter, so a throw from it is answered as the
  // call's error.
  run_answering_exceptions(call.name, answer, [&] { ours = run_event_builtin(call); });
  if (ours) return;
  // With the host gone, the call is let go and answered for.
  if (auto host = host_.lock()) host->run_builtin(std::move(call));
}

bool Router::run_event_builtin(BuiltinCall& call) {
  const std::string& name = call.name;
  const bool listen = name == "event:listen";
  const bool unlisten = name == "event:unlisten";
  const bool emit = name == "event:emit";
  const bool emit_to = name == "event:emit_to";
  // Any other built-in name returns false and is left to the host.
  if (!listen && !unlisten && !emit && !emit_to) return false;

  std::optional<std::string> target;
  // target is read before event, so a call missing both reports the missing target.
  if (emit_to) {
    auto read = builtin_text_arg(call.args, "target", name);
    if (!read) {
      call.answer.fail(read.error());
      return true;
    }
    target = std::move(*read);
  }
  auto event = builtin_event_arg(call.args, name);
  if (!event) {
    call.answer.fail(event.error());
    return true;
  }

  if (listen) {
    std::uint32_t id = 0;
    {
      std::lock_guard lock(listeners_mutex_);
      // operator[] creates a zero count for a page's first subscription.
      std::size_t& count = listener_counts_[call.page];
      if (count >= kMaxListenersPerPage) {
        call.answer.fail(fmt::format("{}: the page holds {} subscriptions, the most it may: end some first", name,
                                     kMaxListenersPerPage));
        return true;
      }
      ++count;
      // Ids come from one counter shared by every page, so ids are distinct across pages.
      id = next_listener_id_++;
      listeners_[call.page][*event].insert(id);
    }
    // Answered after the lock is released, with the id as a JSON number.
    call.answer.ok_json(std::to_string(id));
  } else if (unlisten) {
    auto id = builtin_listener_id_arg(call.args, name);
    if (!id) {
      call.answer.fail(id.error());
      return true;
    }
    {
      std::lock_guard lock(listeners_mutex_);
      if (auto page = listeners_.find(call.page); page != listeners_.end()) {
        if (auto it = page->second.find(*event); it != page->second.end()) {
          // The count falls only when this page really had the id under this event. An unknown id,
          // or the right id given with another event, leaves the count unchanged and is still
          // answered with null. Emptied event sets are removed, so listens and listening_pages
          // stop seeing them.
          if (it->second.erase(*id) != 0) --listener_counts_[call.page];
          if (it->second.empty()) page->second.erase(it);
        }
      }
    }
    call.answer.ok_null();
  } else {
    // A label that names no page reaches no one, which is not an error.
    deliver(*event, payload_arg(call.args), target);
    call.answer.ok_null();
  }
  return true;
}

void Router::send_event(std::string_view event, std::string payload_json) {
  deliver(event, std::move(payload_json), std::nullopt);
}

void Router::send_event_to(std::string_view page, std::string_view event, std::string payload_json) {
  deliver(event, std::move(payload_json), page);
}

void Router::deliver(std::string_view event, std::string payload_json, std::optional<std::string_view> only_page) {
  // A payload that is not valid JSON is dropped before any page sees it.
  if (!json::accept(payload_json)) {
    std::fprintf(stderr, "[zelka-desktop] dropped event %.*s: its payload is not JSON\n",
                 static_cast<int>(event.size()), event.data());
    return;
  }
  auto host = host_.lock();
  if (!host) return;
  // The pages are gathered under the lock, and delivery happens after it is released, so
  // host->deliver never runs while listeners_mutex_ is held.
  std::vector<std::string> pages = listening_pages(event, only_page);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The last page takes the payload itself, the others a copy.
    std::string payload = i + 1 == pages.size() ? std::move(payload_json) : payload_json;
    host->deliver(PageEvent{std::move(pages[i]), std::string(event), std::move(payload)});
  }
}

std::vector<std::string> Router::listening_pages(std::string_view event,
                                                 std::optional<std::string_view> only_page) const {
  std::vector<std::string> pages;
  std::lock_guard lock(listeners_mutex_);
  for (const auto& [page, events] : listeners_) {
    // With only_page set, every other label is skipped, so at most one page can be picked.
    if (only_page && page != *only_page) continue;
    // A page subscribed only to other events is not picked.
    if (events.find(event) != events.end()) pages.push_back(page);
  }
  return pages;
}

bool Router::listens(const std::string& page, std::string_view event) const {
  std::lock_guard lock(listeners_mutex_);
  auto it = listeners_.find(page);
  return it != listeners_.end() && it->second.find(event) != it->second.end();
}

// Clears both tables, so the page's subscriptions and its count toward the listener limit start
// from zero.
void Router::forget_page(const std::string& page) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(page);
  listener_counts_.erase(page);
}

void RouterSlot::fill(std::weak_ptr<Router> router) {
  std::lock_guard lock(mutex_);
  router_ = std::move(router);
}

void RouterSlot::send_event(std::string_view event, std::string payload_json) const {
  std::shared_ptr<Router> router;
  {
    std::lock_guard lock(mutex_);
    // The lock is held only to copy the pointer, so delivery runs without the slot's mutex; an
    // empty or expired slot sends nothing.
    router = router_.lock();
  }
  if (router) router->send_event(event, std::move(payload_json));
}

}  // namespace zelka::ipc
