// The page's side of a window, above any backend: the origin check on every
// message, the call envelope and its answers, the built-in router with its
// permission check, and event delivery, against a scripted native view.
#include <gtest/gtest.h>

#include <future>

#include "desktop/bridge.h"

namespace desktop {
namespace {

// Drives a Bridge with JSON text and compares its answers as exact text. BridgeTest builds an App
// with a permission list and one command of its own, echo, then a Bridge over FakeView. Calls go
// in through on_message, which returns the message's fate and hands an accepted call's answer to a
// callback; events go out through deliver and land in the view's list. Both directions depend on
// view.address, so a test that changes it must set it back before checking anything else.
// document_changed ends the listeners held so far.
class FakeView final : public NativeView {
 public:
  std::string address = "velmarin://app/index.html";
  std::vector<std::string> deliveries;
  int maximize_toggles = 0;

  std::string current_address() const override { return address; }
  void send_to_page(const std::string& delivery) override { deliveries.push_back(delivery); }
  // Only title has a value. The router test expects window:is_cursed, which is granted but unknown
  // here, to answer "not found" rather than "not allowed".
  std::optional<Json> window_query(std::string_view name) const override {
    if (name == "title") return Json("Torvessan");
    return std::nullopt;
  }
  // This text must reach the page unchanged as the error of window:start_dragging.
  vm::Result<void> start_dragging() override { return vm::fail("the window cannot be dragged now"); }
  void toggle_maximize() override { ++maximize_toggles; }
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    AppContext context;
    context.config.version = "0.1.11";
    context.config.product_name = "Velmarin";
    context.config.identifier = "com.velmarin.desktop";
    // Each entry pairs a command with a window label. app:name is left out, so calling it shows
    // the refusal. echo has no entry either and still runs, so the list does not hold back the
    // handler's own commands.
    context.permissions = {{"event:listen", "main"},
                           {"event:unlisten", "main"},
                           {"event:emit", "main"},
                           {"event:emit_to", "main"},
                           {"app:version", "main"},
                           {"window:title", "main"},
                           {"window:start_dragging", "main"},
                           {"window:internal_toggle_maximize", "main"},
                           {"window:is_cursed", "main"}};
    Builder builder;
    // Returning false says the command is not this handler's; the call named "nothing" then ends
    // as not found. echo gives its arguments back, so an answer shows what the bridge read from
    // the message.
    builder.invoke_handler([](AppHandle, Invoke& call) {
      if (call.command != "echo") return false;
      call.responder.resolve(call.args);
      return true;
    });
    app = std::make_unique<App>(std::move(builder.build(std::move(context))).value());
    settings.label = "main";
    bridge = std::make_unique<Bridge>(app->handle(), settings, view);
  }

  // Sends one message and answers its fate and (for an accepted one) its answer.
  std::pair<MessageFate, std::string> send(const std::string& text) {
    // get() blocks until the callback has run, so an accepted message that is never answered hangs
    // the test, and a second answer makes set_value throw. A refused message returns before get(),
    // since no answer is coming.
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    MessageFate fate = bridge->on_message(text, [&](std::string a) { answered.set_value(std::move(a)); });
    if (fate != MessageFate::Accepted) return {fate, ""};
    return {fate, answer.get()};
  }

