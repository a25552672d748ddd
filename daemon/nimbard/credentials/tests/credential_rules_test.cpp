#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/nimbard/credentials/credential_rules.h"

namespace nimbar::daemon {
namespace {

template <class F>
std::string refusal(F f) {
  try {
    f();
  } catch (const NimbarError& e) {
    EXPECT_EQ(e.code(), NimbarError::Code::invalidState);
    return e.message();
  }
  return "passed";
}

TEST(CredentialRules, SlotNamesFormatsAndKinds) {
  for (const std::string& ok : {std::string("a"), std::string("0"), std::string("a-"), std::string("a--b"),
                                std::string(64, 'z')}) {
    EXPECT_TRUE(SlotName::isValid(ok)) << ok;
  }
  for (const std::string& bad : {std::string(), std::string("A"), std::string("-a"), std::string("a_b"),
                                 std::string(65, 'z')}) {
    EXPECT_FALSE(SlotName::isValid(bad)) << bad;
  }
  EXPECT_EQ(refusal([] { SlotName("Bad"); }),
            "A credential slot name uses lowercase letters, digits and hyphens, starts with a letter or digit and has "
            "at most 64 characters.");

  for (const std::string& ok : {std::string("{secret}"), std::string("Bearer {secret}"), std::string(32, '!') + "{secret}"}) {
    EXPECT_TRUE(CredentialKind::isValidFormat(ok)) << ok;
  }
  for (const std::string& bad : {std::string("{secret} "), std::string("{secret}{secret}"), std::string("x{secret}y"),
                                 std::string("Bearer"), std::string(33, '!') + "{secret}", std::string("\t{secret}")}) {
    EXPECT_FALSE(CredentialKind::isValidFormat(bad)) << bad;
  }
  const std::string token = "The header name is not a valid token.";
  EXPECT_EQ(refusal([] { CredentialKind::header(std::string(256, 'h'), "{secret}").validate(); }), "passed");
  EXPECT_EQ(refusal([] { CredentialKind::header(std::string(257, 'h'), "{secret}").validate(); }), token);
  EXPECT_EQ(refusal([] { CredentialKind::header("", "{secret}").validate(); }), token);
  EXPECT_EQ(refusal([] { CredentialKind::header("x y", "bad").validate(); }), token);  // the name is judged first
  EXPECT_EQ(refusal([] { CredentialKind::header("x", "bad").validate(); }),
            "The header format must be a prefix of at most 32 printable ASCII characters followed by {secret}, with "
            "nothing after it.");
  EXPECT_EQ(refusal([] { CredentialKind::header("Authorization", "Basic {secret}").validate(); }),
            "Use the basic auth kind for an Authorization Basic header.");
  EXPECT_EQ(refusal([] { CredentialKind::header("Authorization", "basic {secret}").validate(); }), "passed");
  EXPECT_EQ(CredentialKind::header("X", "Token {secret}").formatPrefix(), "Token ");
  EXPECT_EQ(CredentialKind::basicAuth().formatPrefix(), "");
}

TEST(CredentialRules, LabelsHostsPrefixesAndTheMarker) {
  const std::string label = "A credential label has 1 to 128 characters and no control characters.";
  EXPECT_EQ(refusal([] { CredentialStoreRules::validateLabel(std::string(128, 'l')); }), "passed");
  EXPECT_EQ(refusal([] { CredentialStoreRules::validateLabel(std::string(129, 'l')); }), label);
  EXPECT_EQ(refusal([] { CredentialStoreRules::validateLabel(""); }), label);
  EXPECT_EQ(refusal([] { CredentialStoreRules::validateLabel("a\nb"); }), label);
  EXPECT_EQ(refusal([] { CredentialStoreRules::validateLabel("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"); }), "passed");  // one emoji
  for (const std::string& ok : {std::string("a.b"), std::string("localhost.a"), std::string("mylocalhost"),
                                std::string("a.0xg"), std::string(63, 'a') + ".b"}) {
    EXPECT_TRUE(CredentialStoreRules::isValidHost(ok)) << ok;
  }
  for (const std::string& bad : {std::string("A.b"), std::string("a..b"), std::string("a.b."), std::string("-a.b"),
                                 std::string("a-.b"), std::string("a_b.c"), std::string("1.2.3.4"), std::string("a.0x1f"),
                                 std::string("a.0x"), std::string("localhost"), std::string("a.localhost"),
                                 std::string(64, 'a') + ".b"}) {
    EXPECT_FALSE(CredentialStoreRules::isValidHost(bad)) << bad;
  }
  EXPECT_EQ(refusal([] { CredentialStoreRules::validateHosts(std::vector<std::string>(33, "a.b")); }),
            "A credential slot names at most 32 hosts.");
  EXPECT_TRUE(Placeholder::isValidPrefix(std::string(32, 'P')));
  EXPECT_FALSE(Placeholder::isValidPrefix(std::string(33, 'P')));
  EXPECT_FALSE(Placeholder::isValidPrefix("a.b"));
  EXPECT_EQ(refusal([] { CredentialStoreRules::validatePlaceholderPrefix(""); }),
            "A placeholder prefix has 1 to 32 letters, digits, underscores or hyphens.");
  EXPECT_TRUE(HostKeychainLink::isMarker(HostKeychainLink::marker()));
  EXPECT_FALSE(HostKeychainLink::isMarker(Secret(std::string_view("utdnif-cvrg:jnhb-rhuyqmyf "))));
}

}  // namespace
}  // namespace nimbar::daemon
