// A byte count as a person reads a file size: decimal units (1 KB = 1000 bytes), as file
// browsers show them ("1 byte", "999 bytes", "12 KB", "3.4 MB", "5.37 GB").
#pragma once

#include <cstdint>
#include <string>

namespace nimbar {

// "Zero KB" for 0; "N bytes" below 1000; whole KB; MB with one decimal; GB and above with two.
// Decimals are rounded half away from zero and trailing zeros dropped ("1 GB", "1.5 GB").
std::string fileSizeText(std::uint64_t bytes);

}  // namespace nimbar
