// The writer that the crash-safety test kills at random moments: it writes
// one of the shell's files through the shell's own writer, over and over,
// alternating two contents, until it is killed. "protection_key" makes the
// per-user data-protection key once (by sealing a token) and ends.
//
//   kill_writer server_json|legal|paper_balance|protection_key DATA_FOLDER
#include <cstdio>
#include <string_view>

#include "platform/data_protection.h"
#include "shared/amount.h"
#include "shared/legal.h"
#include "tests/shared/crash_safety_files.h"
#include "tests/support/program_name.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view kind = argv[1];
  const std::filesystem::path data_dir = argv[2];
  if (kind == "protection_key") return vm::protect_for_user(vm::testing::kProgram, "bots-token") ? 0 : 1;
  for (unsigned i = 0;; ++i) {
    if (kind == "server_json")
      (void)vm::save_server_info(data_dir, vm::testing::kProgram, vm::testing::server_record_variant(i));
    else if (kind == "legal") (void)vm::record_legal_acceptance(data_dir);
    else if (kind == "paper_balance") (void)vm::write_starting_amount(data_dir, vm::testing::amount_variant(i));
    else return 2;
  }
}
