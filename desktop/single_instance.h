// One running instance per user and application identifier, in the runtime
// folder of the program's name (see platform/instance_claim.h for the
// folder, the lock and the channel). A later start hands its argument list
// and working folder to the first as one JSON line, {"args":[…],"cwd":"…"},
// and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/instance_claim.h"
#include "platform/result.h"

namespace desktop {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The first instance's side: the held lock and the channel.
class InstanceListener {
 public:
  explicit InstanceListener(std::unique_ptr<vm::InstanceChannel> channel);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Tells the later start that its hand-over was taken. Once, any thread;
  // dropped without a call, it tells that start the first is not answering.
  using Reply = std::function<void()>;

  // Starts a thread that accepts hand-overs and calls `on_handover` on that
  // thread for each well-formed one; whoever handles it replies. Called once.
  void serve(std::function<void(Handover, Reply)> on_handover);

 private:
  std::unique_ptr<vm::InstanceChannel> channel_;
  std::thread thread_;
};

struct InstanceClaim {
  // Set when this process is the first instance; null after a hand-over.
  std::unique_ptr<InstanceListener> listener;
  // After a hand-over: whether the first instance replied in time.
  bool answered = false;
  bool handed_over() const { return listener == nullptr; }
};

// Claims the instance for `identifier` in the folder of `program` (the
// program's name in lower case, as ProductNames::program gives it). When
// another instance holds it, passes `handover` to that one (waiting a few
// seconds at most for its reply) and answers a claim without listener.
// Fails, touching nothing the first instance owns, when the folder, the lock
// or the socket cannot be set up; the caller then runs without the
// hand-over.
vm::Result<InstanceClaim> claim_single_instance(std::string_view program, std::string_view identifier,
                                                const Handover& handover);

}  // namespace desktop
