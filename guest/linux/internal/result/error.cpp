#include "guest/linux/internal/result/error.h"

#include <cstring>

namespace nimbar::guest::result {

Error::Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr})) {}

Error Error::withDetail(std::string text, std::shared_ptr<const Detail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, std::move(detail)}));
}

Error Error::wrap(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, nullptr}));
}

Error Error::context(std::string_view words, const Error& cause) {
  std::string text(words);
  text += ": ";
  text += cause.text();
  return wrap(std::move(text), cause);
}

Error Error::because(const Error& cause, std::string_view words) {
  std::string text = cause.text();
  text += ": ";
  text += words;
  return wrap(std::move(text), cause);
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::is(const Error& target) const noexcept {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

const Error& ErrRefused() {
  static const Error e("refused");
  return e;
}

const Error& ErrSkipTarget() {
  static const Error e("not a plain folder");
  return e;
}

const Error& ErrEndOfStream() {
  static const Error e("end of stream");
  return e;
}

Error frameRefused(std::string detail) {
  std::string text = "refused a vsock frame: " + detail;
  return Error::withDetail(std::move(text), std::make_shared<const FrameRefusal>(std::move(detail)));
}

Error messageRefused(std::string context, std::string detail) {
  std::string text = "refused a vsock message (" + context + "): " + detail;
  return Error::withDetail(std::move(text), std::make_shared<const MessageRefusal>(std::move(context), std::move(detail)));
}

}  // namespace nimbar::guest::result

namespace nimbar::guest::result {

Error errnoError(int number) {
  std::string words = std::strerror(number);
  if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z') words[0] = static_cast<char>(words[0] - 'A' + 'a');
  return Error::withDetail(std::move(words), std::make_shared<const SystemError>(number));
}

Error systemError(std::string_view op, int number) {
  std::string text(op);
  text += ": ";
  text += errnoError(number).text();
  return Error::withDetail(std::move(text), std::make_shared<const SystemError>(number));
}

int errnoOf(const Error& error) noexcept {
  const auto* e = error.as<SystemError>();
  return e != nullptr ? e->number : 0;
}

}  // namespace nimbar::guest::result
