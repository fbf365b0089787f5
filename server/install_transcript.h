// What an install keeps in memory of the installer's output while it runs:
// only the lines its outcome is read from, so a server that prints without
// end costs a bounded amount of memory.
//
// Kept are the last line of each key that parse_install_output reads
// (kInstallResultKeys: the address, the token, the HTTPS line, the
// certificate), the last "ERROR: " line, the first line that holds each
// service marker and the last three lines that carry no token; text()
// gives them in the order they came, and parse_install_output reads the
// same outcome from it as from the whole output. One thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/install_output.h"

namespace vm {

// The most of one output line that is kept (and written to the log); the
// rest of a longer line, up to its line feed, is dropped.
inline constexpr std::size_t kInstallLineLimit = 64u << 10;

// Cuts a byte stream into lines of at most kInstallLineLimit bytes, each
// with its line feed (a cut line gets one).
class LineSplitter {
 public:
  // Hands each line that `bytes` completes to `line`.
  template <typename OnLine>
  void feed(std::string_view bytes, OnLine&& line);
  // The last line when it has no line feed, if any.
  std::optional<std::string> finish();

 private:
  std::string pending_;
  bool dropping_ = false;  // inside a line that was cut: skipping to its end
};

class InstallTranscript {
 public:
  // One line, its line feed included when it had one.
  void add_line(std::string_view line);
  // Each line of a text.
  void add_text(std::string_view text);
  std::string text() const;

 private:
  struct Kept {
    std::uint64_t order = 0;
    std::string line;
    bool held() const { return order != 0; }
  };
  std::uint64_t next_ = 1;
  std::array<Kept, kInstallResultKeys.size()> keys_;  // by kInstallResultKeys
  Kept error_, started_, stopped_;
  Kept tail_[3];  // the last three lines without a token, oldest first
};

template <typename OnLine>
void LineSplitter::feed(std::string_view bytes, OnLine&& line) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf == std::string_view::npos ? bytes.size() : lf + 1);
    bytes.remove_prefix(piece.size());
    const bool ends = lf != std::string_view::npos;
    if (dropping_) {
      dropping_ = !ends;
      continue;
    }
    const std::size_t room = kInstallLineLimit - pending_.size();
    if (piece.size() <= room) {
      pending_.append(piece);
      if (ends) {
        line(std::string_view(pending_));
        pending_.clear();
      }
      continue;
    }
    // Too long: the line is handed on as far as the limit, the rest dropped.
    pending_.append(piece.substr(0, room > 0 ? room - 1 : 0));
    pending_ += '\n';
    line(std::string_view(pending_));
    pending_.clear();
    dropping_ = !ends;
  }
}

}  // namespace vm
