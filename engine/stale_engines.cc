/*
 * Picks this data folder's engines out of a process listing by matching text in each line, and
 * ends engines in two rounds, polite then forced. The matching works on plain text, so it can run
 * over a supplied listing as well as the system's. Ids are only a snapshot: a process may end and
 * its id be reused, which is why the command line is looked at again before force is used.
 */
#include "engine/stale_engines.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "platform/text.h"
#include "platform/utf8.h"

namespace vm {
namespace {

constexpr auto kPoliteGrace = std::chrono::seconds(3);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The folder's text as a whole argument, not the start of a longer name.
bool holds_folder(std::string_view line, std::string_view folder) {
  if (folder.empty()) return false;
  // Every occurrence is tried, since an early one may be part of a longer name: for "/d/app", the
  // line "/d/app-old /d/app" fails at the '-' and matches at the line's end.
  for (auto at = line.find(folder); at != std::string_view::npos; at = line.find(folder, at + 1)) {
    auto end = at + folder.size();
    if (end == line.size() || is_space(line[end]) || line[end] == '"' || line[end] == '\'') return true;
  }
  return false;
}

// The whole first word must be a number: "+412" gives 412, while "412x" and a number too large for
// the id type give none. The '+' is removed by hand because from_chars doesn't accept it.
std::optional<ProcessId> leading_id(std::string_view line) {
  auto end = line.find_first_of(" \t\n\r\f\v");
  std::string_view word = line.substr(0, end);
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  ProcessId pid = 0;
  auto [stop, ec] = std::from_chars(word.data(), word.data() + word.size(), pid);
  if (ec != std::errc() || stop != word.data() + word.size()) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<ProcessId> select_engine_pids(std::string_view listing, std::string_view data_dir_text,
                                          EngineSearch search) {
  std::string state_text;
  // The cast relies on the selector's first two values matching those of EngineMode; for any mode
  // the text stays empty and the test below is skipped.
  if (search != EngineSearch::AnyMode)
    state_text = "--state " + std::string(engine_files(static_cast<EngineMode>(search)).state_file);

  std::vector<ProcessId> pids;
  while (!listing.empty()) {
    auto eol = listing.find('\n');
    std::string_view line = trim_space(listing.substr(0, eol));
    // The last line may lack a newline; the rest is then consumed whole, which ends the loop.
    listing.remove_prefix(eol == std::string_view::npos ? listing.size() : eol + 1);
    if (line.find(kEngineMarker) == std::string_view::npos) continue;
    if (!holds_folder(line, data_dir_text)) continue;
    if (!state_text.empty() && line.find(state_text) == std::string_view::npos) continue;
    if (auto pid = leading_id(line)) pids.push_back(*pid);
  }
  return pids;
}

std::vector<ProcessId> find_engine_pids(const std::filesystem::path& data_dir, EngineSearch search,
                                        const ProcessList& list) {
  const std::string folder = to_utf8_lossy(data_dir.string());
  return select_engine_pids(to_utf8_lossy(list.listing()), folder, search);
}

std::vector<ProcessId> find_engine_pids(const std::filesystem::path& data_dir, EngineSearch search) {
  return find_engine_pids(data_dir, search, system_process_list());
}

bool engine_alive(ProcessId pid) {
  auto cmdline = process_command_line(pid);
  return cmdline && to_utf8_lossy(*cmdline).find(kEngineMarker) != std::string::npos;
}

void terminate_engine_tree(ProcessId pid) { signal_process_tree(pid, TreeSignal::Polite, kEngineMarker); }

void kill_engine_pids(const std::vector<ProcessId>& pids) {
  if (pids.empty()) return;
  // All polite signals go out before the single pause, so three engines take one grace of 3 s, not
  // 9 s.
  for (ProcessId pid : pids) terminate_engine_tree(pid);
  std::this_thread::sleep_for(kPoliteGrace);
  for (ProcessId pid : pids) {
    // An id whose engine has gone may already name another program: only a
    // process that still shows the engine's name is forced.
    if (engine_alive(pid)) signal_process_tree(pid, TreeSignal::Forced, kEngineMarker);
  }
}

}  // namespace vm
