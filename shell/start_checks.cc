#include "shell/start_checks.h"

#include "engine/credentials.h"
#include "shared/install_note.h"
#include "shared/legal.h"
#include "shared/server_record.h"

namespace vm {

StartChecks start_checks(const AppState& state) {
  return {
      .server_host = [&state]() -> Result<std::optional<std::string>> {
        auto server = read_server_record(state.data_dir, state.program);
        if (!server) return std::move(server).take_error();
        // An install that lost its link may have left the bots running on
        // the server without a record, and a move back may not have brought
        // their accounts yet: nothing starts here until the server says
        // where they run.
        if (!*server) {
          if (std::optional<InstallNote> pending = load_install_note(state.data_dir);
              pending && keeps_bots_stopped_here(*pending))
            return fail(pending_message(*pending));
          return std::optional<std::string>();
        }
        return std::optional<std::string>((*server)->host);
      },
      .legal_accepted = [&state] { return legal_accepted(state.data_dir); },
      .credentials_configured = [&state] { return credentials_configured(state.app_data_dir); },
  };
}

}  // namespace vm
