#include "server/ssh_key.h"

#include <system_error>

#include "platform/captured_run.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "server/server_layout.h"
#include "server/ssh_transport.h"
#include "shared/server_record.h"

namespace vm {

namespace fs = std::filesystem;

Result<std::string> setup_ssh_key(const fs::path& data_dir) {
  if (Result<void> usable = check_server_dir(data_dir); !usable) return std::move(usable).take_error();
  fs::path private_key = ssh_key_path(data_dir);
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

  Result<std::string> text = read_small_file_or_error(public_key, kRecordFileLimit);
  if (!text) return fail("couldn't read the public key: " + text.error());
  return std::string(trim_space(*text));
}

}  // namespace vm
