/*
 * Collects the account file names from the two engines' file tables, so a name changed there
 * changes here too. The base list feeds the variants step, which adds each database's companions.
 */
#include "shared/account_names.h"

#include "shared/engine_mode.h"

namespace vm {

const std::vector<std::string>& account_base_names() {
  // Built once, on the first call, even when threads race; callers then share it by reference.
  static const std::vector<std::string> names = [] {
    const EngineFiles& sim = engine_files(EngineMode::Simulation);
    const EngineFiles& live = engine_files(EngineMode::Live);
    std::vector<std::string> list;
    for (std::string_view name : {sim.database, live.database, sim.state_file, live.state_file, sim.config_file,
                                  live.config_file, kStartingAmountFile})
      list.emplace_back(name);
    return list;
  }();
  return names;
}

std::vector<std::string> database_companions(std::string_view name) {
  return {std::string(name) + "-wal", std::string(name) + "-shm"};
}

std::vector<std::string> account_file_variants(const std::vector<std::string>& base_names) {
  std::vector<std::string> names;
  for (const std::string& base : base_names) {
    names.push_back(base);
    // Two of the seven base names end in ".db", so the result has 7 + 2 × 2 = 11 names.
    if (!base.ends_with(".db")) continue;
    for (std::string& companion : database_companions(base)) names.push_back(std::move(companion));
  }
  return names;
}

}  // namespace vm
