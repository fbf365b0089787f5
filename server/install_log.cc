#include "server/install_log.h"

#include <algorithm>

#include "platform/atomic_write.h"
#include "platform/files.h"

namespace vm {

namespace {

// The room the cut sentence may take, whatever its count.
constexpr std::size_t kSentenceRoom = 160;

}  // namespace

InstallLogWriter::InstallLogWriter(std::filesystem::path path, OwnedHandle log, std::string start, std::size_t cap)
    : path_(std::move(path)), log_(std::move(log)), start_(std::move(start)), cap_(cap) {}

std::string InstallLogWriter::cut_sentence(std::uint64_t count) {
  return "    \u2026 " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " of the server's output were left out here, to keep this log small.\n";
}

void InstallLogWriter::add(std::string_view line) {
  // Whatever the cap, the start, the sentence and a quarter of the room stay.
  const std::size_t room = cap_ > start_.size() + kSentenceRoom ? cap_ - start_.size() - kSentenceRoom : 0;
  const std::size_t keep = room / 4;
  if (written_ + line.size() > room && lines_ > 0) {
    rewrite();
  }
  if (log_.valid()) (void)write_all(log_.get(), line);
  written_ += line.size();
  ++lines_;
  latest_.emplace_back(line);
  latest_bytes_ += line.size();
  while (latest_bytes_ > keep && !latest_.empty()) {
    latest_bytes_ -= latest_.front().size();
    latest_.pop_front();
  }
}

// The start, the sentence and the latest lines take the place of the file.
void InstallLogWriter::rewrite() {
  left_out_ = lines_ - latest_.size();
  std::string text = start_;
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += cut_sentence(left_out_);
  written_ = 0;
  for (const std::string& line : latest_) {
    text += line;
    written_ += line.size();
  }
  std::filesystem::path temporary = path_;
  temporary += ".tmp";
  log_.reset();
  (void)write_file_atomically(path_, text, {.temporary = temporary});
  if (Result<OwnedHandle> reopened = open_for_writing(path_, OpenFor::Append)) log_ = std::move(reopened).value();
}

}  // namespace vm
