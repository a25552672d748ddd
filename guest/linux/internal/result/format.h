// The value formats the guest's texts print: quoted text, octal modes and durations, each as the
// guest's messages and logs have always shown them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbar::guest::result {

// Text in double quotes with escapes: printable characters stay, a double quote and a backslash
// get a backslash, \a \b \f \n \r \t \v by name, other controls as \xNN, other non-printable
// characters as \uNNNN or \UNNNNNNNN, and a byte that is not UTF-8 as \xNN (lower-case hex).
std::string quote(std::string_view text);

// An octal number with a leading 0 ("0755"); zero is "0".
std::string octal(std::uint64_t value);

// A lower-case hexadecimal number without leading zeros ("ff", "0").
std::string hex(std::uint64_t value);

// A duration as hours, minutes and seconds with the fraction the value needs: "3s", "1m0s",
// "1.25s", "1h0m0s"; below one second in the largest fitting unit: "250ms", "1.5µs", "100ns";
// zero is "0s". Negative durations have a leading "-".
std::string duration(std::chrono::nanoseconds value);

}  // namespace nimbar::guest::result
