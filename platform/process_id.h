// Process ids as our interfaces pass them, whatever the system's own type.
// An id names a process only while that process is known to run: the
// system reuses ids once a process is reaped.
#pragma once

#include <cstdint>

namespace vm {

using ProcessId = std::uint32_t;

// This process's id.
ProcessId current_process_id();

}  // namespace vm
