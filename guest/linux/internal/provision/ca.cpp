#include "guest/linux/internal/provision/ca.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "guest/linux/internal/result/format.h"
#include "kit/codec/base64.h"
#include "kit/io/atomic_file.h"
#include "kit/io/unique_fd.h"

namespace nimbar::guest::provision {
namespace {

bool lineBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// One line of `text` from `pos`: its content without the line end and trailing blanks, and the
// position after its line feed (or the end).
std::pair<std::string_view, std::size_t> line(std::string_view text, std::size_t pos) {
  std::size_t end = text.find('\n', pos);
  const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos) end = text.size();
  std::string_view l = text.substr(pos, end - pos);
  while (!l.empty() && lineBlank(l.back())) l.remove_suffix(1);
  return {l, next};
}

struct PemBlock {
  std::string type;
  std::string der;
  std::size_t end = 0;  // where the text after the block begins
};

// A PEM block that starts at the very beginning of `text`: its BEGIN line, optional "Key: value"
// header lines, base64 lines, and the END line of the same type with nothing after it on its line.
std::optional<PemBlock> decodeBlock(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN ";
  constexpr std::string_view dashes = "-----";
  if (!text.starts_with(begin)) return std::nullopt;
  auto [first, pos] = line(text, 0);
  if (first.size() < begin.size() + dashes.size() || !first.ends_with(dashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(first.substr(begin.size(), first.size() - begin.size() - dashes.size()));
  // Header lines hold a colon; the first line without one starts the data.
  for (;;) {
    auto [l, next] = line(text, pos);
    if (l.find(':') == std::string_view::npos || next == pos) break;
    pos = next;
  }
  const std::string endLine = "-----END " + block.type + dashes.data();
  std::string body;
  for (;;) {
    if (pos >= text.size()) return std::nullopt;
    auto [l, next] = line(text, pos);
    std::string_view trimmed = l;
    while (!trimmed.empty() && lineBlank(trimmed.front())) trimmed.remove_prefix(1);
    if (l.starts_with("-----END ")) {
      if (l != endLine) return std::nullopt;
      block.end = next;
      break;
    }
    for (char c : trimmed)
      if (!lineBlank(c)) body.push_back(c);
    pos = next;
  }
  std::string der;
  if (!nimbar::base64DecodeInto(body, der)) return std::nullopt;
  block.der = std::move(der);
  return block;
}

std::string opensslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason ? std::string(reason) : std::string("malformed certificate");
}

result::Status parseCertificate(const std::string& der) {
  ERR_clear_error();
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return result::Error("certificate too large");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return result::Error("x509: " + opensslReason());
  const bool trailing = p != reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  X509_free(cert);
  if (trailing) return result::Error("x509: trailing data");
  return {};
}

}  // namespace

result::Status checkPEM(std::string_view rest) {
  int found = 0;
  for (;;) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' || rest.front() == '\n'))
      rest.remove_prefix(1);
    if (rest.empty()) {
      if (found > 0) return {};
      return result::Error("the build CA holds no PEM certificate");
    }
    if (!rest.starts_with("-----BEGIN ")) return result::Error("the build CA holds text outside its PEM blocks");
    auto block = decodeBlock(rest);
    if (!block) return result::Error("the build CA holds a broken PEM block");
    if (block->type != "CERTIFICATE")
      return result::Error("the build CA holds a PEM block of type " + result::quote(block->type) + ", not CERTIFICATE");
    if (auto parsed = parseCertificate(block->der); !parsed)
      return result::Error::context("the build CA is not a valid certificate", parsed.error());
    ++found;
    rest.remove_prefix(block->end);
  }
}

result::Status CA::Install(const task::Context& ctx, std::string_view certificate) const {
  if (certificate.empty()) return {};
  if (auto checked = checkPEM(certificate); !checked) return checked;
  const std::filesystem::path target = underRoot(Root, BuildCAPath);
  if (auto made = makeFolders(target.parent_path().string(), 0755); !made) return made;
  const std::string temp = target.string() + ".new";
  {
    UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) return result::systemError("open " + temp, errno);
    if (const int error = io::writeAll(file.get(), certificate)) {
      ::unlink(temp.c_str());
      return result::systemError("write " + temp, error);
    }
    if (::fchmod(file.get(), 0644) != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      return result::systemError("chmod " + temp, error);
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return result::systemError("rename " + temp + " " + target.string(), error);
  }
  if (Runner != nullptr) {
    auto refreshed = Runner->Run(ctx, "update-ca-certificates", {});
    if (!refreshed) return result::Error::context("update-ca-certificates", refreshed.error());
  }
  return {};
}

}  // namespace nimbar::guest::provision
