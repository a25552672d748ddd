// Errors of the guest agent: values, never exceptions, whose text chains the causes with ": ",
// each layer putting its own words in front ("agent: read the hello: refused: ..."). An error
// keeps its cause, so a caller can ask whether a known error stands anywhere in the chain (`is`)
// or find the typed detail one layer attached (`as`).
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace nimbar::guest::result {

// Typed data an error carries for callers that tell errors apart by kind (a frame refusal from a
// stream failure). Derive from it and attach with Error::withDetail.
struct Detail {
  virtual ~Detail() = default;
};

class Error {
 public:
  // A new error with its own identity: `is` matches it and the errors that wrap it, never
  // another error of the same text. Known errors are made once and kept (see the sentinels).
  explicit Error(std::string text);
  static Error withDetail(std::string text, std::shared_ptr<const Detail> detail);

  // An error whose text is `text` (already holding the cause's words where they belong) with
  // `cause` behind it.
  static Error wrap(std::string text, const Error& cause);
  // "<words>: <cause>", the usual way a layer names what it was doing.
  static Error context(std::string_view words, const Error& cause);
  // "<cause>: <words>", for a known error followed by the particulars ("refused: ...").
  static Error because(const Error& cause, std::string_view words);

  const std::string& text() const noexcept { return node_->text; }
  // The error this one wraps, if any.
  std::optional<Error> cause() const;
  // True when `target` is this error or stands anywhere in its chain of causes.
  bool is(const Error& target) const noexcept;
  // The first detail of type D in the chain, this error first.
  template <class D>
  const D* as() const noexcept {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
      if (auto* d = dynamic_cast<const D*>(n->detail.get())) return d;
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const Detail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  bool is(const Error& target) const noexcept { return error_ && error_->is(target); }

 private:
  std::optional<Error> error_;
};

// Errors several packages test for. Their texts are fixed; wrap them to add particulars.
// A refusal of the run layer: "refused: <why>".
const Error& ErrRefused();
// A target folder that is missing or unsafe, which callers skip instead of failing.
const Error& ErrSkipTarget();
// The peer ended the stream at a boundary: an orderly close, not a fault.
const Error& ErrEndOfStream();

// The refusal of a frame: "refused a vsock frame: <detail>".
struct FrameRefusal : Detail {
  explicit FrameRefusal(std::string d) : detail(std::move(d)) {}
  std::string detail;
};
Error frameRefused(std::string detail);

// The refusal of a message: "refused a vsock message (<context>): <detail>".
struct MessageRefusal : Detail {
  MessageRefusal(std::string c, std::string d) : context(std::move(c)), detail(std::move(d)) {}
  std::string context;
  std::string detail;
};
Error messageRefused(std::string context, std::string detail);

}  // namespace nimbar::guest::result

namespace nimbar::guest::result {

// A failed system call: "<op>: <the error number's text, lower-case first letter>". The number
// stays with the error (`as<SystemError>()`) for callers that handle one case (EPIPE, EAGAIN).
struct SystemError : Detail {
  explicit SystemError(int n) : number(n) {}
  int number;
};
Error systemError(std::string_view op, int number);
// The error number's text alone, for callers that put their own words in front.
Error errnoError(int number);
// The number of the first SystemError in the chain, or 0.
int errnoOf(const Error& error) noexcept;

}  // namespace nimbar::guest::result
