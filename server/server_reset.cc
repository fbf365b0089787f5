#include "server/server_reset.h"

#include <charconv>
#include <cmath>

#include "server/server_layout.h"
#include "server/ssh_transport.h"
#include "shared/account_names.h"
#include "shared/engine_mode.h"

namespace vm {

std::string server_reset_script(double balance) {
  const EngineFiles& sim = engine_files(EngineMode::Simulation);
  const std::string db(sim.database), state(sim.state_file), marker(sim.pick_strategy_marker);
  const std::string amount_file(kStartingAmountFile);
  std::string companions;
  for (const std::string& name : database_companions(db)) companions += name + " ";
  const std::string unit(server_layout::kPaperUnit), user(server_layout::kServiceUser);
  // clang-format off
  const std::string data(server_layout::kDataFolder);
  return "set -e; "
         // The service user may have made its data folder a link: refused
         // before the bot is stopped, so nothing changes.
         "if [ -L " + data + " ]; then echo \"ERROR: the bots' data folder on the server, " + data + ", is a link, "
         "not a folder of their own, so nothing was reset.\"; exit 1; fi; "
         "systemctl stop " + unit + "; i=0; while [ $i -lt 20 ]; do "
         "systemctl is-active --quiet " + unit + " || break; sleep 0.5; i=$((i+1)); done; "
         "if systemctl is-active --quiet " + unit + "; then "
         "echo 'ERROR: the simulation bot on the server would not stop, so nothing was reset.'; exit 3; fi; "
         "now=$(date +%s); "
         // The folder is the service user's, who may have planted links in it
         // to root's files: it is entered and the account files are
         // rewritten as that user.
         "runuser -u " + user + " -- sh -c '"
         "set -e; cd " + data + "; for f in " + db + " " + state + "; do "
         // A backup never replaces another: a name of the same second
         // gets the first free ".{n}" after it.
         "if [ -e \"$f\" ]; then b=\"$f.bak-$1\"; n=1; "
         "while [ -e \"$b\" ] || [ -L \"$b\" ]; do b=\"$f.bak-$1.$n\"; n=$((n+1)); done; "
         "mv \"$f\" \"$b\"; fi; done; "
         "rm -f " + companions + state + " " + amount_file + " " + marker + "; "
         "umask 077; printf %s \"$2\" > " + amount_file + "; : > " + marker + "; chmod 600 " + amount_file +
         "' sh \"$now\" '" + amount_text(balance) + "'; "
         "systemctl enable --now " + unit + " >/dev/null 2>&1; echo reset";
  // clang-format on
}

Result<uint16_t> reset_simulation_on_server(const ServerFolder& folder, std::string_view host, double balance,
                                            const RemoteLimits& limits) {
  if (!(balance > 0) || !std::isfinite(balance)) return fail("Pick a starting amount above zero.");
  Result<ServerAddress> address = parse_server_address(host);
  if (!address) return std::move(address).take_error();
  Result<std::string> done =
      run_remote(folder, *address, server_reset_script(balance),
                 {.what = "resetting the simulation account", .limit = limits.control, .on_server = limits.on_server});
  if (!done) return std::move(done).take_error();
  return uint16_t{0};
}

}  // namespace vm
