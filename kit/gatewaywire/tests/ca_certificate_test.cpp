// The CA certificate record and the common-name check, on certificates made here.
#include <gtest/gtest.h>

#include "kit/gatewaywire/ca_certificate.h"
#include "kit/gatewaywire/record_decode.h"
#include "kit/gatewaywire/tests/certificates.h"
#include "kit/gatewaywire/tests/samples.h"

namespace nimbar {
namespace {

using testing::CertificateSpec;
using testing::makeCertificatePEM;

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out + "\"";
}

std::string decodeCertificate(const std::string& pem) {
  const std::string payload =
      R"({"version":1,"type":"ca-certificate","body":{"certificate":)" + jsonString(pem) + "}}";
  auto r = GatewayWire::decodeRecord(testing::bytesOf(payload));
  if (!r.ok()) return r.error().description();
  EXPECT_EQ(std::get<GatewayCACertificate>(r->value).pem, pem);
  return "ok";
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The same base64 in lines of 76 characters.
std::string rewrapped(const std::string& pem, std::size_t width) {
  const std::string header = "-----BEGIN CERTIFICATE-----\n", footer = "-----END CERTIFICATE-----\n";
  std::string body = pem.substr(header.size(), pem.size() - header.size() - footer.size());
  body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
  std::string out = header;
  for (std::size_t i = 0; i < body.size(); i += width) out += body.substr(i, width) + "\n";
  return out + footer;
}

TEST(CACertificate, AcceptsOnlyOneP256CAInTheOneForm) {
  const std::string good = makeCertificatePEM({});
  const std::string notOne = "message refused: certificate: not exactly one PEM certificate";
  const struct {
    std::string pem;
    std::string want;
  } cases[] = {
      {good, "ok"},
      {replaceAll(good, "\n", "\r\n"), notOne},
      {good.substr(0, good.size() - 1), notOne},
      {rewrapped(good, 76), notOne},
      {replaceAll(good, "\n-----END", "\n\n-----END"), notOne},
      {good + good, notOne},
      {"junk\n" + good, notOne},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", notOne},
      {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", notOne},
      {makeCertificatePEM({.constraints = CertificateSpec::Constraints::leaf}), "message refused: certificate: not a CA certificate"},
      {makeCertificatePEM({.constraints = CertificateSpec::Constraints::none}), "message refused: certificate: not a CA certificate"},
      {makeCertificatePEM({.version1 = true}), "message refused: certificate: not a CA certificate"},
      {makeCertificatePEM({.key = CertificateSpec::Key::rsa, .constraints = CertificateSpec::Constraints::leaf}),
       "message refused: certificate: not a CA certificate"},
      {makeCertificatePEM({.key = CertificateSpec::Key::rsa}), "message refused: certificate: not for an ECDSA P-256 key"},
      {makeCertificatePEM({.key = CertificateSpec::Key::p384}), "message refused: certificate: not for an ECDSA P-256 key"},
      {"", "message refused: certificate: empty"},
      {std::string(16385, 'A'), "message refused: certificate: longer than 16384 bytes"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(decodeCertificate(cases[i].pem), cases[i].want) << "case " << i;
}

TEST(CACertificate, BodyKeys) {
  auto decode = [](const std::string& body) {
    auto r = GatewayWire::decodeRecord(testing::bytesOf(R"({"version":1,"type":"ca-certificate","body":)" + body + "}"));
    return r.ok() ? std::string("ok") : r.error().description();
  };
  EXPECT_EQ(decode("{}"), "frame does not match the schema: $.body: missing field certificate");
  EXPECT_EQ(decode(R"({"certificate":"x","other":1})"), "frame does not match the schema: $.body: unknown field");
  EXPECT_EQ(decode(R"({"certificate":5})"), "frame does not match the schema: $.body.certificate: want a string");
}

TEST(CACertificate, CommonNameNamesThisRun) {
  const std::string refused = "message refused: certificate: common name does not name this run";
  const struct {
    std::string pem;
    std::string run;
    std::string want;
  } cases[] = {
      {makeCertificatePEM({}), "r1", "ok"},
      {makeCertificatePEM({.commonNames = {"Nimbar Run r10"}}), "r1", refused},
      {makeCertificatePEM({.commonNames = {"Nimbar Run r1"}}), "r10", refused},
      {makeCertificatePEM({.commonNames = {}}), "r1", refused},
      {makeCertificatePEM({.commonNames = {"Nimbar Run r1", "Nimbar Run r1"}}), "r1", refused},
      {makeCertificatePEM({.commonNames = {std::string("Nimbar Run r1\0x", 15)}}), "r1", refused},
      {"not a certificate", "r1", refused},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(testing::outcome(GatewayWire::checkCommonName(cases[i].pem, cases[i].run)), cases[i].want) << "case " << i;
}

}  // namespace
}  // namespace nimbar
