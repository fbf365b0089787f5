// install.log while the installer's output streams into it: each line is
// written the moment it is complete, so the screen follows the install, and
// the file stays below kInstallLogCap however much a server prints.
//
// The log keeps its start (the app's own progress lines, there before the
// installer began) and its end. Once the installer's output would pass the
// cap, its older lines are dropped: the file is rewritten, in one rename,
// as the start, one sentence that says how many lines were left out there,
// and the latest lines. Memory holds only those latest lines. Lines that
// carry the bots' token never reach it (the caller keeps them out).
// Writing the log is housekeeping: its failures are ignored. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/handle.h"

namespace vm {

// Far below what the screen reads back (kInstallLogLimit), far above what a
// real install prints.
inline constexpr std::size_t kInstallLogCap = 1u << 20;

class InstallLogWriter {
 public:
  // `log` is install.log opened for appending; `start` is what it holds
  // already (the app's lines).
  InstallLogWriter(std::filesystem::path path, OwnedHandle log, std::string start, std::size_t cap = kInstallLogCap);

  // One complete line of the installer's output, its line feed included.
  void add(std::string_view line);

  // The sentence that stands where `count` lines were left out.
  static std::string cut_sentence(std::uint64_t count);

 private:
  void rewrite();

  std::filesystem::path path_;
  OwnedHandle log_;
  std::string start_;
  std::size_t cap_;
  std::size_t written_ = 0;  // of the installer's output, since the file was last rewritten
  std::deque<std::string> latest_;
  std::size_t latest_bytes_ = 0;
  std::uint64_t left_out_ = 0;  // lines no longer in the file
  std::uint64_t lines_ = 0;     // lines written in all
};

}  // namespace vm
