#include "redact/redact.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <memory>
#include <random>

#include "base/hash.h"

namespace varnel::redact {
namespace {

// Fixtures are assembled from pieces so that no complete credential-shaped
// literal sits in the source tree.
std::string rep(char c, int n) { return std::string(n, c); }
const std::string kAnthropic = std::string("sk-") + "ant-api03-" + rep('A', 12) + "_x-Y";
const std::string kOpenAI = std::string("sk-") + "proj-" + rep('b', 24);
const std::string kOpenAIPlain = std::string("sk-") + rep('Q', 20);
const std::string kGithubFine = std::string("github_") + "pat_" + rep('1', 22) + "_abc";
const std::string kGithubClassic = std::string("gh") + "p_" + rep('Z', 36);
const std::string kGitlab = std::string("gl") + "pat-" + rep('k', 20);
const std::string kAwsId = std::string("AK") + "IA" + "ABCDEFGHIJ012345";
const std::string kAwsSecret = rep('a', 20) + "/+" + rep('9', 18);
const std::string kPem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAK\n-----END RSA PRIVATE KEY-----";

std::string marker(const std::string& kind) { return "[REDACTED:" + kind + "]"; }

TEST(RedactTest, EachKindIsReplacedAndReported) {
  struct Case {
    std::string secret;
    std::string kind;
  };
  const Case cases[] = {
      {kAnthropic, "anthropic_api_key"},      {kOpenAI, "openai_api_key"},
      {kOpenAIPlain, "openai_api_key"},       {kGithubFine, "github_fine_grained_pat"},
      {kGithubClassic, "github_pat"},         {std::string("gh") + "r_" + rep('m', 20), "github_pat"},
      {kGitlab, "gitlab_pat"},                {kAwsId, "aws_access_key_id"},
      {std::string("AS") + "IA" + rep('7', 16), "aws_access_key_id"},
      {kAwsSecret, "aws_secret_access_key"},
      {kPem, "private_key_pem"},
      {"-----BEGIN PRIVATE KEY-----\nx\n-----END OPENSSH PRIVATE KEY-----", "private_key_pem"},
  };
  for (const Case& c : cases) {
    Redacted r = Redact("token=" + c.secret + " end");
    EXPECT_EQ(r.text, "token=" + marker(c.kind) + " end") << c.secret;
    ASSERT_EQ(r.report.Hits.size(), 1u) << c.secret;
    EXPECT_EQ(r.report.Hits[0].Kind, c.kind);
    EXPECT_EQ(r.report.Hits[0].Fingerprint, fingerprint(c.secret));
  }
}

TEST(RedactTest, NearMissesAreLeftAlone) {
  const std::string texts[] = {
      "plain prompt: fix the failing test in parser.go",
      std::string("sk-") + "ant-" + rep('a', 9),           // too short
      std::string("sk-") + rep('a', 19),                    // too short
      "x" + kAwsId,                                         // no boundary before the prefix
      kAwsId + "9",                                         // 17 characters after the prefix
      rep('a', 41),                                         // 41 letters: no boundary at 40
      std::string("gh") + "x_" + rep('a', 30),              // not a token prefix
      "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
      "-----BEGIN PRIVATE KEY-----\nno end line",
  };
  for (const std::string& t : texts) {
    Redacted r = Redact(t);
    EXPECT_EQ(r.text, t);
    EXPECT_TRUE(r.report.Hits.empty()) << t;
  }
  EXPECT_EQ(DumpJson(Redact("nothing here").report.ToJson()), R"({"hits":null})");
}

TEST(RedactTest, OrderAndRepeatedSecrets) {
  // The Anthropic key is taken by its own pattern before the OpenAI one runs,
  // and hits come in replacement order: per kind, then text order.
  const std::string other = std::string("gl") + "pat-" + rep('z', 25);
  Redacted r = Redact(kGitlab + " " + kAnthropic + " " + other + " " + kGitlab);
  EXPECT_EQ(r.text, marker("gitlab_pat") + " " + marker("anthropic_api_key") + " " + marker("gitlab_pat") + " " +
                        marker("gitlab_pat"));
  ASSERT_EQ(r.report.Hits.size(), 4u);
  EXPECT_EQ(r.report.Hits[0].Kind, "anthropic_api_key");
  EXPECT_EQ(r.report.Hits[1].Fingerprint, fingerprint(kGitlab));
  EXPECT_EQ(r.report.Hits[2].Fingerprint, fingerprint(other));
  EXPECT_EQ(r.report.Hits[3].Fingerprint, r.report.Hits[1].Fingerprint);
}

TEST(RedactTest, CommitHashIsTakenForAnAwsSecret) {
  const std::string sha = "3f786850e387550fdab836ed7e6dc881de23001b";
  EXPECT_EQ(Redact("commit " + sha + ".").text, "commit " + marker("aws_secret_access_key") + ".");
}

TEST(RedactTest, PemBlocksAreReplacedSeparately) {
  Redacted r = Redact("a\n" + kPem + "\nmiddle\n" + kPem + "\nz");
  EXPECT_EQ(r.text, "a\n" + marker("private_key_pem") + "\nmiddle\n" + marker("private_key_pem") + "\nz");
  EXPECT_EQ(r.report.Hits.size(), 2u);
}

TEST(RedactTest, MarkersSurviveASecondPass) {
  Redacted once = Redact(kOpenAI + " " + kAwsSecret + " " + kPem);
  Redacted twice = Redact(once.text);
  EXPECT_EQ(twice.text, once.text);
  EXPECT_TRUE(twice.report.Hits.empty());
}

TEST(RedactTest, FingerprintAndReportJson) {
  EXPECT_EQ(fingerprint("abc"), "sha256:ba7816bf8f01cfea");
  EXPECT_EQ(fingerprint(kGitlab).size(), 23u);
  Redacted r = Redact(kGithubClassic);
  std::string fp = fingerprint(kGithubClassic);
  EXPECT_EQ(DumpJson(r.report.ToJson()), R"({"hits":[{"kind":"github_pat","fingerprint":")" + fp + R"("}]})");
  EXPECT_EQ(r.report.ToPayloadJson(), (Json{{"hits", Json::array({Json{{"kind", "github_pat"}, {"fingerprint", fp}}})}}));
  EXPECT_EQ(Redact("").report.ToPayloadJson(), (Json{{"hits", nullptr}}));
}

TEST(RedactTest, InvalidUtf8AroundSecretsIsKept) {
  const std::string text = "\xff\xfe " + kPem.substr(0, 32) + "\x80\n" + kPem.substr(32) + " \xc3";
  Redacted r = Redact(text);
  EXPECT_EQ(r.text, "\xff\xfe " + marker("private_key_pem") + " \xc3");
}

// The scan skips text that cannot hold a match; it must find exactly what a
// plain left-to-right scan of each pattern finds. Texts are built at random
// from pieces that sit at the edges of the patterns.
TEST(RedactTest, SameResultAsAPlainScan) {
  const std::vector<std::pair<std::string, std::string>> plain = {
      {"anthropic_api_key", R"(sk-ant-[A-Za-z0-9_\-]{10,})"},
      {"openai_api_key", R"(sk-(?:proj-)?[A-Za-z0-9_\-]{20,})"},
      {"github_fine_grained_pat", R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)"},
      {"github_pat", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{20,}\b)"},
      {"gitlab_pat", R"(\bglpat-[A-Za-z0-9_\-]{20,}\b)"},
      {"aws_access_key_id", R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)"},
      {"aws_secret_access_key", R"(\b[A-Za-z0-9/+]{40}\b)"},
      {"private_key_pem", R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)"},
  };
  ASSERT_EQ(Kinds().size(), plain.size());
  std::vector<std::unique_ptr<RE2>> compiled;
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  for (size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(Kinds()[i], plain[i].first);
    compiled.push_back(std::make_unique<RE2>(plain[i].second, opts));
  }
  const std::vector<std::string> pieces = {
      "sk-", "ant-", "proj-", "github_", "pat_", "gh", "p_", "s_", "glpat-", "AKIA", "ASIA", "ABCDEFGH",
      rep('a', 10), rep('Z', 20), rep('7', 16), "/", "+", "_", "-", " ", "\n", ".", "x", "\xff",
      "-----BEGIN ", "RSA ", "PRIVATE KEY-----", "-----END ", "[REDACTED:", "]"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), count(1, 40);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t n = count(rng); n > 0; --n) text += pieces[pick(rng)];

    std::string want = text;
    size_t want_hits = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
      want_hits += static_cast<size_t>(RE2::GlobalReplace(&want, *compiled[i], "[REDACTED:" + plain[i].first + "]"));
    }
    Redacted got = Redact(text);
    ASSERT_EQ(got.text, want) << "input: " << text;
    ASSERT_EQ(got.report.Hits.size(), want_hits) << "input: " << text;
  }
}

}  // namespace
}  // namespace varnel::redact
