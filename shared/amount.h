// The simulation account's starting amount: its text in "paper_balance"
// (written by a reset, here and on the server) and the value a launch of the
// simulation engine passes on with "--balance". The two text functions are
// pure; the other two read and replace that file in the data folder. Any
// thread may call them, but two writes must not run at once: they share one
// temporary file (platform/atomic_write.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace vm {

// The shortest decimal text that reads back as the same number, never with
// an exponent, without a fraction when whole, "-" for a negative number:
// 250 → "250", 0.5 → "0.5", 1e21 → "1" and 21 zeros, -5 → "-5".
std::string amount_text(double amount);

// The amount in the text (blanks around it allowed; optional sign, fraction
// and exponent) when it is greater than zero and finite; none otherwise.
std::optional<double> parse_starting_amount(std::string_view text);

// Replaces "paper_balance" with the amount's text through a temporary file,
// so a crash or a kill leaves the earlier amount or the new one. On failure
// answers the OS text and the earlier file stays.
Result<void> write_starting_amount(const std::filesystem::path& data_dir, double amount);

// The starting amount from the data folder's "paper_balance"; none when the
// file is missing, unreadable or does not hold a usable amount.
std::optional<double> starting_amount(const std::filesystem::path& data_dir);

}  // namespace vm
