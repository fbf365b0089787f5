/*
 * Copies of a Responder share one state block, and the atomic flag in it lets a single answer
 * reach the sink; resolve and reject both end there.
 */
#include "desktop/invoke.h"

#include <atomic>

namespace desktop {

struct Responder::Shared {
  Sink sink;
  std::string command;
  std::atomic<bool> answered{false};

  void answer(Answer a) {
    // exchange returns the old value, so of two racing threads just one sees false and goes on.
    if (answered.exchange(true)) return;
    if (sink) sink(std::move(a));
  }
  // Runs when the last copy goes, so no other thread can still be answering.
  ~Shared() {
    if (!answered.load()) answer({false, "command " + command + " ended without an answer"});
  }
};

Responder::Responder(Sink sink, std::string command) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->command = std::move(command);
}

void Responder::resolve(const Json& value) const {
  std::string text;
  try {
    // strict throws on invalid UTF-8, which turns the answer into a rejection.
    text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    reject(e.what());
    return;
  }
  resolve_json_text(std::move(text));
}

void Responder::resolve_json_text(std::string compact_json) const {
  if (shared_) shared_->answer({true, std::move(compact_json)});
}

void Responder::reject(std::string message) const {
  if (shared_) shared_->answer({false, std::move(message)});
}

bool Responder::answered() const { return shared_ && shared_->answered.load(); }

std::string command_not_found_text(const std::string& command) { return "command " + command + " not found"; }

}  // namespace desktop
