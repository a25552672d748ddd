#include "kit/ipc/message.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "kit/codec/record.h"
#include "kit/ipc/ipc_error.h"

namespace nimbar::ipc {

namespace {

using Json = nlohmann::json;

[[noreturn]] void bad(std::string detail) { throw IpcError(IpcFault::protocol, std::move(detail)); }

// The only head member that may hold a value of its own kind.
std::uint64_t unsignedMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) bad(std::string("head member ") + key + " is not a count");
  return it->get_ref<const Json::number_unsigned_t&>();
}

}  // namespace

ValueKind kindOf(const Value& v) { return static_cast<ValueKind>(v.index()); }

std::string_view valueKindText(ValueKind kind) {
  switch (kind) {
    case ValueKind::absent: return "absent";
    case ValueKind::text: return "text";
    case ValueKind::integer: return "integer";
    case ValueKind::data: return "data";
    case ValueKind::fileHandle: return "file handle";
    case ValueKind::fileHandles: return "file handles";
    case ValueKind::sink: return "sink";
  }
  return "unknown";
}

std::size_t OutgoingFrame::size() const {
  std::size_t n = prefixAndHead.size();
  for (auto b : blobs) n += b.size();
  return n;
}

OutgoingFrame encodeMessage(const Message& m) {
  OutgoingFrame out;
  Json args = Json::array();
  std::size_t blobBytes = 0;
  auto addBlob = [&](std::string_view b) {
    if (__builtin_add_overflow(blobBytes, b.size(), &blobBytes)) bad("message too large");
    if (!b.empty()) out.blobs.push_back(b);
  };
  for (const auto& v : m.args) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Absent>) {
            args.push_back(nullptr);
          } else if constexpr (std::is_same_v<T, Text>) {
            args.push_back(Json{{"text", x.value.size()}});
            addBlob(x.value);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            args.push_back(Json{{"int", x}});
          } else if constexpr (std::is_same_v<T, Data>) {
            args.push_back(Json{{"data", x.bytes.size()}});
            addBlob(x.bytes);
          } else if constexpr (std::is_same_v<T, FileHandle>) {
            if (!x.fd.valid()) bad("a file handle argument holds no descriptor");
            args.push_back(Json{{"file", 1}});
            out.fds.push_back(x.fd.get());
          } else if constexpr (std::is_same_v<T, FileHandles>) {
            args.push_back(Json{{"files", x.fds.size()}});
            for (const auto& fd : x.fds) {
              if (!fd.valid()) bad("a file handle argument holds no descriptor");
              out.fds.push_back(fd.get());
            }
          } else {
            args.push_back(Json{{"sink", x.id}});
          }
        },
        v);
  }
  Json head{{"id", m.id}, {"args", std::move(args)}};
  if (!m.name.empty()) head["name"] = m.name;
  // Names are ours (method selectors), never outside text; replace guards against a mistake.
  const std::string headText = head.dump(-1, ' ', false, Json::error_handler_t::replace);
  out.prefixAndHead = encodeFramePrefix(m.kind, out.fds.size(), headText.size(), blobBytes);
  out.prefixAndHead += headText;
  return out;
}

Message decodeMessage(Frame frame) {
  Message m;
  m.kind = frame.kind;
  Json head;
  try {
    head = parseJSON(frame.head, 4);
  } catch (const std::exception& e) {
    bad(std::string("head is not JSON: ") + e.what());
  }
  if (!head.is_object()) bad("head is not an object");
  m.id = unsignedMember(head, "id");
  if (auto it = head.find("name"); it != head.end()) {
    if (!it->is_string()) bad("head member name is not a text");
    m.name = it->get_ref<const std::string&>();
  }
  const bool named = m.kind == FrameKind::call || m.kind == FrameKind::oneWay;
  if (named && m.name.empty()) bad("a call without a method name");
  auto argsIt = head.find("args");
  if (argsIt == head.end() || !argsIt->is_array()) bad("head has no argument list");

  const std::size_t blobSize = frame.blob.size();
  std::size_t blobAt = 0;
  std::size_t fdAt = 0;
  auto takeBytes = [&](const Json& item, const char* key) {
    const std::uint64_t n = unsignedMember(item, key);
    if (n > blobSize - blobAt) bad("argument bytes beyond the blob");
    if (n == 0) return std::string();
    // One value that is the whole blob (the usual large case) takes the frame's buffer as it is.
    if (blobAt == 0 && n == blobSize) {
      blobAt = blobSize;
      return std::move(frame.blob);
    }
    // The last value, when larger than what comes before it (a data argument after a small
    // request), keeps the buffer too: moving it to the front costs no new memory. What it leaves
    // behind is wiped, as the value may be a secret.
    if (n == blobSize - blobAt && n > blobAt) {
      char* const base = frame.blob.data();
      std::memmove(base, base + blobAt, static_cast<std::size_t>(n));
      ::explicit_bzero(base + n, blobAt);
      frame.blob.resize(static_cast<std::size_t>(n));
      blobAt = blobSize;
      return std::move(frame.blob);
    }
    std::string bytes = frame.blob.substr(blobAt, static_cast<std::size_t>(n));
    blobAt += static_cast<std::size_t>(n);
    return bytes;
  };
  auto takeFds = [&](std::uint64_t n) {
    if (n > frame.fds.size() - fdAt) bad("argument descriptors beyond those received");
    std::vector<UniqueFd> fds;
    fds.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) fds.push_back(std::move(frame.fds[fdAt++]));
    return fds;
  };
  m.args.reserve(argsIt->size());
  for (const auto& item : *argsIt) {
    if (item.is_null()) {
      m.args.emplace_back(Absent{});
      continue;
    }
    if (!item.is_object() || item.size() != 1) bad("an argument is not a one-member object");
    const std::string& key = item.begin().key();
    if (key == "text") {
      m.args.emplace_back(Text{takeBytes(item, "text")});
    } else if (key == "data") {
      m.args.emplace_back(Data{takeBytes(item, "data")});
    } else if (key == "int") {
      const Json& v = item.begin().value();
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        m.args.emplace_back(std::int64_t{v.get_ref<const Json::number_integer_t&>()});
      } else if (v.is_number_unsigned()) {
        const auto u = v.get_ref<const Json::number_unsigned_t&>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) bad("an integer argument out of range");
        m.args.emplace_back(static_cast<std::int64_t>(u));
      } else {
        bad("an integer argument is not an integer");
      }
    } else if (key == "file") {
      if (unsignedMember(item, "file") != 1) bad("a file handle argument is not one descriptor");
      auto fds = takeFds(1);
      m.args.emplace_back(FileHandle{std::move(fds.front())});
    } else if (key == "files") {
      m.args.emplace_back(FileHandles{takeFds(unsignedMember(item, "files"))});
    } else if (key == "sink") {
      m.args.emplace_back(SinkRef{unsignedMember(item, "sink")});
    } else {
      bad("unknown argument kind " + key);
    }
  }
  if (blobAt != blobSize) bad("blob bytes that no argument names");
  if (fdAt != frame.fds.size()) bad("descriptors that no argument names");
  return m;
}

UniqueFd duplicateForSending(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throwSystem("fcntl(F_DUPFD_CLOEXEC)", errno);
  return UniqueFd(copy);
}

}  // namespace nimbar::ipc
