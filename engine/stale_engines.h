// Finding engine processes of our data folder by their command lines,
// wherever they came from (an earlier run of the shell included), and
// killing them as process trees: politely, then after 3 s by force where the
// engine is still there under that id.
//
// An engine is recognised by its command line: it holds "velmarin-engine",
// the data folder's text and, for one mode, "--state " with the mode's state
// file. The data folder's text must end where a path argument ends (a blank,
// a quotation mark or the line's end), so that the engines of a folder whose
// name merely begins like ours ("Velmarin-old") are left alone. None of this takes a lock or reports a failure;
// callable from any thread, with or without the engine-slots lock.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/process_list.h"
#include "shared/engine_mode.h"

namespace vm {

// What the search looks for.
enum class EngineSearch : std::uint8_t { Simulation = 0, Live = 1, AnyMode = 2 };

inline EngineSearch search_for(EngineMode mode) { return static_cast<EngineSearch>(mode); }

// The text every engine's image name and command line hold.
inline constexpr std::string_view kEngineMarker = "velmarin-engine";

// The ids of the listing's engine processes for the data folder and the
// selector, in the listing's order. Lines whose first word is not a decimal
// id (an optional '+' allowed) are skipped.
std::vector<ProcessId> select_engine_pids(std::string_view listing, std::string_view data_dir_text,
                                          EngineSearch search);

// The same over the running system's processes, or over `list`.
std::vector<ProcessId> find_engine_pids(const std::filesystem::path& data_dir, EngineSearch search);
std::vector<ProcessId> find_engine_pids(const std::filesystem::path& data_dir, EngineSearch search,
                                        const ProcessList& list);

// Whether the id still names an engine process (any engine: the marker is in
// its command line).
bool engine_alive(ProcessId pid);

// The polite tree kill: SIGTERM to the engine and its descendants. Nothing
// is sent when the id no longer names an engine.
void terminate_engine_tree(ProcessId pid);

// Polite tree kills for all, one pause of 3 s, then a forced tree kill for
// each id that still names an engine. An empty list returns at once.
void kill_engine_pids(const std::vector<ProcessId>& pids);

}  // namespace vm
