#include "kit/run/bulk_frame.h"

#include <utility>

#include "kit/codec/record.h"
#include "kit/guest/guest_wire_error.h"
#include "kit/guest/wire_check.h"
#include "kit/unicode/utf8.h"

namespace nimbar {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The unsigned big-endian value of `width` bytes at `offset`, kept unsigned so a huge value is
// compared whole and never wraps negative.
std::uint64_t readUnsigned(const Bytes& b, std::size_t offset, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | std::to_integer<std::uint64_t>(b[offset + i]);
  return v;
}

void appendUnsigned(Bytes& out, std::int64_t value, int width) {
  const auto u = static_cast<std::uint64_t>(value);
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>((u >> shift) & 0xFF));
}

[[noreturn]] void refuse(std::string_view context, const std::string& detail) {
  throw GuestWireError::message(context, detail);
}

[[noreturn]] void refuseLength(const Bytes& p, std::string_view kind, std::string_view expected) {
  refuse(BulkFrame::context, std::string(kind) + " frame: " + std::to_string(p.size()) + " bytes, not " + std::string(expected));
}

constexpr std::size_t kFileHeader = static_cast<std::size_t>(BulkLimits::fileHeader);
constexpr std::size_t kPathBytes = static_cast<std::size_t>(BulkLimits::pathBytes);
constexpr std::size_t kEndLength = static_cast<std::size_t>(BulkLimits::endLength);

}  // namespace

void BulkFrame::validate() const {
  std::visit(Overload{[](const File& f) {
                        const WireCheck check("bulk, file");
                        check.string(f.path, "path", WireCheck::Characters::cleanRelativePath, BulkLimits::pathBytes);
                        check.integer(f.mode, "mode", {0, BulkLimits::modeMax});
                        check.integer(f.size, "size", {0, BulkLimits::fileBytes});
                      },
                      [](const Data& d) {
                        if (d.bytes.empty() || std::cmp_greater(d.bytes.size(), BulkLimits::payloadBytes))
                          refuse("bulk, data", std::to_string(d.bytes.size()) + " bytes, not 1 to " +
                                                   std::to_string(BulkLimits::payloadBytes));
                      },
                      [](const End& e) {
                        const WireCheck check("bulk, end");
                        check.integer(e.files, "files", {0, BulkLimits::files});
                        check.integer(e.bytes, "bytes", {0, BulkLimits::totalBytes});
                        check.integer(e.skipped, "skipped", {0, BulkLimits::skippedMax});
                      },
                      [](const Abort&) {}},
             value_);
}

Frame BulkFrame::frame() const {
  validate();
  Bytes payload;
  std::visit(Overload{[&](const File& f) {
                        appendUnsigned(payload, f.mode, 2);
                        appendUnsigned(payload, f.size, 8);
                        const Bytes path = toBytes(f.path);
                        payload.insert(payload.end(), path.begin(), path.end());
                      },
                      [&](const Data& d) { payload = d.bytes; },
                      [&](const End& e) {
                        appendUnsigned(payload, e.files, 4);
                        appendUnsigned(payload, e.bytes, 8);
                        appendUnsigned(payload, e.skipped, 4);
                      },
                      [](const Abort&) {}},
             value_);
  return Frame(type(), std::move(payload));
}

BulkFrame BulkFrame::decode(const Frame& frame) {
  const Bytes& p = frame.payload();
  auto made = [&]() -> BulkFrame {
    switch (frame.type()) {
      case BulkFrameType::file: {
        if (p.size() <= kFileHeader || p.size() > kFileHeader + kPathBytes) refuseLength(p, "file", "11 to 1034");
        const std::uint64_t size = readUnsigned(p, 2, 8);
        if (size > static_cast<std::uint64_t>(BulkLimits::fileBytes))
          refuse("bulk, file", "\"size\" is " + std::to_string(size) + ", more than " + std::to_string(BulkLimits::fileBytes));
        const std::string_view path = asText(std::span(p).subspan(kFileHeader));
        if (!unicode::isValidUTF8(path)) refuse("bulk, file", "\"path\" is not valid UTF-8");
        return File{std::string(path), static_cast<std::int64_t>(readUnsigned(p, 0, 2)), static_cast<std::int64_t>(size)};
      }
      case BulkFrameType::data: return Data{p};
      case BulkFrameType::end: {
        if (p.size() != kEndLength) refuseLength(p, "end", "16");
        const std::uint64_t bytes = readUnsigned(p, 4, 8);
        if (bytes > static_cast<std::uint64_t>(BulkLimits::totalBytes))
          refuse("bulk, end", "\"bytes\" is " + std::to_string(bytes) + ", more than " + std::to_string(BulkLimits::totalBytes));
        return End{static_cast<std::int64_t>(readUnsigned(p, 0, 4)), static_cast<std::int64_t>(bytes),
                   static_cast<std::int64_t>(readUnsigned(p, 12, 4))};
      }
      case BulkFrameType::abort:
        if (!p.empty()) refuseLength(p, "abort", "0");
        return Abort{};
      default: throw GuestWireError::unknownFrameType(frame.type());
    }
  }();
  made.validate();
  return made;
}

FrameDecoder BulkFrame::makeDecoder() { return FrameDecoder(BulkFrameType::allowed, BulkLimits::payloadBytes); }

}  // namespace nimbar

std::size_t std::hash<nimbar::BulkFrame>::operator()(const nimbar::BulkFrame& f) const noexcept {
  using nimbar::codec::hashMix;
  std::size_t h = f.value().index();
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, nimbar::BulkFrame::File>) {
          h = hashMix(hashMix(hashMix(h, std::hash<std::string>{}(c.path)), static_cast<std::size_t>(c.mode)),
                      static_cast<std::size_t>(c.size));
        } else if constexpr (std::is_same_v<C, nimbar::BulkFrame::Data>) {
          h = hashMix(h, std::hash<std::string_view>{}(nimbar::asText(c.bytes)));
        } else if constexpr (std::is_same_v<C, nimbar::BulkFrame::End>) {
          h = hashMix(hashMix(hashMix(h, static_cast<std::size_t>(c.files)), static_cast<std::size_t>(c.bytes)),
                      static_cast<std::size_t>(c.skipped));
        }
      },
      f.value());
  return h;
}
