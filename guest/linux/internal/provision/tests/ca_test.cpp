#include "guest/linux/internal/provision/ca.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "guest/linux/internal/provision/fake_command.h"
#include "guest/linux/internal/provision/tests/test_pem.h"
#include "guest/linux/internal/run/tests/temp_root.h"

namespace nimbar::guest::provision {
namespace {

using run::testing::TempRoot;

std::string errorOf(const result::Status& s) { return s ? std::string("ok") : s.error().text(); }

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(CheckPEM, AcceptsOnlyCertificateBlocksWithBlankSpaceAround) {
  std::string key;
  const std::string a = testing::makeCertificate("Nimbar Build A", &key);
  const std::string b = testing::makeCertificate("Nimbar Build B");
  std::string noEnd = a.substr(0, a.find("-----END"));
  std::string badBase64 = a;
  badBase64[40] = '*';
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", "", "the build CA holds no PEM certificate"},
      {"blank only", " \r\n\t\n", "the build CA holds no PEM certificate"},
      {"one", a, "ok"},
      {"two in a row", a + b, "ok"},
      {"blank lines around", "\n\n  " + a + "\n\t\n" + b + "\n", "ok"},
      {"CRLF line ends", crlf(a), "ok"},
      {"another block type after", a + key,
       "the build CA holds a PEM block of type \"PRIVATE KEY\", not CERTIFICATE"},
      {"text after the block", a + "trailing words\n", "the build CA holds text outside its PEM blocks"},
      {"text before the block", "hello\n" + a, "the build CA holds text outside its PEM blocks"},
      {"no END line", noEnd, "the build CA holds a broken PEM block"},
      {"END of another type", a.substr(0, a.find("-----END")) + "-----END X509 CRL-----\n",
       "the build CA holds a broken PEM block"},
      {"not base64", badBase64, "the build CA holds a broken PEM block"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(checkPEM(c.text)), c.want) << c.name;
  const auto parsed = checkPEM(garbage);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().text().starts_with("the build CA is not a valid certificate: x509: ")) << parsed.error().text();
}

TEST(CAInstall, EmptyInstallsNothingAndRunsNothing) {
  TempRoot root;
  FakeCommand runner;
  CA ca{root.path(), &runner};
  EXPECT_TRUE(ca.Install(task::Context(), ""));
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(underRoot(root.path(), BuildCAPath)));
}

TEST(CAInstall, WritesTheCertificateAndRefreshesTheStore) {
  TempRoot root;
  FakeCommand runner;
  CA ca{root.path(), &runner};
  const std::string pem = testing::makeCertificate("Nimbar Build");
  ASSERT_TRUE(ca.Install(task::Context(), pem));
  const std::string target = underRoot(root.path(), BuildCAPath);
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), pem);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(target + ".new"));
  EXPECT_EQ(runner.calls(), std::vector<std::string>{"update-ca-certificates"});
}

TEST(CAInstall, RefusesBeforeWritingAndWrapsTheRefreshFailure) {
  TempRoot root;
  FakeCommand runner([](const std::string&, const std::vector<std::string>&) -> result::Result<std::string> {
    return exitError(1, "  cannot rehash\n");
  });
  CA ca{root.path(), &runner};
  EXPECT_EQ(errorOf(ca.Install(task::Context(), "not a certificate")), "the build CA holds text outside its PEM blocks");
  EXPECT_FALSE(std::filesystem::exists(underRoot(root.path(), BuildCAPath)));
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(errorOf(ca.Install(task::Context(), testing::makeCertificate("x"))),
            "update-ca-certificates: exit status 1: cannot rehash");
}

TEST(CAInstall, AFailedRenameLeavesNoTemporaryFile) {
  TempRoot root;
  // A folder in the certificate's place makes the rename fail.
  std::filesystem::create_directories(underRoot(root.path(), BuildCAPath) + "/occupied");
  CA ca{root.path(), nullptr};
  EXPECT_FALSE(ca.Install(task::Context(), testing::makeCertificate("x")));
  EXPECT_FALSE(std::filesystem::exists(underRoot(root.path(), BuildCAPath) + ".new"));
}

}  // namespace
}  // namespace nimbar::guest::provision
