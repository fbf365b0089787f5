// The record that the user accepted the current licence agreement and risk
// disclosure: legal_acceptance.json in the data folder. Live trading counts
// it only when it holds exactly LEGAL_VERSION. Read anew on every call, no
// lock; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vm {

inline constexpr std::string_view LEGAL_VERSION = "2026-09-06";

// A record's members as its readers take them: `accepted_version` when it
// is a JSON text, `accepted_at` when a JSON integer from 0 to 2^64-1; a
// member of another type reads as absent.
struct StoredAcceptance {
  std::optional<std::string> accepted_version;
  std::optional<std::uint64_t> accepted_at;
};

// The record in a file's text; none when the text is not one strict JSON
// object.
std::optional<StoredAcceptance> parse_legal_record(std::string_view text);

// Whether the stored acceptance counts; false on every failure.
bool legal_accepted(const std::filesystem::path& data_dir);

// The LegalStatus answer as compact JSON; never fails.
std::string legal_status(const std::filesystem::path& data_dir);

// The file's text for an acceptance at `accepted_at` (nine lines, no final LF).
std::string legal_acceptance_text(std::uint64_t accepted_at);

// Records an acceptance now, replacing any earlier one: the new record
// reaches the file by a rename, so a reader, a crash or a kill meets the
// earlier record or the whole new one. On failure answers the OS text
// ("… (os error N)") and the earlier record stays.
Result<void> record_legal_acceptance(const std::filesystem::path& data_dir);

}  // namespace vm
