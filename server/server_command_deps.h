// What the server commands need from the rest of the application, gathered
// in one value: the data folders, this build's version and installer
// folder, the live-trading gate and the local engines. The commands build it
// from the application handle and the LocalEngines the dispatcher hands
// them; tests build it with fakes in place of the engines. Copyable; every
// hook may be called from the blocking pool that runs the server commands.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"
#include "server/account_archive.h"
#include "shared/engine_mode.h"

namespace vm {

// The one way the server commands reach the engines on this computer.
struct LocalEngines {
  // Stops both local engines and waits for them.
  std::function<void()> stop_all_and_wait;
  // Starts the simulation engine when it is not running and, with
  // AlsoLive::Yes, the live engine when its prerequisites hold; does not wait
  // for ports.
  std::function<void(AlsoLive)> restart;
  // Whether exchange credentials are stored on this computer.
  std::function<bool()> credentials_configured;
};

// How long each kind of remote command may take, from the start of ssh.
// Generous beside what a server really needs (systemd gives a bot 90 s to
// stop; a first install fetches packages), short beside forever, so a
// server that hangs is answered with a sentence; tests hand in small ones.
// ssh's keep-alives end a connection that went dead sooner.
struct RemoteLimits {
  std::chrono::milliseconds probe = std::chrono::seconds(45);     // the install's look for bots
  std::chrono::milliseconds log = std::chrono::seconds(45);       // a bot's log
  std::chrono::milliseconds control = std::chrono::seconds(150);  // stopping, starting, restarting, resetting
  std::chrono::milliseconds download = std::chrono::minutes(30);  // a move back's accounts
  std::chrono::milliseconds install = std::chrono::minutes(30);
  // After an install lost its link: how often, and how far apart, the
  // server is asked where the bots run before the screen's "Check again"
  // is left to do it.
  int resume_tries = 6;
  std::chrono::milliseconds resume_every = std::chrono::seconds(10);
  // How long the server itself lets each of these run; by default four
  // fifths of its limit here (server_limit of server/ssh_transport.h).
  std::optional<std::chrono::milliseconds> on_server = std::nullopt;
};

struct ServerCommandDeps {
  std::filesystem::path data_dir;      // the data folder of AppState
  std::filesystem::path app_data_dir;  // where the engine keeps its credential markers
  std::string program;                 // whose key seals the server token, AppState::program
  std::string version;                 // this application's configured version
  // The resource folder "server" (install.sh, app/sarnith.py, webui/), or the
  // framework's text for a failed look-up.
  std::function<Result<std::filesystem::path>()> server_resources;
  std::function<bool()> legal_accepted;
  LocalEngines engines;
  RemoteLimits limits = {};
  ArchiveBounds move_back = {};  // what a move back takes from the server
};

}  // namespace vm
