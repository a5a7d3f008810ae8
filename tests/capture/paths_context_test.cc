/*
 * Tests for path cleanup, runtime-source normalization, rollout context updates and rollout file
 * naming. The path helpers turn path text found in a log into forward-slash, lexically cleaned
 * form. The context helpers then fill RolloutContext fields from session metadata, keeping earlier
 * values when new ones are empty.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/platform.h"
#include "capture/codex_files.h"
#include "capture/context.h"
#include "capture/paths.h"
#include "testing/temp_dir.h"

namespace varnel::capture {
namespace {

TEST(PathsTest, CleanLogPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  C:\\Users\\dev\\repo\\  ", "C:/Users/dev/repo"},
      {"\\\\server\\share", "/server/share"},
      {"   ", ""},
      {"", ""},
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {".", "."},
      {"/", "/"},
  };
  // Text is trimmed, backslashes become slashes, and a doubled leading separator collapses to one.
  // . and .. are resolved lexically: .. at the root is dropped, but kept at the front of a
  // relative path.
  for (const auto& c : cases) EXPECT_EQ(cleanLogPath(c.in), c.want) << c.in;
}

TEST(PathsTest, RepoRefFromPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\Users\\dev\\repo", "repo"}, {"/", ""},       {".", ""},     {"", ""},
      {"/work/<repo>", "repo"},         {"/work/r/", "r"}, {"C:", "C:"}, {"/w/<>", ""},
  };
  // The result is the last element with angle brackets removed. Root, dot and empty give nothing,
  // and a bare drive stays as it is.
  for (const auto& c : cases) EXPECT_EQ(repoRefFromPath(c.in), c.want) << c.in;
}

TEST(PathsTest, HasPathPrefixIsElementWiseAndCaseSensitive) {
  // Matching is per element, so /a/bc does not start with /a/b.
  EXPECT_FALSE(hasPathPrefix("C:/a/bc", "C:/a/b"));
  EXPECT_TRUE(hasPathPrefix("C:/a/b/", "C:/a/b"));
  EXPECT_TRUE(hasPathPrefix("C:/a/b/c", "C:/a/b/"));
  EXPECT_FALSE(hasPathPrefix("C:/A/b", "C:/a"));
  EXPECT_FALSE(hasPathPrefix("C:/a", "C:/a/b"));
}

TEST(PathsTest, IsAbsPathLike) {
  EXPECT_TRUE(isAbsPathLike("/x"));
  EXPECT_TRUE(isAbsPathLike("c:/x"));
  // A drive letter counts as absolute only when a slash follows it.
  EXPECT_FALSE(isAbsPathLike("c:x"));
  EXPECT_FALSE(isAbsPathLike("1:/x"));
  EXPECT_FALSE(isAbsPathLike("x/y"));
  EXPECT_FALSE(isAbsPathLike(""));
}

// Whatever Codex wrote, the result never climbs out of the repository and
// never carries an absolute path.
TEST(PathsTest, NormalizeRepoRelativePath) {
  const char* root = "C:\\Users\\dev\\repo";
  struct Case {
    const char* path;
    const char* root;
    const char* want;
  } cases[] = {
      {"C:\\Users\\dev\\repo\\src\\main.go", root, "src/main.go"},
      {"D:/other/x.go", root, "x.go"},
      {"../../etc/passwd", "", "etc/passwd"},
      {"C:\\Users\\dev\\repo", root, ""},
      {"C:\\Users\\dev\\repo2\\a.go", root, "a.go"},
      {"src/../../../x", root, "x"},
      {"  ", root, ""},
      {"/etc/", "", "etc"},
      {"\\\\server\\share\\f.txt", root, "f.txt"},
  };
  // Paths under the root become relative to it, and the root itself gives empty. Absolute paths
  // outside the root keep only their last element. Relative paths are cleaned with any leading ..
  // dropped.
  for (const auto& c : cases) EXPECT_EQ(normalizeRepoRelativePath(c.path, c.root), c.want) << c.path;
  EXPECT_EQ(cleanRelativePath("/../.."), "");
  // Leading .. elements are removed, leaving empty when nothing else remains.
  EXPECT_EQ(cleanRelativePath("..\\a\\b"), "a/b");
}

TEST(ContextTest, NormalizeRuntimeSource) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Visual Studio CODE ", "vscode"}, {"exec", ""},       {"Terminal", "cli"},
      {"codex desktop app", "desktop_app"}, {"vs_code", "vscode"}, {"", ""},
  };
  // Sources are trimmed and matched case-insensitively against a short set of known names. exec
  // and empty map to nothing.
  for (const auto& c : cases) EXPECT_EQ(normalizeRuntimeSource(c.in), c.want) << c.in;
}

TEST(ContextTest, SourceStringFromRaw) {
  Json obj = Json::parse(R"({"subagent":"review"})"), num = 3, null, str = " cli ";
  EXPECT_EQ(sourceStringFromRaw(nullptr), "");
  EXPECT_EQ(sourceStringFromRaw(&obj), "");
  EXPECT_EQ(sourceStringFromRaw(&num), "");
  EXPECT_EQ(sourceStringFromRaw(&null), "");
  // Only a JSON string is returned, and it is not trimmed.
  EXPECT_EQ(sourceStringFromRaw(&str), " cli ");
}

TEST(ContextTest, ApplySessionMetaMovesRuntimeTimeOnlyForCliVersion) {
  Time t1 = *ParseRFC3339("2026-12-10T10:00:00+02:00");
  Time t2 = *ParseRFC3339("2026-12-10T11:00:00Z");
  Time t3 = *ParseRFC3339("2026-12-10T12:00:00Z");

  RolloutContext ctx;
  // The first call fills every field and takes its time as the runtime time.
  applySessionMeta(&ctx, "s1", "C:\\w\\repo\\", "0.97.0", "codex_cli_rs", "vscode", t1);
  EXPECT_EQ(ctx.SessionID, "s1");
  EXPECT_EQ(ctx.CWD, "C:/w/repo");
  EXPECT_EQ(ctx.RepoRef, "repo");
  EXPECT_EQ(ctx.Source, "vscode");
  EXPECT_EQ(ctx.RuntimeAt, t1);
  EXPECT_EQ(ctx.RuntimeAt.utc_offset_seconds(), 7200);  // kept as written

  applySessionMeta(&ctx, "", "", "", "codex_exec", "", t2);  // originator only
  EXPECT_EQ(ctx.Originator, "codex_exec");
  // An originator alone does not move the runtime time, and empty values keep the earlier fields.
  EXPECT_EQ(ctx.RuntimeAt, t1);
  EXPECT_EQ(ctx.SessionID, "s1");

  applySessionMeta(&ctx, "", "", "0.98.0", "", "unknown", t3);
  EXPECT_EQ(ctx.CLIVersion, "0.98.0");
  // A CLI version moves the runtime time.
  EXPECT_EQ(ctx.RuntimeAt, t3);
  EXPECT_EQ(ctx.Source, "vscode");  // an unknown source does not clear it
  EXPECT_EQ(ctx.CWD, "C:/w/repo");

  RolloutContext fresh;
  applySessionMeta(&fresh, "", "", "", "", "desktop", t2);
  EXPECT_EQ(fresh.RuntimeAt, t2);  // a source alone sets the first runtime time
}

TEST(ContextTest, ApplyCWDEmptyKeepsBlankClears) {
  RolloutContext ctx;
  applyCWD(&ctx, "/w/a");
  // An empty CWD keeps the previous value, while a whitespace-only one clears both CWD and
  // RepoRef.
  applyCWD(&ctx, "");
  EXPECT_EQ(ctx.CWD, "/w/a");
  EXPECT_EQ(ctx.RepoRef, "a");
  applyCWD(&ctx, "  ");
  EXPECT_EQ(ctx.CWD, "");
  EXPECT_EQ(ctx.RepoRef, "");
}

TEST(CodexFilesTest, NamesAndDateDirectories) {
  // A name must start with lowercase rollout- and end exactly in .jsonl.
  EXPECT_TRUE(IsRolloutFileName("rollout-2026-01-05T14-56-14-abc.jsonl"));
  EXPECT_FALSE(IsRolloutFileName("Rollout-x.jsonl"));
  EXPECT_FALSE(IsRolloutFileName("rollout-x.jsonl.bak"));
  EXPECT_FALSE(IsRolloutFileName("rollout-x.JSONL"));

  std::filesystem::path home = "/h/.codex";
  auto sessions = SessionsDir(home);
  EXPECT_EQ(sessions, std::filesystem::path("/h/.codex/sessions"));
  EXPECT_EQ(HistoryFilePath(home), std::filesystem::path("/h/.codex/history.jsonl"));
  // A date is read only from year/month/day directories under sessions. Archived files, impossible
  // dates and files directly in sessions give none.
  auto date = RolloutDirDate(sessions, sessions / "2025/01/05/rollout-a.jsonl");
  ASSERT_TRUE(date.has_value());
  EXPECT_EQ(FormatRFC3339(*date), "2025-01-05T00:00:00Z");
  EXPECT_FALSE(RolloutDirDate(sessions, ArchivedSessionsDir(home) / "rollout-a.jsonl").has_value());
  EXPECT_FALSE(RolloutDirDate(sessions, sessions / "2025/02/31/rollout-a.jsonl").has_value());
  EXPECT_FALSE(RolloutDirDate(sessions, sessions / "rollout-a.jsonl").has_value());

  // The home variable is set for this scope only, so CodexHomeDir resolves under it.
  testing::ScopedEnv env(platform::kHomeVariable, "/home/u");
  auto codex_home = CodexHomeDir();
  ASSERT_TRUE(codex_home.ok());
  EXPECT_EQ(*codex_home, std::filesystem::path("/home/u/.codex"));
}

}  // namespace
}  // namespace varnel::capture
