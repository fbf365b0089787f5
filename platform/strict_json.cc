/*
 * Parses JSON into a DOM through the SAX interface of nlohmann::json. The parser calls
 * StrictBuilder for each token; put places the value under the innermost open container, and a
 * callback that answers false stops the parse. parse_strict_json hands out the root only when
 * parser and builder both succeeded.
 */
#include "platform/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace vm {
namespace {

// Builds the value like the library's own DOM parser does, but refuses a
// repeated member name, which the library would silently overwrite.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  Json root;
  bool failed = false;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail(); }

  bool start_object(std::size_t) override {
    if (!put(Json::object())) return false;
    // put has just pointed current_ at the new container. The pointer stays good while the frame
    // is open, because the parent gains no element until this container is closed.
    frames_.push_back({current_, {}});
    return true;
  }
  bool key(string_t& k) override {
    auto& frame = frames_.back();
    // Names are compared per frame, so {"a":{"a":1}} passes and {"a":1,"a":2} fails.
    if (!frame.keys.insert(k).second) return fail();
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    if (!put(Json::array())) return false;
    frames_.push_back({current_, {}});
    return true;
  }
  bool end_array() override { return pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return fail(); }

 private:
  struct Frame {
    Json* container;
    // Stays empty for an array.
    std::set<std::string> keys;
  };

  bool fail() {
    failed = true;
    return false;
  }

  bool put(Json value) {
    // No open container means this is the top-level value.
    if (frames_.empty()) {
      root = std::move(value);
      current_ = &root;
      return true;
    }
    Json* parent = frames_.back().container;
    if (parent->is_object()) {
      // key has set pending_key_ just before the value arrives, and has already ruled out that the
      // member exists.
      current_ = &((*parent)[pending_key_] = std::move(value));
    } else {
      parent->push_back(std::move(value));
      current_ = &parent->back();
    }
    return true;
  }

  bool pop() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  Json* current_ = nullptr;
  std::string pending_key_;
};

}  // namespace

std::optional<Json> parse_strict_json(std::string_view text) {
  // The library skips a UTF-8 byte-order mark on its own; our files never carry one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  StrictBuilder builder;
  // The last two arguments demand that nothing follows the value and leave comments a syntax
  // error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false);
  if (!ok || builder.failed) return std::nullopt;
  return std::move(builder.root);
}

std::optional<std::uint64_t> json_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A Json built in code from a signed integer has the signed kind even when it isn't negative. A
  // float such as 5.0 answers none.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace vm
