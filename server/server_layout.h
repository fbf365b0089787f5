// The bots' layout on the user's server, as the server installer
// (resources/server/install.sh) sets it up: the service user and its data
// folder, the two systemd units and their logs, the comment of the app's key,
// and the marker lines of the installer's output. The remote commands of
// server/ are meant to be built from these names; server_control.cc,
// server_install.cc and ssh_key.cc still spell some of them. Constants only.
#pragma once

#include <string>
#include <string_view>

namespace vm::server_layout {

inline constexpr std::string_view kServiceUser = "torvessan";
inline constexpr std::string_view kDataFolder = "/home/torvessan/data";

// The units run the bots from kDataFolder, each appending to its log there.
inline constexpr std::string_view kLiveUnit = "torvessan-live";
inline constexpr std::string_view kPaperUnit = "torvessan-paper";
inline constexpr std::string_view kLiveLog = "bot.log";
inline constexpr std::string_view kPaperLog = "paper-bot.log";

// The comment of the app's own SSH key, as the server's authorized_keys shows it.
inline constexpr std::string_view kKeyComment = "torvessan-app";

// The installer's output lines "<key>=<value>": the bots' address, their
// token and whether HTTPS works ("1"); and the lines that say it started or
// stopped the bots' services.
inline constexpr std::string_view kUrlKey = "TORVESSAN_URL";
inline constexpr std::string_view kTokenKey = "TORVESSAN_TOKEN";
inline constexpr std::string_view kHttpsKey = "TORVESSAN_HTTPS";
inline constexpr std::string_view kServicesStarted = "TORVESSAN_SERVICES_STARTED";
inline constexpr std::string_view kServicesStopped = "TORVESSAN_SERVICES_STOPPED";

// A file of the bots' data folder.
inline std::string data_file(std::string_view name) { return std::string(kDataFolder) + "/" + std::string(name); }

}  // namespace vm::server_layout