  std::unique_ptr<App> app;
  WindowSettings settings;
  FakeView view;
  // Declared last and so destroyed first, while the view, the settings and the app it was built
  // from still exist.
  std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, OnlyTheShellsOwnPageIsAnsweredAndOnlyInTheEnvelope) {
  struct Case {
    const char* address;
    bool own;
  };
  // The scheme is compared without regard to case, and the host must be exactly app, ended by a
  // slash, ?, # or the end of the text. A port, a user part, a longer host or a missing // makes
  // the page foreign.
  const Case addresses[] = {
      {"velmarin://app/index.html", true},
      {"VELMARIN://app/", true},
      {"velmarin://app", true},
      {"velmarin://app?x#y", true},
      {"velmarin://app:8080/", false},
      {"velmarin://x@app/", false},
      {"velmarin://app.evil/", false},
      {"https://app/", false},
      {"velmarin:app/", false},
      {"", false},
  };
  for (const Case& c : addresses) {
    EXPECT_EQ(is_own_page(c.address, "velmarin"), c.own) << c.address;
    view.address = c.address;
    auto [fate, answer] = send(R"({"id":1,"command":"echo","args":{"a":1}})");
    EXPECT_EQ(fate, c.own ? MessageFate::Accepted : MessageFate::NotOurs) << c.address;
  }
  // The last case left the address empty; without this line the messages below would be NotOurs
  // instead of Malformed.
  view.address = "velmarin://app/index.html";
  // The id must be a whole number and the command must be present: "1" and 1.5 are both refused as
  // ids, and no answer is sent.
  for (const char* malformed : {"", "[]", "not json", R"({"id":"1","command":"echo"})", R"({"id":1})",
                                R"({"id":1.5,"command":"echo"})", R"({"command":"echo"})"})
    EXPECT_EQ(send(malformed).first, MessageFate::Malformed) << malformed;

  EXPECT_EQ(send(R"({"id":7,"command":"echo","args":{"a":[1,"x"]}})").second,
            R"({"id":7,"ok":true,"value":{"a":[1,"x"]}})");
  // Missing arguments reach the handler as an empty object, not as null.
  EXPECT_EQ(send(R"({"id":8,"command":"echo"})").second, R"({"id":8,"ok":true,"value":{}})");
  EXPECT_EQ(send(R"({"id":9,"command":"nothing"})").second,
            R"({"error":"command nothing not found","id":9,"ok":false})");
}

TEST_F(BridgeTest, AnUnreadableCallIsRefusedWithoutReadingItByRecursion) {
  // The envelope's own object adds one level to depth, so nested(62) is 63 levels deep and passes,
  // while nested(64) is 65 and is refused.
  auto nested = [](int depth) {
    return R"({"id":3,"command":"echo","args":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const std::string too_deep = R"({"error":"the call's arguments are nested too deeply","id":3,"ok":false})";
  const std::string unreadable = R"({"error":"the call's arguments could not be read","id":4,"ok":false})";
  // At this depth a reader that calls itself for each bracket would run out of stack, so the depth
  // has to be found without recursion.
  EXPECT_EQ(send(nested(300000)).second, too_deep);
  EXPECT_EQ(send(nested(64)).second, too_deep);
  EXPECT_EQ(send(nested(62)).second,
            R"({"id":3,"ok":true,"value":)" + std::string(62, '[') + std::string(62, ']') + "}");
  // Brackets inside strings are text, not nesting.
  const std::string text_brackets = "\"" + std::string(100, '[') + "\\\"{\"";
  // The string also holds an escaped quote followed by a brace. A scan that took that quote for
  // the string's end would count the brace as nesting.
  EXPECT_EQ(send(R"({"id":5,"command":"echo","args":{"a":)" + text_brackets + "}}").second,
            R"({"id":5,"ok":true,"value":{"a":)" + text_brackets + "}}");
  // The first two hold half of a surrogate pair, which stands for no character, and the third
  // breaks off early. The id comes first in each, so it can still be read and the error sent to
  // the right call.
  for (const char* text :
       {R"({"id":4,"command":"echo","args":{"a":"\ud800"}})", R"({"id":4,"command":"echo","args":{"a":"\udc00x"}})",
        R"({"id":4,"command":"echo","args":)"})
    EXPECT_EQ(send(text).second, unreadable) << text;
  // Without the script's id in front there is nobody to answer.
  EXPECT_EQ(send(R"({"command":"echo","id":4,"command":"x"})").first, MessageFate::Malformed);
  // The same lone surrogate as above, but here the id follows the command and is not picked up, so
  // the message is dropped without an answer.
  EXPECT_EQ(send(R"({"command":"echo","id":4,"args":"\ud800"})").first, MessageFate::Malformed);
  EXPECT_EQ(send(std::string(300000, '[')).first, MessageFate::Malformed);
}

// A call beyond any command's size is refused before it is read, and a
// member given twice is refused, at any depth, as every reader here does:
// the last copy never wins over the first.
TEST_F(BridgeTest, AnOversizedCallOrOneWithARepeatedMemberIsRefused) {
  const std::string too_large =
      R"({"error":"the call is larger than 1 MiB, more than any command takes, so it was not run","id":6,"ok":false})";
  const std::string repeated =
      R"({"error":"the call gives one of its members more than once, so it was not run","id":6,"ok":false})";
  const std::string head = R"({"id":6,"command":"echo","args":{"a":")", tail = "\"}}";
  // Makes the whole message exactly the given size: head is 38 bytes and tail 3, so 1048576 needs
  // 1048535 of filler. The subtraction is unsigned, so a size must be at least 41.
  auto filler = [&](std::size_t bytes) { return std::string(bytes - head.size() - tail.size(), 'x'); };
  auto sized = [&](std::size_t bytes) { return head + filler(bytes) + tail; };
  // Exactly 1 MiB is still accepted; the limit counts the whole message, not just its arguments.
  EXPECT_EQ(send(sized(1 << 20)).second, R"({"id":6,"ok":true,"value":{"a":")" + filler(1 << 20) + "\"}}");
  EXPECT_EQ(send(sized((1 << 20) + 1)).second, too_large);
  EXPECT_EQ(send(sized(200 << 20)).second, too_large);
  // The repeats sit in the envelope, in the arguments and in an object inside an array. Where the
  // id itself is given twice, 6 and then 7, the answer carries the first.
  for (const char* text :
       {R"({"id":6,"command":"app:version","command":"echo"})", R"({"id":6,"command":"echo","args":{"a":1,"a":2}})",
        R"({"id":6,"command":"echo","args":{"a":[{"b":1,"b":1}]}})", R"({"id":6,"id":7,"command":"echo"})"})
    EXPECT_EQ(send(text).second, repeated) << text;
  // The same name in different objects is no repetition.
  EXPECT_EQ(send(R"({"id":6,"command":"echo","args":{"a":{"a":1}}})").second,
            R"({"id":6,"ok":true,"value":{"a":{"a":1}}})");
}

