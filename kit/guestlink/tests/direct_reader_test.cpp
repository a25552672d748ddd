#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "kit/guestlink/direct_reader.h"
#include "kit/guestlink/endpoint.h"

namespace nimbar::guestlink {
namespace {

// Every event and frame a step held, as text, so two runs can be compared whole.
std::string render(const Step& step) {
  std::string out;
  for (const auto& f : step.send) out += "send " + encodeFrame(f) + "\n";
  for (const auto& e : step.events) {
    out += "event " + std::to_string(e.index());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, StreamData>) out += " " + std::to_string(v.stream) + " " + v.bytes;
          if constexpr (std::is_same_v<T, LinkFault>) out += " " + std::string(describe(v.fault));
          if constexpr (std::is_same_v<T, StreamClosed>) out += " " + std::to_string(v.stream);
        },
        e);
    out += "\n";
  }
  return out;
}

struct Host {
  Endpoint ep{Side::host, [n = std::uint64_t{1}]() mutable { return n++; }};
  Step step;
  std::string log;
  Host() {
    ep.start(step);
    flush();
  }
  void flush() {
    log += render(step);
    step.clear();
  }
};

// What a guest sends: its hello naming host nonce 1, then the caller's frames for stream 1.
std::string guestBytes(std::mt19937& gen) {
  std::string bytes = "\x07junk before the hello";
  appendFrame(bytes, Frame::makeHello({77, 1}));
  appendFrame(bytes, Frame::makeAccept(1));
  for (int i = 0; i < 6; ++i) {
    std::string payload(1 + gen() % 65536, '\0');
    for (auto& c : payload) c = static_cast<char>(gen());
    appendFrame(bytes, Frame::makeData(1, payload));
  }
  appendFrame(bytes, Frame::makeCredit(1, 100));
  // A header fault inside the stream, garbage, and a fresh hello to resynchronise on.
  bytes += std::string("\0\0\0\x05\x63\0\0\0\x01", 9);
  bytes += "garbage";
  appendFrame(bytes, Frame::makeHello({78, 0}));
  appendFrame(bytes, Frame::makeHello({78, 2}));
  appendFrame(bytes, Frame::makeData(9, "after"));
  appendFrame(bytes, Frame::makeEof(1));
  return bytes;
}

TEST(DirectReader, DoesWhatTheDecoderDoesOverTheSameBytesInAnySplit) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 gen(seed);
    const std::string bytes = guestBytes(gen);

    Host reference;
    reference.ep.receive(bytes.substr(0, 60), reference.step);  // through the hello
    reference.flush();
    reference.ep.session().open(1020, reference.step);
    reference.flush();
    reference.ep.receive(bytes.substr(60), reference.step);
    reference.flush();
    ASSERT_NE(reference.log.find("event 6 1 "), std::string::npos);  // data was delivered
    ASSERT_NE(reference.log.find("event 1 "), std::string::npos);    // and a fault found

    Host direct;
    DirectReader reader(Side::host);
    std::size_t at = 0, limit = 60;
    const DirectReader::Recv recv = [&](char* buf, std::size_t size, bool peek) -> ssize_t {
      const std::size_t most = std::min({size, limit - at, static_cast<std::size_t>(1 + gen() % 70000)});
      if (most == 0) {
        errno = EAGAIN;
        return -1;
      }
      std::copy_n(bytes.data() + at, most, buf);
      if (!peek) at += most;
      return static_cast<ssize_t>(most);
    };
    while (reader.read(direct.ep, recv, direct.step) > 0) direct.flush();
    direct.flush();
    ASSERT_EQ(at, 60u);
    direct.ep.session().open(1020, direct.step);
    direct.flush();
    limit = bytes.size();
    while (reader.read(direct.ep, recv, direct.step) > 0) direct.flush();
    direct.flush();
    EXPECT_EQ(at, bytes.size());
    ASSERT_EQ(direct.log, reference.log) << "seed " << seed;
  }
}

}  // namespace
}  // namespace nimbar::guestlink
