#include "server/ssh_key.h"

#include <cerrno>
#include <system_error>

#include "platform/captured_run.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "server/server_layout.h"
#include "server/ssh_transport.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

// The public key as text, every refusal in the system's own words as the
// user's other file errors are: a folder at its place, a file too large
// to be a key, or bytes that are not UTF-8 (which would otherwise fail
// only later, in the JSON writer).
Result<std::string> read_public_key(const fs::path& path) {
  const std::string failed = "couldn't read the public key: ";
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) return fail(failed + os_error_text(EISDIR));
  Result<std::string> text = read_small_file_or_error(path, kRecordFileLimit);
  if (!text) {
    std::optional<std::uint64_t> size = regular_file_size(path);
    if (size && *size > kRecordFileLimit) return fail(failed + os_error_text(EFBIG));
    return fail(failed + text.error());
  }
  if (!is_valid_utf8(*text)) return fail(failed + os_error_text(EILSEQ));
  return std::string(trim_space(*text));
}

}  // namespace

Result<std::string> setup_ssh_key(const ServerFolder& folder) {
  fs::path private_key = ssh_key_path(folder);
  fs::path public_key = private_key;
  public_key.replace_extension("pub");

  std::error_code ec;
  if (!(fs::exists(private_key, ec) && fs::exists(public_key, ec))) {
    fs::remove(private_key, ec);
    fs::remove(public_key, ec);
    SpawnOptions keygen;
    keygen.program = "ssh-keygen";
    keygen.args = {"-t", "ed25519",           "-N", "", "-C", std::string(server_layout::kKeyComment), "-q",
                   "-f", private_key.string()};
    Result<CapturedRun> run = run_captured(std::move(keygen));
    if (!run) return fail("couldn't run ssh-keygen (" + run.error() + "). " + std::string(kOpenSshNeeded));
    if (run->exit_code != 0) return fail("ssh-keygen failed: " + std::string(trim_space(to_utf8_lossy(run->err))));
  }

  return read_public_key(public_key);
}

}  // namespace vm
