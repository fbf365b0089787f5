#include "engine/autostart.h"

namespace vm {

// Engines are not launched by this build yet.
void autostart_engines(desktop::AppHandle, const std::filesystem::path&) {}

}  // namespace vm
