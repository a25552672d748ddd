// The meaning pass: every meaning check over one settings file, findings in file order (line,
// column, then key path compared in its NFC form; equal ones in the order they were made).
#pragma once

#include <vector>

#include "config/model/config_document.h"
#include "config/validation/meaning_file.h"
#include "kit/foundation/diagnostic.h"

namespace nimbar::config {

namespace MeaningPass {
std::vector<Diagnostic> check(const ConfigDocument& document, const MeaningContext& context);
std::vector<Diagnostic> check(const ConfigNode& root, const MeaningContext& context);
// Throws a configInvalid NimbarError carrying every finding when there is any.
void validate(const ConfigDocument& document, const MeaningContext& context);
}  // namespace MeaningPass

// Sorts findings stably by line, column and the NFC form of the key path.
void sortInFileOrder(std::vector<Diagnostic>& diagnostics);

}  // namespace nimbar::config
