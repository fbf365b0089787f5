/*
 * Keeps the user's acceptance as a small JSON file: writing builds the text and swaps it in
 * atomically, reading goes through a strict parse into optional members. No state is held between
 * calls, so the file alone decides the answer. An unreadable or malformed file gives no record,
 * which counts as not accepted.
 */
#include "shared/legal.h"

#include <nlohmann/json.hpp>

#include "platform/atomic_write.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/strict_json.h"

namespace vm {
namespace {

using Ordered = nlohmann::ordered_json;

std::filesystem::path legal_path(const std::filesystem::path& data_dir) { return data_dir / "legal_acceptance.json"; }

std::optional<StoredAcceptance> read_record(const std::filesystem::path& data_dir) {
  auto text = read_utf8_file(legal_path(data_dir), kRecordFileLimit);
  if (!text) return std::nullopt;
  return parse_legal_record(*text);
}

}  // namespace

std::optional<StoredAcceptance> parse_legal_record(std::string_view text) {
  auto value = parse_strict_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  StoredAcceptance record;
  if (auto it = value->find("accepted_version"); it != value->end() && it->is_string())
    record.accepted_version = it->get<std::string>();
  if (auto it = value->find("accepted_at"); it != value->end()) record.accepted_at = json_unsigned(*it);
  return record;
}

bool legal_accepted(const std::filesystem::path& data_dir) {
  auto record = read_record(data_dir);
  // An absent accepted_version is an empty optional and compares unequal to LEGAL_VERSION. The
  // match is exact, so changing LEGAL_VERSION makes earlier acceptances stop counting.
  return record && record->accepted_version == LEGAL_VERSION;
}

std::string legal_status(const std::filesystem::path& data_dir) {
  auto record = read_record(data_dir);
  Ordered answer = Ordered::object();
  answer["accepted"] = legal_accepted(data_dir);
  // Both start as null so the answer has the same keys, in the same order, with or without a
  // record.
  answer["accepted_version"] = nullptr;
  answer["accepted_at"] = nullptr;
  if (record && record->accepted_version) answer["accepted_version"] = *record->accepted_version;
  if (record && record->accepted_at) answer["accepted_at"] = *record->accepted_at;
  answer["current_version"] = LEGAL_VERSION;
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  return answer.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string legal_acceptance_text(std::uint64_t accepted_at) {
  Ordered record = Ordered::object();
  record["accepted_at"] = accepted_at;
  record["accepted_version"] = LEGAL_VERSION;
  // This becomes a JSON array, since its elements are plain strings and not key and value pairs.
  record["documents"] = {"EULA.md", "RISK.md"};
  record["note"] =
      "Recorded by the Velmarin desktop app when the customer accepted the licence and risk disclosure "
      "before enabling live trading.";
  return record.dump(2);
}

Result<void> record_legal_acceptance(const std::filesystem::path& data_dir) {
  // Through a temporary file: a crash or a kill while the record is written
  // leaves the earlier acceptance whole instead of an empty file that would
  // silently withdraw it.
  const auto path = legal_path(data_dir);
  auto temporary = path;
  // Appended to the full name, so the temporary file sits in the same folder and the rename stays
  // within it.
  temporary += ".tmp";
  if (auto failure = write_file_atomically(path, legal_acceptance_text(unix_seconds_now()),
                                           {.temporary = temporary, .permissions = 0600}))
    return fail(failure->os_text);
  return {};
}

}  // namespace vm
