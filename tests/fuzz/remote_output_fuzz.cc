// The readers of remote command output over any bytes: the line split
// loses nothing but the CR of a CRLF, the "ERROR: " lookup answers the last
// such line fit for the window, a key lookup the last "KEY=" line trimmed,
// trimming and the window's cleaning are idempotent, and ssh's error output
// always becomes one non-empty sentence.
#include <string>

#include "platform/display_text.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "server/install_output.h"
#include "server/ssh_transport.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string without_cr_before_lf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vm::fuzz::as_text(data, size);
  const auto lines = vm::split_lines(text);

  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].find('\n') == std::string_view::npos);
    if (i) joined += '\n';
    joined += lines[i];
  }
  if (!text.empty() && text.back() == '\n') joined += '\n';
  FUZZ_CHECK(joined == without_cr_before_lf(text));

  std::optional<std::string> error;
  std::optional<std::string> url;
  for (std::string_view line : lines) {
    if (vm::starts_with(line, "ERROR: ")) error = vm::display_text(line.substr(7));
    if (vm::starts_with(line, "TORVESSAN_URL=")) url = std::string(vm::trim_space(line.substr(14)));
  }
  FUZZ_CHECK(vm::last_error_line(text) == error);
  FUZZ_CHECK(vm::find_key_value_line(text, "TORVESSAN_URL") == url);

  const std::string trimmed(vm::trim_space(text));
  FUZZ_CHECK(vm::trim_space(trimmed) == trimmed);
  FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);

  for (auto breaks : {vm::LineBreaks::ToSpaces, vm::LineBreaks::Keep}) {
    const std::string shown = vm::display_text(text, breaks);
    FUZZ_CHECK(vm::is_valid_utf8(shown));
    FUZZ_CHECK(vm::display_text(shown, breaks) == shown);
  }

  const std::string sentence = vm::explain_ssh_error(text);
  FUZZ_CHECK(!sentence.empty());
  if (vm::is_valid_utf8(text)) FUZZ_CHECK(vm::is_valid_utf8(sentence));
  return 0;
}