TEST_F(BridgeTest, BuiltInsPassThePermissionCheckThenTheRouter) {
  struct Case {
    const char* message;
    const char* answer;
  };
  // app:name stops at the permission check, while window:is_cursed passes it and fails in the
  // router. The event cases are all granted, so their errors come from checking the arguments: a
  // name with a space, a handler given as text, or a target without a usable label.
  const Case cases[] = {
      {R"({"id":1,"command":"app:version"})", R"({"id":1,"ok":true,"value":"0.1.11"})"},
      {R"({"id":2,"command":"app:name"})",
       R"({"error":"command app:name is not allowed in window main","id":2,"ok":false})"},
      {R"({"id":3,"command":"window:title"})", R"({"id":3,"ok":true,"value":"Torvessan"})"},
      {R"({"id":4,"command":"window:is_cursed"})",
       R"({"error":"command window:is_cursed not found","id":4,"ok":false})"},
      {R"({"id":5,"command":"window:start_dragging"})",
       R"({"error":"the window cannot be dragged now","id":5,"ok":false})"},
      {R"({"id":6,"command":"window:internal_toggle_maximize"})", R"({"id":6,"ok":true,"value":null})"},
      {R"({"id":7,"command":"event:listen","args":{"event":"bad name","handler":1}})",
       R"({"error":"invalid event name","id":7,"ok":false})"},
      {R"({"id":8,"command":"event:listen","args":{"event":"update://progress","handler":"1"}})",
       R"({"error":"invalid event handler","id":8,"ok":false})"},
      // A target that names no window is refused, not read where it has no label.
      {R"({"id":9,"command":"event:emit_to","args":{"target":{},"event":"update://progress"}})",
       R"({"error":"invalid event target","id":9,"ok":false})"},
      {R"({"id":10,"command":"event:emit_to","args":{"target":{"label":7},"event":"update://progress"}})",
       R"({"error":"invalid event target","id":10,"ok":false})"},
      {R"({"id":11,"command":"event:emit_to","args":{"target":[],"event":"update://progress"}})",
       R"({"error":"invalid event target","id":11,"ok":false})"},
      {R"({"id":12,"command":"event:emit_to","args":{"event":"update://progress"}})",
       R"({"error":"invalid event target","id":12,"ok":false})"},
      {R"({"id":13,"command":"event:emit_to","args":{"target":{"label":"main"},"event":"update://progress"}})",
       R"({"id":13,"ok":true,"value":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.message).second, c.answer) << c.message;
  // Exactly one of the cases toggles, so the call reached the view once.
  EXPECT_EQ(view.maximize_toggles, 1);
}

TEST_F(BridgeTest, EventsReachTheListenersOfTheirNameOnTheOwnPageOnly) {
  // The answer to listen is the handler number itself, which later appears in the ids of each
  // delivery.
  EXPECT_EQ(send(R"({"id":1,"command":"event:listen","args":{"event":"update://progress","handler":41}})").second,
            R"({"id":1,"ok":true,"value":41})");
  bridge->deliver("other", "1");
  EXPECT_TRUE(view.deliveries.empty());
  bridge->deliver("update://progress", "12");
  ASSERT_EQ(view.deliveries.size(), 1u);
  // The payload is JSON text placed in the delivery as it is, so "12" arrives as the number 12.
  EXPECT_EQ(view.deliveries[0], R"({"event":"update://progress","payload":12,"ids":[41]})");

  // emit_to reaches this window only when it names this window.
  send(R"({"id":2,"command":"event:emit_to","args":{"target":"other","event":"update://progress","payload":1}})");
  EXPECT_EQ(view.deliveries.size(), 1u);
  // A target can be a plain label or an object holding one, and the payload may be left out.
  send(R"({"id":3,"command":"event:emit_to","args":{"target":{"label":"main"},"event":"update://progress"}})");
  EXPECT_EQ(view.deliveries.size(), 2u);

  view.address = "https://elsewhere.example/";
  // The listener is still held here; the foreign address alone keeps the event back.
  bridge->deliver("update://progress", "13");
  EXPECT_EQ(view.deliveries.size(), 2u);
  // The address is set back first, so that the unchanged count below can only come from the
  // listeners having ended with the old document.
  view.address = "velmarin://app/index.html";
  bridge->document_changed();
  bridge->deliver("update://progress", "14");
  EXPECT_EQ(view.deliveries.size(), 2u);
}

// A page keeps a bounded number of listeners, each for a bounded name, so
// page script cannot make the window hold memory without end.
TEST_F(BridgeTest, ListenersAreBoundedInNumberAndNameLength) {
  // The name is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  auto listen = [&](std::int64_t handler, const std::string& event) {
    return send(R"({"id":1,"command":"event:listen","args":{"event":")" + event + R"(","handler":)" +
                std::to_string(handler) + "}}")
        .second;
  };
  const std::string longest(kMaxEventNameBytes, 'n');
  EXPECT_EQ(listen(1, longest), R"({"id":1,"ok":true,"value":1})");
  // The refused listener takes no place; handler 2 is free for the loop below.
  EXPECT_EQ(listen(2, longest + "n"), R"({"error":"invalid event name","id":1,"ok":false})");
  EXPECT_EQ(send(R"({"id":1,"command":"event:emit","args":{"event":")" + longest + R"(n"}})").second,
            R"({"error":"invalid event name","id":1,"ok":false})");
  // Handler 1 is already kept under the long name, so starting at 2 brings the total to exactly
  // kMaxListeners.
  for (std::int64_t handler = 2; handler <= static_cast<std::int64_t>(kMaxListeners); ++handler)
    ASSERT_EQ(listen(handler, "e"), R"({"id":1,"ok":true,"value":)" + std::to_string(handler) + "}");
  EXPECT_EQ(listen(kMaxListeners + 1, "e"),
            R"({"error":")" + std::string(kTooManyListenersText) + R"(","id":1,"ok":false})");
  // A listener already kept may be given again; one that ends makes room.
  EXPECT_EQ(listen(7, "other"), R"({"id":1,"ok":true,"value":7})");
  send(R"({"id":1,"command":"event:unlisten","args":{"event":"e","eventId":8}})");
  EXPECT_EQ(listen(kMaxListeners + 1, "e"), R"({"id":1,"ok":true,"value":)" + std::to_string(kMaxListeners + 1) + "}");
  // A new document starts with none.
  bridge->document_changed();
  EXPECT_EQ(listen(kMaxListeners + 2, "e"), R"({"id":1,"ok":true,"value":)" + std::to_string(kMaxListeners + 2) + "}");
}

}  // namespace
}  // namespace desktop
