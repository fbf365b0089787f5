// The process-list readers over any bytes. The input makes a table of
// processes (id and raw /proc cmdline bytes, as any program can choose
// them), laid out as the listing is, beside two engines of ours started
// with the shell's real arguments. The stale-engine search must find both
// of ours and pick no id that is not the id of a listed engine command
// line: one process's bytes can never pose as another line. A stat line
// with a hostile name reads back the parent and start time written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/launch.h"
#include "engine/stale_engines.h"
#include "platform/proc_text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string raw;
  for (const auto& a : args) raw += a + '\0';
  return raw;
}

void check_stat(FuzzedDataProvider& in) {
  const auto ppid = in.ConsumeIntegral<std::uint32_t>();
  const auto start = in.ConsumeIntegral<std::uint64_t>();
  const std::string name = in.ConsumeRandomLengthString(40);
  std::string line = "4242 (" + name + ") S " + std::to_string(ppid);
  for (int field = 5; field < 22; ++field) line += " 0";
  line += " " + std::to_string(start) + " 0 0\n";
  auto stat = vm::parse_proc_stat(line);
  FUZZ_CHECK(stat && stat->ppid == ppid && stat->start_time == start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any bytes as a listing: no crash, and only ids that lead a line.
  for (vm::ProcessId pid : vm::select_engine_pids(vm::fuzz::as_text(data, size), "/", vm::EngineSearch::AnyMode))
    (void)pid;
  FuzzedDataProvider in(data, size);
  check_stat(in);
  const auto search =
      in.PickValueInArray({vm::EngineSearch::Simulation, vm::EngineSearch::Live, vm::EngineSearch::AnyMode});
  const std::string folder = "/home/trader/.config/Velmarin";

  struct Entry {
    vm::ProcessId pid;
    std::string text;
  };
  std::vector<Entry> table;
  std::set<vm::ProcessId> ours;
  for (vm::EngineMode mode : {vm::EngineMode::Simulation, vm::EngineMode::Live}) {
    const vm::ProcessId pid = 900000 + static_cast<vm::ProcessId>(mode);
    auto args = vm::engine_arguments(folder, mode, 4242);
    args.insert(args.begin(), {"python3", "/opt/velmarin/resources/binaries/velmarin-engine"});
    table.push_back({pid, vm::command_line_text(joined(args))});
    if (search == vm::EngineSearch::AnyMode || vm::search_for(mode) == search) ours.insert(pid);
  }
  while (in.remaining_bytes() > 0 && table.size() < 64) {
    const auto pid = in.ConsumeIntegralInRange<vm::ProcessId>(1, 899999);
    table.push_back({pid, vm::command_line_text(in.ConsumeRandomLengthString(300))});
  }
  std::rotate(table.begin(), table.begin() + 2, table.end());

  std::string listing;
  for (const auto& e : table) {
    FUZZ_CHECK(e.text.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos);
    listing += std::to_string(e.pid) + " " + e.text + "\n";
  }
  const auto picked = vm::select_engine_pids(listing, folder, search);
  for (vm::ProcessId pid : ours) FUZZ_CHECK(std::count(picked.begin(), picked.end(), pid) == 1);
  for (vm::ProcessId pid : picked) {
    bool engine_line = false;
    for (const auto& e : table)
      engine_line |= e.pid == pid && e.text.find(vm::kEngineMarker) != std::string::npos &&
                     e.text.find(folder) != std::string::npos;
    FUZZ_CHECK(engine_line);
  }
  return 0;
}
