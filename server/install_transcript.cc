/*
 * Sorts installer output into a fixed set of slots as it arrives and joins the slots again on
 * request. add_line numbers each line and copies it into every slot whose test it passes; add_text
 * feeds it a whole text piece by piece. text() relies on those numbers both to restore the order
 * and to spot copies of one line.
 */
#include "server/install_transcript.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"
#include "server/server_layout.h"

namespace vm {

namespace layout = server_layout;

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string last = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  pending_.clear();
  return last;
}

namespace {

bool key_line(std::string_view line, std::string_view key) {
  // The size check keeps the index in range; the '=' stops a key from matching a longer one that
  // begins with it.
  return starts_with(line, key) && line.size() > key.size() && line[key.size()] == '=';
}

}  // namespace

void InstallTranscript::add_line(std::string_view line) {
  // Counting starts at 1 because order 0 marks an empty slot.
  const std::uint64_t order = next_++;
  auto keep = [&](Kept& slot) { slot = Kept{order, std::string(line)}; };
  for (std::size_t i = 0; i < kInstallResultKeys.size(); ++i)
    if (key_line(line, kInstallResultKeys[i])) keep(keys_[i]);
  if (starts_with(line, "ERROR: ")) keep(error_);
  if (!started_.held() && line.find(layout::kServicesStarted) != std::string_view::npos) keep(started_);
  if (!stopped_.held() && line.find(layout::kServicesStopped) != std::string_view::npos) keep(stopped_);
  if (!carries_token(line)) {
    // With a, b, c held, a new d leaves b, c, d.
    std::move(tail_ + 1, tail_ + 3, tail_);
    keep(tail_[2]);
  }
}

void InstallTranscript::add_text(std::string_view text) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    add_line(text.substr(0, end));
    text.remove_prefix(end);
  }
}

std::string InstallTranscript::text() const {
  std::vector<const Kept*> kept;
  for (const Kept& slot : keys_)
    if (slot.held()) kept.push_back(&slot);
  for (const Kept* slot : {&error_, &started_, &stopped_, &tail_[0], &tail_[1], &tail_[2]})
    if (slot->held()) kept.push_back(slot);
  std::sort(kept.begin(), kept.end(), [](const Kept* a, const Kept* b) { return a->order < b->order; });
  std::string text;
  std::uint64_t last = 0;
  for (const Kept* slot : kept) {
    if (slot->order == last) continue;  // one line kept for two reasons
    last = slot->order;
    text += slot->line;
    // A line without its line feed can only be the last of the output; one
    // kept for a key ahead of others needs its own line end.
    if (!slot->line.empty() && slot->line.back() != '\n' && slot != kept.back()) text += '\n';
  }
  return text;
}

}  // namespace vm
