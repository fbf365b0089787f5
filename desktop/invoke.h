// One call of a command from the page: its name, its arguments (a JSON
// object) and the responder through which exactly one answer goes back.
//
// A Responder may be copied and moved to any thread; the first answer wins
// and later ones are dropped. A call that is dropped without an answer is
// rejected, so the page's promise never hangs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop {

using Json = nlohmann::json;

struct Answer {
  bool ok = false;
  // Compact JSON text when ok, else the error sentence.
  std::string payload;
};

class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  explicit Responder(Sink sink, std::string command = {});

  void resolve(const Json& value) const;
  // The answer is already compact JSON text (a command that writes its own).
  void resolve_json_text(std::string compact_json) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct Invoke {
  std::string command;
  Json args = Json::object();
  Responder responder;
};

// The text of a call whose name no handler knows.
std::string command_not_found_text(const std::string& command);

}  // namespace desktop
