// The simulation reset while the bots run on the user's server: stops the
// simulation unit, keeps its old account under ".bak-" names, writes the new
// starting amount and starts the unit again, all in one ssh call. The files of
// the service user's data folder are touched only as that user. Blocking
// (ssh); reset_simulation calls it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "server/server_command_deps.h"
#include "shared/amount.h"
#include "shared/server_record.h"

namespace vm {

// The remote script for an amount, which must be above zero and finite.
std::string server_reset_script(double balance);

// The amount as "paper_balance" holds it is `amount_text` of
// shared/amount.h, the same text a local reset writes.

// Answers 0 (there is no local port to adopt), or one error sentence: "Pick a
// starting amount above zero." for a zero, negative or non-finite amount
// (nothing is sent), else run_remote's message (also when the server takes
// longer than its limits.control). `host` is the record's, parsed here
// once the amount is known to be one to send (its refusal is the answer).
Result<uint16_t> reset_simulation_on_server(const ServerFolder& folder, std::string_view host, double balance,
                                            const RemoteLimits& limits = {});

}  // namespace vm
