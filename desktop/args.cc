/*
 * Reads single typed values out of a command's JSON arguments. Each reader passes its type test to
 * one shared lookup, which finds the key, applies the test and words the refusal; the reader then
 * converts the value it gets back.
 */
#include "desktop/args.h"

namespace desktop {
namespace {

std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unknown value";
  }
}

// Returns a pointer into the call's own arguments, not a copy, so it is valid only while the call
// lives unchanged. Arguments that are no object are reported as a missing key. A key that is
// present with null is not missing: it fails the test and reads "found null".
template <class Check>
vm::Result<const Json*> take(const Invoke& call, std::string_view key, const char* wanted, Check ok) {
  const std::string k(key);
  if (!call.args.is_object() || !call.args.contains(k))
    return vm::fail("invalid arguments for command " + call.command + ": missing required key " + k);
  const Json& v = call.args.at(k);
  if (!ok(v))
    return vm::fail("invalid arguments for command " + call.command + ": key " + k + " must be " + wanted + ", found " +
                    json_kind(v));
  return &v;
}

}  // namespace

vm::Result<std::string> arg_text(const Invoke& call, std::string_view key) {
  auto v = take(call, key, "a string", [](const Json& j) { return j.is_string(); });
  if (!v) return std::move(v).take_error();
  return (*v)->get<std::string>();
}

vm::Result<double> arg_number(const Invoke& call, std::string_view key) {
  auto v = take(call, key, "a number", [](const Json& j) { return j.is_number(); });
  if (!v) return std::move(v).take_error();
  // Integers are converted too, so 3 arrives as 3.0; whole numbers beyond 2^53 may lose their last
  // digits.
  return (*v)->get<double>();
}

vm::Result<bool> arg_bool(const Invoke& call, std::string_view key) {
  auto v = take(call, key, "a boolean", [](const Json& j) { return j.is_boolean(); });
  if (!v) return std::move(v).take_error();
  return (*v)->get<bool>();
}

}  // namespace desktop
