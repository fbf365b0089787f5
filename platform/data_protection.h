// Protecting a small secret for the current user, so that a copy of the data
// folder is useless to another account or on another machine.
//
// Windows uses the system's data protection for the current user. Here the
// secret is sealed with authenticated encryption under a key derived from a
// random per-user key file (kept outside the data folder, mode 0600, in the
// user's configuration folder), the machine id and the user id. Each program
// has its own key, in the folder of its name there:
//
//   <$XDG_CONFIG_HOME or ~/.config>/<program>/data-protection.key
//
// where `program` is a plain file name given by the caller (the program's
// name in lower case). Thread-safe; every call reads the key anew.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vm {

// The user's key, read (or made) once and then held in memory: what it
// seals opens here later whatever happens to the key file meanwhile. Taken
// before work whose result must be sealed once it is done (a server whose
// bots have started must be recorded), so that a key file broken or
// removed in between cannot lose the result. Zeroed when dropped.
class SealingKey {
 public:
  // On failure one sentence: no key could be made; the key file cannot be
  // read (with the system's reason); or something that is no key of 32
  // bytes holds its name, which is then left alone.
  static Result<SealingKey> for_user(std::string_view program);
  SealingKey(const SealingKey&) = delete;
  SealingKey& operator=(const SealingKey&) = delete;
  SealingKey(SealingKey&& other) noexcept;
  SealingKey& operator=(SealingKey&&) = delete;
  ~SealingKey();

  // The sealed bytes, as protect_for_user gives them.
  std::string seal(std::string_view plain) const;

 private:
  SealingKey() = default;
  std::array<unsigned char, 32> key_{};
};

// SealingKey::for_user, then seal: the sealed bytes, or its sentence.
Result<std::string> protect_for_user(std::string_view program, std::string_view plain);

// The plain bytes, or none when the blob was not sealed by this user here
// or the key cannot be read (a key file that is a link, a FIFO, a device or
// of the wrong size counts as no key; reading it never blocks).
std::optional<std::string> unprotect_for_user(std::string_view program, std::string_view sealed);

// Whether the bytes have the form that protect_for_user gives, whoever
// sealed them and whether or not they open here.
bool looks_sealed(std::string_view bytes);

}  // namespace vm
