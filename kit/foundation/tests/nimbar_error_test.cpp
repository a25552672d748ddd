#include "kit/foundation/nimbar_error.h"
#include "kit/foundation/error_json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

namespace nimbar::test {
namespace {

using Code = NimbarError::Code;

Diagnostic diag(Diagnostic::Severity severity, std::string problem = "bad") {
  Diagnostic d{"/nowhere/x.yaml", 1, 2, "k", std::move(problem)};
  d.severity = severity;
  return d;
}

TEST(NimbarError, ConfigInvalidSummarisesCounts) {
  using enum Diagnostic::Severity;
  struct Case {
    std::vector<Diagnostic> list;
    const char* message;
  };
  const Case cases[] = {
      {{}, "The configuration is not valid."},
      {{diag(error)}, "The configuration is not valid: 1 error."},
      {{diag(warning)}, "The configuration is not valid: 1 warning."},
      {{diag(error), diag(error)}, "The configuration is not valid: 2 errors."},
      {{diag(warning), diag(error), diag(warning)}, "The configuration is not valid: 1 error, 2 warnings."},
      {{diag(warning), diag(warning), diag(warning)}, "The configuration is not valid: 3 warnings."},
      {{diag(error), diag(error), diag(error), diag(error), diag(warning)},
       "The configuration is not valid: 4 errors, 1 warning."},
  };
  for (const auto& c : cases) {
    const auto e = NimbarError::configInvalid(c.list);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.code(), Code::configInvalid);
    EXPECT_EQ(e.diagnostics(), c.list);
  }
  EXPECT_EQ(NimbarError::configInvalid({diag(error)}, "").message(), "");
  EXPECT_EQ(NimbarError(Code::notFound, "The run does not exist.").diagnostics().size(), 0u);
}

TEST(NimbarError, DescriptionAddsRenderedDiagnostics) {
  const NimbarError plain(Code::conflict, "It is already under way.");
  EXPECT_STREQ(plain.what(), "It is already under way.");
  EXPECT_EQ(plain.description(), plain.message());

  Diagnostic hinted = diag(Diagnostic::Severity::warning, "odd");
  hinted.hint = "fix it";
  const auto e = NimbarError::configInvalid({diag(Diagnostic::Severity::error), hinted}, "Bad settings.");
  EXPECT_EQ(e.errorDescription(), "Bad settings.");
  EXPECT_EQ(e.description(),
            "Bad settings.\n/nowhere/x.yaml:1:2: error: k: bad\n/nowhere/x.yaml:1:2: warning: k: odd\n  hint: fix it");
  std::ostringstream printed;
  printed << e;
  EXPECT_EQ(printed.str(), e.description());
}

TEST(NimbarError, EqualityAndHashFollowOrderedFields) {
  const auto a = NimbarError::configInvalid({diag(Diagnostic::Severity::error), diag(Diagnostic::Severity::warning)}, "m");
  const auto b = NimbarError::configInvalid({diag(Diagnostic::Severity::warning), diag(Diagnostic::Severity::error)}, "m");
  EXPECT_NE(a, b);
  EXPECT_NE(NimbarError(Code::notFound, "m"), NimbarError(Code::internal, "m"));
  std::unordered_set<NimbarError> set{a, NimbarError(Code::notFound, "m")};
  EXPECT_TRUE(set.contains(NimbarError(Code::notFound, "m")));
  EXPECT_FALSE(set.contains(b));
}

TEST(NimbarError, CodeTextsAreExactNames) {
  const char* names[] = {"notFound",      "invalidState", "capacity", "imageMissing", "imageBuildFailed",
                         "configInvalid", "credentialMissing", "shareRefused", "conflict", "internal"};
  const auto cases = enumCases<Code>();
  ASSERT_EQ(cases.size(), std::size(names));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(enumText(cases[i]), names[i]);
    EXPECT_EQ(enumFrom<Code>(names[i]), cases[i]);
  }
  EXPECT_FALSE(enumFrom<Code>("NotFound").has_value());
}

TEST(NimbarError, JSONWritesDiagnosticsOnlyUnderConfigInvalid) {
  EXPECT_EQ(encodeJSON(NimbarError(Code::notFound, "The run does not exist.")),
            R"({"code":"notFound","message":"The run does not exist."})");
  EXPECT_EQ(encodeJSON(NimbarError::configInvalid({})),
            R"({"code":"configInvalid","diagnostics":[],"message":"The configuration is not valid."})");
  const auto e = NimbarError::configInvalid({diag(Diagnostic::Severity::warning)}, "x");
  EXPECT_EQ(decodeJSON<NimbarError>(encodeJSON(e)), e);
  // Writing an error never fails, even when its texts quote bytes that are not UTF-8.
  EXPECT_EQ(encodeJSON(NimbarError(Code::notFound, "No file a\xff.")), R"({"code":"notFound","message":"No file a)"
                                                                         "\xEF\xBF\xBD"
                                                                         R"(."})");
}

TEST(NimbarError, JSONReadingRules) {
  EXPECT_EQ(decodeJSON<NimbarError>(R"({"code":"notFound","message":"m","diagnostics":[],"extra":1})"),
            NimbarError(Code::notFound, "m"));
  EXPECT_EQ(decodeJSON<NimbarError>(R"({"code":"configInvalid","message":"m"})"), NimbarError::configInvalid({}, "m"));
  EXPECT_EQ(decodeJSON<NimbarError>(R"({"code":"configInvalid","message":"m","diagnostics":null})"),
            NimbarError::configInvalid({}, "m"));

  const std::string oneDiagnostic =
      R"([{"filePath":"f","line":1,"column":1,"keyPath":"","problem":"p","severity":"error","keyPathRole":"label"}])";
  struct Case {
    std::string text;
    codec::DecodeFailure failure;
    const char* path;
  };
  const Case cases[] = {
      {R"({"code":"notFound","message":"m","diagnostics":)" + oneDiagnostic + "}", codec::DecodeFailure::dataCorrupted,
       "diagnostics"},
      {R"({"code":"NotFound","message":"m"})", codec::DecodeFailure::dataCorrupted, "code"},
      {R"({"code":1,"message":"m"})", codec::DecodeFailure::typeMismatch, "code"},
      {R"({"message":"m"})", codec::DecodeFailure::keyNotFound, ""},
      {R"({"code":"internal"})", codec::DecodeFailure::keyNotFound, ""},
      {R"({"code":"internal","message":null})", codec::DecodeFailure::valueNotFound, "message"},
      {R"({"code":"configInvalid","message":"m","diagnostics":[{}]})", codec::DecodeFailure::keyNotFound,
       "diagnostics/0"},
      {R"(["internal"])", codec::DecodeFailure::typeMismatch, ""},
  };
  for (const auto& c : cases) {
    try {
      decodeJSON<NimbarError>(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const codec::DecodeError& e) {
      EXPECT_EQ(e.failure(), c.failure) << c.text << " -> " << e.what();
      EXPECT_EQ(e.pathText(), c.path) << c.text << " -> " << e.what();
    }
  }
  try {
    decodeJSON<NimbarError>(cases[0].text);
  } catch (const codec::DecodeError& e) {
    EXPECT_EQ(e.description(), "only configInvalid carries diagnostics, not notFound");
  }
}

}  // namespace
}  // namespace nimbar::test
