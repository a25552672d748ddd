#include "kit/xpc/xpc_interface.h"

#include <unordered_map>

namespace nimbar {

namespace {

using A = XPCArgumentKind;
using R = XPCReplyKind;
using ipc::ValueKind;

ValueKind valueKindFor(A a) {
  switch (a) {
    case A::requestJSON:
    case A::secretBytes:
    case A::jsonData: return ValueKind::data;
    case A::text: return ValueKind::text;
    case A::wholeNumber: return ValueKind::integer;
    case A::fileHandles: return ValueKind::fileHandles;
    case A::progressObject: return ValueKind::sink;
  }
  return ValueKind::absent;
}

}  // namespace

std::optional<std::string> takeReplyData(std::vector<ipc::Value>& values, std::size_t i) {
  if (auto* d = std::get_if<ipc::Data>(&values.at(i))) return std::move(d->bytes);
  return std::nullopt;
}

std::optional<UniqueFd> takeReplyFile(std::vector<ipc::Value>& values, std::size_t i) {
  if (auto* f = std::get_if<ipc::FileHandle>(&values.at(i))) return std::move(f->fd);
  return std::nullopt;
}

std::shared_ptr<const XPCInterface> XPCInterface::daemon() { return std::make_shared<const XPCInterface>(); }

const XPCMethod* XPCInterface::method(std::string_view selector) const {
  // Every message on both ends looks its method up; the index is made once.
  static const std::unordered_map<std::string_view, const XPCMethod*> index = [] {
    std::unordered_map<std::string_view, const XPCMethod*> m;
    for (const auto& x : kDaemonMethods) m.emplace(x.selector, &x);
    return m;
  }();
  const auto it = index.find(selector);
  return it == index.end() ? nullptr : it->second;
}

bool XPCInterface::argumentsFit(const XPCMethod& method, std::span<const ipc::Value> values) {
  const auto kinds = method.arguments();
  if (values.size() != kinds.size()) return false;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (ipc::kindOf(values[i]) != valueKindFor(kinds[i])) return false;
  }
  return true;
}

bool XPCInterface::replyFits(const XPCMethod& method, std::span<const ipc::Value> values) {
  if (values.size() != method.replyCount()) return false;
  auto fits = [&](std::size_t i, ValueKind k) {
    const ValueKind got = ipc::kindOf(values[i]);
    return got == ValueKind::absent || got == k;
  };
  switch (method.reply) {
    case R::payloadError: return fits(0, ValueKind::data) && fits(1, ValueKind::data);
    case R::terminalError: return fits(0, ValueKind::fileHandle) && fits(1, ValueKind::data);
    case R::payloadTerminalError:
      return fits(0, ValueKind::data) && fits(1, ValueKind::fileHandle) && fits(2, ValueKind::data);
  }
  return false;
}

}  // namespace nimbar
