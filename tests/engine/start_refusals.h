// The sentences a refused engine start answers, word for word as the user
// reads them: the engine layer's start checks and the shell's engine
// commands are held to the same ones, written here once.
#pragma once

#include <string>

namespace vm::testing {

inline constexpr char kAcceptanceRefusal[] =
    "The licence and risk disclosure have not been accepted on this computer. Live trading stays disabled until "
    "they are.";

inline constexpr char kCredentialsRefusal[] =
    "No exchange credentials saved. Add your API key on the Connection screen before starting the live bot.";

// The refusal while a server record for `host` says the bots run there.
inline std::string server_refusal(const std::string& host) {
  return "Your bots run on your server (" + host +
         "), so this app doesn't run its own. To run them on this computer again, use \"Move the bots back\" on the "
         "Run on a server screen.";
}

}  // namespace vm::testing
