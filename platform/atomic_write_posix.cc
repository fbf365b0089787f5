#include "platform/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/files.h"
#include "platform/handle.h"
#include "platform/os_error.h"

namespace vm {

std::optional<AtomicWriteFailure> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                        const AtomicWrite& options) {
  const std::filesystem::path& tmp = options.temporary;
  // Through the one writer of the data folder's files: a link or FIFO planted
  // under the temporary name is refused, never written through.
  Result<OwnedHandle> opened = open_for_writing(tmp, OpenFor::Replace, options.permissions);
  if (!opened) return AtomicWriteFailure{AtomicStep::Create, opened.error()};
  OwnedHandle fd = std::move(opened).value();
  auto give_up = [&](AtomicStep step, std::string text) {
    ::unlink(tmp.c_str());
    return AtomicWriteFailure{step, std::move(text)};
  };
  if (auto written = write_all(fd.get(), bytes); !written) return give_up(AtomicStep::Write, written.error());
  if (::fsync(fd.get()) != 0) return give_up(AtomicStep::Flush, last_os_error_text());
  if (::close(fd.release()) != 0) return give_up(AtomicStep::Flush, last_os_error_text());

  if (options.publish == Publish::Replace) {
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return give_up(AtomicStep::Publish, last_os_error_text());
    return std::nullopt;
  }
  // A hard link never replaces its target, so the first file to land stays.
  if (::link(tmp.c_str(), path.c_str()) != 0) return give_up(AtomicStep::Publish, last_os_error_text());
  ::unlink(tmp.c_str());
  return std::nullopt;
}

}  // namespace vm
