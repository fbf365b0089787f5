/*
 * Keeps the pending install or move back as a small JSON object, and words the messages shown
 * while it stands. Saving writes the move-back fields only for a move back; loading checks each
 * field it uses and answers no note at all when one is unfit, never a partly filled one. The stage
 * word table serves both directions, so a stage must be listed there to survive a save and a load.
 * The loaded note then decides whether bots may start here and which sentence explains it.
 */
#include "shared/install_note.h"

#include <nlohmann/json.hpp>
#include <random>
#include <utility>

#include "platform/atomic_write.h"
#include "platform/files.h"
#include "platform/strict_json.h"
#include "shared/server_record.h"

namespace vm {

namespace {

using Ordered = nlohmann::ordered_json;

// Accepts 1 to 64 ASCII letters or digits. The id goes into remote commands and file names, so a
// stored one with a space, quote or slash makes the loader refuse the note.
bool plain_run(std::string_view run) {
  if (run.empty() || run.size() > 64) return false;
  for (char c : run)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

constexpr std::pair<MoveBackStage, const char*> kStageWords[] = {
    {MoveBackStage::Stopping, "stopping"},
    {MoveBackStage::Copying, "copying"},
    {MoveBackStage::SettingAside, "setting_aside"},
};

const char* stage_word(MoveBackStage stage) {
  for (auto [s, word] : kStageWords)
    if (s == stage) return word;
  // Reached only for a stage not in the table; read back, this word gives a stage that still keeps
  // the bots stopped here.
  return "stopping";
}

}  // namespace

std::filesystem::path install_note_path(const ServerFolder& folder) { return folder.path() / "install_pending.json"; }

Result<void> save_install_note(const ServerFolder& folder, const InstallNote& note) {
  Ordered j = Ordered::object();
  j["host"] = note.host;
  j["run"] = note.run;
  j["version"] = note.version;
  j["local_stopped"] = note.local_stopped;
  j["started_at"] = note.started_at;
  // An install's note leaves these three keys out, and the loader takes a missing "for" as an
  // install.
  if (note.what == NoteFor::MoveBack) {
    j["for"] = "move_back";
    j["stage"] = stage_word(note.stage);
    j["stamp"] = note.stamp;
  }
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw here.
  const std::string text = j.dump(2, ' ', false, Ordered::error_handler_t::replace);
  const auto path = install_note_path(folder);
  auto temporary = path;
  // Gives install_pending.tmp-note in the same folder, so the finished file can be renamed over
  // the note.
  temporary.replace_extension("tmp-note");
  if (auto failed = write_file_atomically(path, text, {.temporary = temporary})) return fail(failed->os_text);
  return {};
}

std::optional<InstallNote> load_install_note(const std::filesystem::path& data_dir) {
  Result<ServerFolder> folder = open_server_folder(data_dir);
  if (!folder) return std::nullopt;
  return load_install_note(*folder);
}

std::optional<InstallNote> load_install_note(const ServerFolder& folder) {
  auto text = read_utf8_file(install_note_path(folder), kRecordFileLimit);
  if (!text) return std::nullopt;
  auto value = parse_strict_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  // A missing key and a value that is not a string both come back as none.
  auto text_of = [&](const char* name) -> std::optional<std::string> {
    auto it = value->find(name);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto host = text_of("host"), run = text_of("run"), version = text_of("version");
  auto stopped = value->find("local_stopped");
  auto started = value->find("started_at");
  if (!host || !run || !version || !plain_run(*run) || stopped == value->end() || !stopped->is_boolean() ||
      started == value->end())
    return std::nullopt;
  // started_at must pass as an unsigned number, so a text value in its place refuses the note.
  auto started_at = json_unsigned(*started);
  if (!started_at) return std::nullopt;
  InstallNote note{.host = *host,
                   .run = *run,
                   .version = *version,
                   .local_stopped = stopped->get<bool>(),
                   .started_at = *started_at};
  // A note without "for" is an install's, as every note was before move
  // backs kept one.
  if (auto what = text_of("for")) {
    // An unknown kind refuses the note instead of passing it off as an install.
    if (*what != "move_back") return std::nullopt;
    note.what = NoteFor::MoveBack;
    auto stage = text_of("stage");
    auto stamp = value->find("stamp");
    if (!stage || stamp == value->end()) return std::nullopt;
    // Tells a matched "stopping" from no match, since note.stage already holds Stopping by
    // default.
    bool known = false;
    for (auto [s, word] : kStageWords)
      if (*stage == word) {
        note.stage = s;
        known = true;
      }
    auto stamp_value = json_unsigned(*stamp);
    if (!known || !stamp_value) return std::nullopt;
    note.stamp = *stamp_value;
  }
  return note;
}

bool keeps_bots_stopped_here(const InstallNote& note) {
  // A move back at Copying still holds the bots; at SettingAside they already run here, so the
  // note no longer blocks a start.
  return note.what == NoteFor::Install || note.stage != MoveBackStage::SettingAside;
}

void remove_install_note(const ServerFolder& folder) {
  std::error_code ec;
  std::filesystem::remove(install_note_path(folder), ec);
}

std::string new_install_run() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  // The array's size is 37 with its closing null, and the bounds are inclusive, so the highest
  // index is 37 - 2 = 35, the "9".
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kLetters) - 2);
  std::string run;
  for (int i = 0; i < 16; ++i) run += kLetters[pick(source)];
  return run;
}

std::string install_unresolved_message(std::string_view host, std::string_view why) {
  // Compared by content, so a caller must pass kInstallStillRunning unchanged to get this wording;
  // other text lands in the brackets of the sentence below.
  if (why == kInstallStillRunning)
    return "The install on " + std::string(host) +
           " is still running there after its connection was lost, so this app doesn't know yet where your bots "
           "will run; they stay stopped on this computer until it does. Press Check again in a minute.";
  return "The connection to " + std::string(host) +
         " was lost during the install, so this app doesn't know yet whether your bots run there; they stay "
         "stopped on this computer until it does" +
         (why.empty() ? std::string() : " (the last try: " + std::string(why) + ")") +
         ". Open Run on a server and press Check again once the server answers.";
}

std::string pending_message(const InstallNote& note, std::string_view why) {
  if (note.what == NoteFor::Install) return install_unresolved_message(note.host, why);
  // Starts with its own space and is empty without a reason, so each sentence reads correctly with
  // or without it.
  const std::string last = why.empty() ? std::string() : " (the last try: " + std::string(why) + ")";
  switch (note.stage) {
    case MoveBackStage::Stopping:
      return "The connection to " + note.host +
             " was lost while moving the bots back, so this app doesn't know yet whether they still run on the "
             "server; they stay stopped on this computer until it does" +
             last + ". Open Run on a server and press Check again once the server answers.";
    case MoveBackStage::Copying:
      return "The connection to " + note.host +
             " was lost while moving the bots back: they are stopped on the server with their accounts kept there, "
             "and they start on this computer once those are copied here" +
             last + ". Open Run on a server and press Check again once the server answers.";
    // Leaves the switch for the return below it, which also gives the function an answer for a
    // stage outside the enum's names.
    case MoveBackStage::SettingAside:
      break;
  }
  return "Your bots run on this computer again, but the connection to " + note.host +
         " was lost before the server's copies of their accounts were set aside there, so installing there again "
         "would bring those back instead of this computer's" +
         last + ". Open Run on a server and press Check again to finish.";
}

}  // namespace vm
