/*
 * Reads the executable's path from /proc, zeroes the core-dump limit and swaps the process image
 * through execv.
 */
#include "platform/self.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

#include "platform/os_error.h"

namespace vm {

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec));
  return exe;
}

void turn_off_core_dumps() {
  // The second zero is the hard limit, which an unprivileged process cannot raise again.
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

Error restart_program(const std::filesystem::path& executable, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The cast only fits execv's signature; execv does not write to the strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(executable.c_str(), args.data());
  return fail(last_os_error_text());
}

}  // namespace vm
