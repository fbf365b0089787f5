// The engine's file contract: every name the shell, the server code and the
// installer's account list share with the engine, and the bounds the shell
// reads them with. The engine writes its runtime file, log, databases and
// state in the data folder, and its access token and credential markers in
// its own folder (AppState::app_data_dir). The account list that moves to a
// server and back is made of these names (shared/account_names.h);
// resources/server/install.sh spells it once more, and a test compares the
// two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vm {

enum class EngineMode : std::uint8_t;

struct EngineFiles {
  std::string_view runtime_file;
  std::string_view log_file;
  std::string_view pick_strategy_marker;
  std::string_view database;
  std::string_view state_file;
  std::string_view config_file;
  std::string_view word;  // how messages name the engine
};

inline constexpr EngineFiles kSimulationEngineFiles{
    .runtime_file = "runtime_paper.json",
    .log_file = "paper-bot.log",
    .pick_strategy_marker = ".sarnith_paper_pick_strategy",
    .database = "sarnith_paper_signals.db",
    .state_file = "sarnith_paper_state.json",
    .config_file = "sarnith_paper_config.json",
    .word = "simulation",
};
inline constexpr EngineFiles kLiveEngineFiles{
    .runtime_file = "runtime.json",
    .log_file = "bot.log",
    .pick_strategy_marker = ".sarnith_pick_strategy",
    .database = "sarnith_signals.db",
    .state_file = "sarnith_state.json",
    .config_file = "sarnith_config.json",
    .word = "live",
};

const EngineFiles& engine_files(EngineMode mode);

// The simulation account's starting amount (see shared/amount.h).
inline constexpr std::string_view kStartingAmountFile = "paper_balance";

// The engine's access token; a token is a few dozen characters, and a file
// beyond the bound holds none.
inline constexpr std::string_view kEngineTokenFile = "api_token";
inline constexpr std::size_t kEngineTokenLimit = 4096;

// Either one, a file or a folder, says the engine keeps exchange
// credentials; "credentials.json" is the one that can be copied.
inline constexpr std::string_view kConfiguredMarker = "configured";
inline constexpr std::string_view kCredentialsFile = "credentials.json";
inline constexpr std::string_view kCredentialMarkers[] = {kConfiguredMarker, kCredentialsFile};

}  // namespace vm
