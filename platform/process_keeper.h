// The keeper of a contained child (ProcessGroup::Contained), for
// spawn_process alone. A process group does not hold a program that does
// not want to be held: a child that calls setsid, or one a double fork
// leaves behind, is out of its group and outlives a kill of it. So a
// contained program is started by a keeper, a copy of this process that
// makes itself the child subreaper of everything below it: whatever the
// program starts, however it detaches, is reparented to the keeper when its
// own parent ends, never to init. Once the program has ended, or once the
// keeper is told to end it (its control pipe closes: Child::kill, a Child
// dropped, this process gone), the keeper kills every process below it,
// reaps them all, and exits with the program's exit code (128 + signal when
// a signal ended it).
//
// The program runs as the same user as the keeper and may signal its
// parent. So its parent is not the keeper but a relay between them, a
// subreaper too: killed or stopped, the keeper above it still ends
// everything, at the program's end or when told to. Should the keeper
// itself be gone (killed, or killed by Child::wait when stopped), the relay
// sees it within 10 ms and ends everything below it.
#pragma once

#include <spawn.h>

#include "platform/handle.h"
#include "platform/process_id.h"
#include "platform/result.h"

namespace vm {

// What the keeper starts: posix_spawn's arguments, made ready by the
// caller (nothing is allocated after the keeper's fork).
struct KeptProgram {
  const char* program;
  bool search_path;  // posix_spawnp, for a bare name
  const posix_spawn_file_actions_t* actions;
  const posix_spawnattr_t* attr;
  char* const* argv;
  char* const* envp;
  // The descriptors the actions hand on; the keeper keeps them open until
  // the program has started. kNoHandle where there is none.
  NativeHandle hand_on[3];
};

struct Keeper {
  ProcessId pid;        // the keeper, which the caller reaps
  OwnedHandle control;  // closing it tells the keeper to end everything
};

// Forks the keeper, which starts the program. Answers once the program has
// started; on failure (the keeper cannot be made, it cannot become a
// subreaper, the program cannot be started) the OS text, with the keeper
// already reaped.
Result<Keeper> start_keeper(const KeptProgram& program);

}  // namespace vm
