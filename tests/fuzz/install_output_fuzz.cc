// The installer transcript reader over any bytes (the remote installer's
// output is outside input): the outcome is consistent whatever the bytes
// say, the line with the bots' token never becomes part of an error the
// screen shows, and the record holds what the transcript's last key lines
// say.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "platform/text.h"
#include "server/install_output.h"
#include "server/ssh_transport.h"
#include "shared/server_address.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  vm::RemoteEnding ending;
  if (in.ConsumeBool()) ending.os_error = in.ConsumeRandomLengthString(40);
  ending.exit_zero = in.ConsumeBool();
  ending.ssh_failed = in.ConsumeBool();
  const std::string typed = in.ConsumeRandomLengthString(40);
  const std::string transcript = in.ConsumeRemainingBytesAsString();

  // Only an address that parses reaches the reader: the install parses
  // the typed text once, before anything reaches the server.
  const vm::Result<vm::ServerAddress> address = vm::parse_server_address(typed);
  if (!address) return 0;
  auto outcome = vm::parse_install_output(transcript, *address, "0.1.11", ending, 1765000000);
  FUZZ_CHECK(!(outcome.services_started && outcome.services_stopped));
  FUZZ_CHECK(outcome.error.has_value() != (outcome.server && ending.exit_zero && !ending.os_error));
  // An empty error only repeats an installer line of just "ERROR: ".
  if (outcome.error && outcome.error->empty()) FUZZ_CHECK(vm::last_error_line(transcript) == "");

  auto token = vm::find_key_value_line(transcript, "TORVESSAN_TOKEN");
  if (outcome.server) {
    FUZZ_CHECK(token && !token->empty() && outcome.server->token == *token);
    FUZZ_CHECK(outcome.server->url == vm::find_key_value_line(transcript, "TORVESSAN_URL"));
    FUZZ_CHECK(outcome.server->host == vm::trim_space(typed));
    FUZZ_CHECK(outcome.server->installed_at == 1765000000);
  }
  // The token's line never reaches an error from the transcript's tail;
  // only a line the installer marked as its error is shown as it stands, and
  // a refused address quotes the typed host and the reported address, which
  // may hold any text but are never the token's line.
  if (outcome.error && !ending.os_error) {
    bool marked = false;
    for (std::string_view line : vm::split_lines(transcript))
      marked |= vm::starts_with(line, "ERROR: ") && line.find("TORVESSAN_TOKEN=") != std::string_view::npos;
    auto url = vm::find_key_value_line(transcript, "TORVESSAN_URL");
    const bool quoted = typed.find("TORVESSAN_TOKEN=") != std::string::npos ||
                        (url && url->find("TORVESSAN_TOKEN=") != std::string::npos);
    FUZZ_CHECK(marked || quoted || outcome.error->find("TORVESSAN_TOKEN=") == std::string::npos);
  }
  return 0;
}
