#include "desktop/bridge.h"

#include "desktop/asset_protocol.h"
#include "desktop/permission_check.h"
#include "platform/strict_json.h"

namespace desktop {
namespace {

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Event names may hold letters, digits and "-", "/", ":", "_", up to
// kMaxEventNameBytes of them.
bool valid_event_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxEventNameBytes) return false;
  for (char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// The deepest nesting of arrays and objects that a call may carry, the
// envelope's own object included. The page's calls nest a few levels; the
// JSON library copies, compares and writes a value by recursion, so page
// script that sent far deeper arguments would run the stack out.
constexpr int kMaxCallNesting = 64;

// Whether the arrays and objects of the JSON text nest at most `limit`
// deep, counting brackets outside strings. One pass, stopping early.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The call id at the start of the envelope as the bridge script writes it,
// {"id":<digits>, — read without parsing the rest, so that a call whose
// envelope cannot be read is still answered and its promise settles.
std::optional<std::int64_t> leading_call_id(std::string_view text) {
  constexpr std::string_view kPrefix = R"({"id":)";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::int64_t id = 0;
  std::size_t i = kPrefix.size(), digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (digits == 15) return std::nullopt;  // beyond any id the script counts to
    id = id * 10 + (text[i] - '0');
  }
  if (digits == 0 || i >= text.size() || text[i] != ',') return std::nullopt;
  return id;
}

std::string answer_text(std::int64_t id, const Answer& answer) {
  if (answer.ok) return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" + answer.payload + "}";
  return Json{{"id", id}, {"ok", false}, {"error", answer.payload}}.dump(-1, ' ', false,
                                                                         Json::error_handler_t::replace);
}

}  // namespace

bool is_own_page(std::string_view address, std::string_view scheme) {
  // scheme "://" host, then the path, query or fragment: no user, no port.
  auto colon = address.find("://");
  if (colon == std::string_view::npos || !ascii_equal_ignoring_case(address.substr(0, colon), scheme)) return false;
  std::string_view rest = address.substr(colon + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return host == kPageHost;
}

bool opens_in_browser(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://") || address.starts_with("mailto:");
}

Bridge::Bridge(AppHandle app, const WindowSettings& settings, NativeView& view)
    : app_(std::move(app)), settings_(settings), view_(view), names_(product_names(app_.context().config)) {}

MessageFate Bridge::on_message(const std::string& text, std::function<void(std::string)> answer) {
  // Checked on every message: only the shell's own page is answered.
  if (!is_own_page(view_.current_address(), names_.scheme())) return MessageFate::NotOurs;
  // Page script can hand the bridge script arguments that no JSON reader
  // here takes (a lone surrogate) or that nest without end: the call is
  // refused, never left unanswered and never read by recursion.
  auto refuse_unreadable = [&](std::string_view sentence) {
    auto id = leading_call_id(text);
    if (!id) return MessageFate::Malformed;
    answer(answer_text(*id, Answer{false, std::string(sentence)}));
    return MessageFate::Accepted;
  };
  if (text.size() > kMaxCallBytes) return refuse_unreadable(kCallTooLargeText);
  if (!nesting_within(text, kMaxCallNesting)) return refuse_unreadable("the call's arguments are nested too deeply");
  // Read as strictly as every other reader here: a member given twice
  // would otherwise let its last copy win over what was checked.
  std::optional<Json> strict = vm::parse_strict_json(text);
  if (!strict) {
    if (Json::parse(text, nullptr, false).is_discarded())
      return refuse_unreadable("the call's arguments could not be read");
    return refuse_unreadable("the call gives one of its members more than once, so it was not run");
  }
  Json message = std::move(*strict);
  // Other malformed messages do not come from our bridge script.
  if (!message.is_object() || !message["id"].is_number_integer() || !message["command"].is_string())
    return MessageFate::Malformed;
  const std::int64_t id = message["id"].get<std::int64_t>();
  const std::string command = message["command"].get<std::string>();
  Json args = Json::object();
  if (auto it = message.find("args"); it != message.end()) args = std::move(*it);

  Responder responder([id, answer = std::move(answer)](Answer a) { answer(answer_text(id, a)); }, command);
  if (command.find(':') != std::string::npos) run_builtin(command, args, responder);
  else app_.dispatch(Invoke{command, std::move(args), std::move(responder)});
  return MessageFate::Accepted;
}

void Bridge::run_builtin(const std::string& command, const Json& args, const Responder& responder) {
  if (!permission_granted(app_.context().permissions, command, settings_.label)) {
    responder.reject(permission_refused_text(command, settings_.label));
    return;
  }
  const Json empty = Json::object();
  const Json& a = args.is_object() ? args : empty;
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = a.find(key);
    if (it == a.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  if (command == "event:listen") {
    auto event = text_arg("event");
    auto it = a.find("handler");
    if (!event || !valid_event_name(*event)) return responder.reject("invalid event name");
    if (it == a.end() || !it->is_number_integer()) return responder.reject("invalid event handler");
    const std::int64_t handler = it->get<std::int64_t>();
    if (listeners_.size() >= kMaxListeners && !listeners_.contains(handler))
      return responder.reject(std::string(kTooManyListenersText));
    listeners_[handler] = *event;
    return responder.resolve(handler);
  }
  if (command == "event:unlisten") {
    auto it = a.find("eventId");
    if (it != a.end() && it->is_number_integer()) listeners_.erase(it->get<std::int64_t>());
    return responder.resolve(nullptr);
  }
  if (command == "event:emit" || command == "event:emit_to") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) return responder.reject("invalid event name");
    bool to_us = true;
    if (command == "event:emit_to") {
      // The target is a window's label, or an object that holds one.
      auto target = a.find("target");
      const Json* label = target == a.end() ? nullptr : &*target;
      if (label && label->is_object()) {
        auto inner = label->find("label");
        label = inner == label->end() ? nullptr : &*inner;
      }
      if (!label || !label->is_string()) return responder.reject("invalid event target");
      to_us = label->get<std::string>() == settings_.label;
    }
    Json payload = a.contains("payload") ? a.at("payload") : Json();
    if (to_us) deliver(*event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    return responder.resolve(nullptr);
  }
  if (command == "window:start_dragging") {
    auto started = view_.start_dragging();
    if (!started) return responder.reject(started.error());
    return responder.resolve(nullptr);
  }
  if (command == "window:internal_toggle_maximize") {
    if (settings_.resizable && settings_.maximizable) view_.toggle_maximize();
    return responder.resolve(nullptr);
  }
  if (command == "app:version") return responder.resolve(app_.context().config.version);
  if (command == "app:name") return responder.resolve(app_.context().config.product_name);
  if (command == "app:identifier") return responder.resolve(app_.context().config.identifier);
  if (command.rfind("window:", 0) == 0) {
    if (auto answer = view_.window_query(std::string_view(command).substr(7))) return responder.resolve(*answer);
  }
  responder.reject(command_not_found_text(command));
}

void Bridge::deliver(const std::string& event, const std::string& payload_json) {
  if (!is_own_page(view_.current_address(), names_.scheme())) return;
  Json ids = Json::array();
  for (const auto& [id, name] : listeners_)
    if (name == event) ids.push_back(id);
  if (ids.empty()) return;
  std::string delivery =
      "{\"event\":" + Json(event).dump() + ",\"payload\":" + payload_json + ",\"ids\":" + ids.dump() + "}";
  view_.send_to_page(delivery);
}

}  // namespace desktop
