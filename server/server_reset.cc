#include "server/server_reset.h"

namespace vm {

Result<void> reset_simulation_on_server(const std::filesystem::path&, const std::string&, double) {
  return fail("running the bots on a server is not available in this build");
}

}  // namespace vm
