/*
 * Turns the platform's instance claim into a hand-over of arguments and folder.
 * claim_single_instance offers the line to a running instance or, when it gets the channel, wraps
 * that in an InstanceListener; serve then reads messages on its own thread and passes each parsed
 * one on with a reply.
 */
#include "desktop/single_instance.h"

#include <nlohmann/json.hpp>

namespace desktop {
namespace {

std::string handover_line(const Handover& handover) {
  nlohmann::json message = {{"args", handover.args}, {"cwd", handover.cwd}};
  // replace swaps invalid UTF-8 for U+FFFD; arguments may hold any bytes, and strict would throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Handover> parse_handover(const std::string& line) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object.
  auto message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  Handover handover;
  if (auto it = message.find("args"); it != message.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_string()) handover.args.push_back(a.get<std::string>());
  if (auto it = message.find("cwd"); it != message.end() && it->is_string()) handover.cwd = it->get<std::string>();
  return handover;
}

}  // namespace

vm::Result<InstanceClaim> claim_single_instance(std::string_view program, std::string_view identifier,
                                                const Handover& handover) {
  auto claim = vm::claim_single_instance(program, identifier, handover_line(handover));
  if (!claim) return std::move(claim).take_error();
  if (!claim->channel) return InstanceClaim{.listener = nullptr, .answered = claim->acknowledged};
  return InstanceClaim{std::make_unique<InstanceListener>(std::move(claim->channel))};
}

InstanceListener::InstanceListener(std::unique_ptr<vm::InstanceChannel> channel) : channel_(std::move(channel)) {}

InstanceListener::~InstanceListener() {
  // join returns once the loop in serve ends, so the channel is closed first; the thread uses
  // channel_ and must not outlive it.
  channel_->close();
  if (thread_.joinable()) thread_.join();
}

void InstanceListener::serve(std::function<void(Handover, Reply)> on_handover) {
  thread_ = std::thread([this, on_handover = std::move(on_handover)] {
    while (std::optional<vm::InstanceMessage> message = channel_->next_message()) {
      std::optional<Handover> handover = parse_handover(message->line);
      // A malformed line is dropped without a reply, and the loop goes on.
      if (!handover) continue;
      // Shared, so the reply can travel in a copyable function to the thread that handles it.
      auto pending = std::make_shared<vm::InstanceMessage>(std::move(*message));
      on_handover(std::move(*handover), [pending] { vm::acknowledge(std::move(*pending)); });
    }
  });
}

}  // namespace desktop
