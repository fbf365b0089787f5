// The processes of this computer, as the stale-engine search and the tree
// kills see them: a listing of every process with its command line, the
// command line of one process, and signals sent to a process together with
// all of its descendants.
//
// Process ids are reused by the system. Everything here that sends a signal
// first pins the process (a pidfd) and checks that it is still the one seen
// in the snapshot (its start time), so a signal never reaches a program that
// took over the id meanwhile. No state; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_id.h"

namespace vm {

// The listing seam: the stale-engine search reads its lines from here, and a
// test hands in lines of its own.
class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // One line per process, each ended by a line feed: the id in decimal, one
  // space, the command line with its arguments joined by single spaces
  // (empty for kernel threads and for processes that have ended but are not
  // reaped yet).
  virtual std::string listing() const = 0;
};

// The running system's processes (/proc).
const ProcessList& system_process_list();

// The command line of `pid`, arguments joined by single spaces; none when the
// id names no process or one that has ended.
std::optional<std::string> process_command_line(ProcessId pid);

enum class TreeSignal {
  Polite,  // SIGTERM: the process may clean up or decline
  Forced,  // SIGKILL
};

// Sends the signal to `root` and every process descending from it, all taken
// from one snapshot of the process table before anything is sent. Nothing is
// sent when the root's command line does not contain `root_must_contain`
// (the id now names another program, or nothing). Failures are ignored.
void signal_process_tree(ProcessId root, TreeSignal how, std::string_view root_must_contain);

// A process as one snapshot saw it; the start time tells it apart from a
// later process under the same id.
struct ProcessIdentity {
  ProcessId pid = 0;
  std::uint64_t start_time = 0;
};

// Every process descending from `root` (children, their children, …), the
// root itself excluded.
std::vector<ProcessIdentity> process_descendants(ProcessId root);

// Sends the signal to each process that is still the one identified.
void signal_processes(const std::vector<ProcessIdentity>& processes, TreeSignal how);

}  // namespace vm
