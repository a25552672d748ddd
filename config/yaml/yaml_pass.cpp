#include "config/yaml/yaml_pass.h"

#include <cstdio>

#include "config/yaml/safety_scan.h"
#include "config/yaml/yaml_text_parser.h"
#include "kit/unicode/utf8.h"

namespace nimbar::config {

std::optional<std::size_t> YAMLPass::firstInvalidUTF8(std::string_view bytes) noexcept {
  return unicode::firstInvalidUTF8(bytes);
}

YAMLPass::Outcome YAMLPass::run(std::string_view bytes, const std::string& fileURL) {
  return run(bytes, fileURL, std::nullopt);
}

YAMLPass::Outcome YAMLPass::run(std::string_view bytes, const std::string& fileURL,
                                std::optional<std::int64_t> sizeOnDisk) {
  const std::string& file = fileURL;
  if (bytes.size() > static_cast<std::size_t>(ConfigDocument::maximumFileBytes)) {
    const auto read = static_cast<std::int64_t>(bytes.size());
    const std::int64_t size = sizeOnDisk && *sizeOnDisk > read ? *sizeOnDisk : read;
    return Outcome::invalid({Diagnostic(file, 1, 1, "",
                                        "the file is " + std::to_string(size) +
                                            " bytes, more than the limit of 1 MiB (" +
                                            std::to_string(ConfigDocument::maximumFileBytes) + " bytes)",
                                        "split the settings or remove what is not needed")});
  }
  std::string_view text = bytes;
  const bool hasMark = text.starts_with("\xEF\xBB\xBF");
  if (const auto offset = firstInvalidUTF8(bytes)) {
    // The byte-order mark is not a column: positions count from the text the parser would see.
    const auto position =
        hasMark && *offset >= 3 ? positionOfByte(*offset - 3, text.substr(3)) : positionOfByte(*offset, text);
    char byte[8];
    std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned>(static_cast<unsigned char>(bytes[*offset])));
    return Outcome::invalid({Diagnostic(file, position.line, position.column, "",
                                        "the file is not UTF-8 text (byte 0x" + std::string(byte) + " at offset " +
                                            std::to_string(*offset) + ")",
                                        "save the file as UTF-8")});
  }
  if (hasMark) text.remove_prefix(3);
  const auto findings = YAMLSafetyScan::scan(text);
  if (!findings.empty()) {
    std::vector<Diagnostic> out;
    out.reserve(findings.size());
    for (const auto& f : findings) out.push_back(f.diagnostic(file));
    return Outcome::invalid(std::move(out));
  }
  auto built = YAMLTextParser::buildTree(text, file);
  if (auto* failure = std::get_if<YAMLTextParser::Failure>(&built))
    return Outcome::invalid(std::move(failure->diagnostics));
  return Outcome::fromDocument(ConfigDocument::fromRawText(fileURL, std::move(std::get<ConfigNode>(built)), bytes));
}

}  // namespace nimbar::config
