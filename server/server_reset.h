// The simulation reset on the user's server: stops the server's simulation
// bot, moves its account aside, writes the new starting amount and starts the
// bot again, all in one remote script over SSH. Runs on the caller's thread
// and takes no lock; the local slots and files are not touched.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace vm {

// `host` is the server record's address as typed; `balance` has been checked
// to be above zero and finite. On failure answers the remote script's or
// ssh's message.
Result<void> reset_simulation_on_server(const std::filesystem::path& data_dir, const std::string& host,
                                        double balance);

}  // namespace vm
