// Writing a file so that a reader sees the earlier file or the whole new one,
// never a part of it: the bytes go to a temporary file beside it, are flushed
// to disk, and only then does the temporary file take the final name. This is
// the one place that does it; every record writer and the update install
// call it. No lock; any thread, as long as two writers do not share one
// temporary name at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vm {

enum class Publish {
  Replace,       // the new file replaces whatever held the final name
  KeepExisting,  // a file that already holds the final name stays, and wins
};

struct AtomicWrite {
  // Beside the final file, so the last step is a rename within one folder.
  std::filesystem::path temporary;
  unsigned permissions = 0600;  // of the new file, before the umask
  Publish publish = Publish::Replace;
};

enum class AtomicStep {
  Create,   // the temporary file could not be created
  Write,    // writing it failed
  Flush,    // flushing it to disk or closing it failed
  Publish,  // it could not take the final name (with KeepExisting: also
            // because another file holds it already)
};

struct AtomicWriteFailure {
  AtomicStep step;
  std::string os_text;  // "… (os error N)"
};

// Writes `bytes` under `path` through `options.temporary`. Answers none on
// success; on failure the step and the OS text, with the temporary file
// removed and whatever held `path` before left as it was.
std::optional<AtomicWriteFailure> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                        const AtomicWrite& options);

}  // namespace vm
