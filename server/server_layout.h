// The bots' layout on the user's server, as the server installer
// (resources/server/install.sh) sets it up: the service user and its data
// folder, the two systemd units and their logs, the comment of the app's key,
// the marker lines of the installer's output and the upload folder the
// installer runs from. The remote commands of server/ are built from these
// names, so the installer and the app agree on them in one place. Constants
// only.
#pragma once

#include <string>
#include <string_view>

namespace vm::server_layout {

// The name the bots go by on the server, as the installer's messages write
// it: the build's, which titles the window too.
inline constexpr std::string_view kBotsName = VELMARIN_BOTS_NAME;

inline constexpr std::string_view kServiceUser = "torvessan";
inline constexpr std::string_view kDataFolder = "/home/torvessan/data";

// The units run the bots from kDataFolder, each appending to its log there
// under the engine's own log name (EngineFiles::log_file of
// shared/engine_files.h, as the engine's other file names). Each is named kUnitPrefix and the bot's word ("live",
// "paper"), which the remote scripts that loop over both rely on.
inline constexpr std::string_view kUnitPrefix = "torvessan-";
inline constexpr std::string_view kLiveUnit = "torvessan-live";
inline constexpr std::string_view kPaperUnit = "torvessan-paper";
static_assert(kLiveUnit.substr(0, kUnitPrefix.size()) == kUnitPrefix && kLiveUnit.substr(kUnitPrefix.size()) == "live");
static_assert(kPaperUnit.substr(0, kUnitPrefix.size()) == kUnitPrefix &&
              kPaperUnit.substr(kUnitPrefix.size()) == "paper");

// The comment of the app's own SSH key, as the server's authorized_keys shows it.
inline constexpr std::string_view kKeyComment = "torvessan-app";

// The installer's output lines "<key>=<value>": the bots' address, their
// token, whether HTTPS works ("1") and the certificate it serves; and the lines that say it started or
// stopped the bots' services.
inline constexpr std::string_view kUrlKey = "TORVESSAN_URL";
inline constexpr std::string_view kTokenKey = "TORVESSAN_TOKEN";
inline constexpr std::string_view kHttpsKey = "TORVESSAN_HTTPS";
// The certificate the HTTPS front serves, when the installer made it itself
// (a bare address): standard Base64 of its DER bytes, on one line.
inline constexpr std::string_view kCertificateKey = "TORVESSAN_CERT";
inline constexpr std::string_view kServicesStarted = "TORVESSAN_SERVICES_STARTED";
// What the installer was doing when the server's time limit ended it.
inline constexpr std::string_view kInterruptedKey = "TORVESSAN_INTERRUPTED";
// The installer's own doing while the package manager runs.
inline constexpr std::string_view kInstallingPackages = "installing packages";

// Where the installer keeps the bots' token ("token"), their address
// ("url") and its own certificate ("tls/server.crt"), all root's. On a
// test server the installer's TORVESSAN_SYSROOT goes before it.
inline constexpr std::string_view kEtcFolder = "/etc/torvessan";
inline constexpr std::string_view kServicesStopped = "TORVESSAN_SERVICES_STOPPED";

// The upload is unpacked into a fresh folder of the server's /tmp made by
// `mktemp -d` from kUploadTemplate, whose name starts with kUploadPrefix.
inline constexpr std::string_view kUploadPrefix = "torvessan-install";
inline constexpr std::string_view kUploadTemplate = "/tmp/torvessan-install.XXXXXXXXXX";
static_assert(kUploadTemplate.substr(5, kUploadPrefix.size()) == kUploadPrefix);

// A file of the bots' data folder.
inline std::string data_file(std::string_view name) { return std::string(kDataFolder) + "/" + std::string(name); }

}  // namespace vm::server_layout
