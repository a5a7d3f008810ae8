/*
 * Exercises the git commit collector against real repositories built in a temporary directory and
 * against hand-written git output. The GitRepoTest fixture keeps git away from the machine's
 * configuration, makes commits with chosen authors, committers and dates, and registers the
 * repository the way a session would. Tests then call scanGitCommits with an injected time and a
 * Recorder in place of the event handler, and inspect the gitRepoState left in State.
 * GitProcessesStarted is read before and after calls to prove when no git process runs. Pure
 * helpers (parsing, numstat counts, subject trimming, e-mail filtering, back-off, event building)
 * are checked without a repository.
 */
#include "collector/git.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace varnel::collector {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lower-case form of the address the constructor configures in mixed case; scans store the
// configured address lower-cased, so checks against repo.user_email compare with this constant.
constexpr char kMe[] = "me@example.com";

// A real repository in a temporary directory, isolated from the machine's
// git configuration. Commits get explicit authors, committers and dates.
class GitRepoTest : public ::testing::Test {
 protected:
  // The ScopedEnv initializers call tmp_.path(), which works only because tmp_ is declared before
  // them. GIT_CONFIG_GLOBAL, GIT_CONFIG_NOSYSTEM and HOME together keep user and system git
  // settings out of the test.
  GitRepoTest()
      : global_config_("GIT_CONFIG_GLOBAL", (tmp_.path() / "gitconfig").string()),
        no_system_("GIT_CONFIG_NOSYSTEM", "1"),
        home_("HOME", tmp_.path().string()) {
    // The global config variable must name an existing file; an empty file means no global
    // settings.
    tmp_.WriteFile("gitconfig", "");
    repo_ = tmp_.path() / "repo";
    fs::create_directories(repo_ / "src" / "deep");
    // Fixing the initial branch to main makes the branch payload and the unborn-branch check
    // independent of git's default.
    Git({"init", "-q", "-b", "main"});
    Git({"config", "user.name", "Me"});
    Git({"config", "user.email", "Me@Example.com"});
    // Discovery reports the canonical top level, so the expected root is canonicalised too; a
    // temporary directory reached through a symlink would otherwise compare unequal.
    root_ = fs::canonical(repo_).string();
  }

  // Runs git against repo_ with extra environment entries, stderr folded into the output. A launch
  // failure or a non-zero exit fails the test; the result is the raw output, empty when git could
  // not be started.
  std::string Git(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"git", "-C", repo_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = env;
    options.merge_stderr = true;
    auto out = RunProcess(argv, options);
    EXPECT_TRUE(out.ok()) << out.error().message();
    if (!out.ok()) return "";
    EXPECT_EQ(out->exit_code, 0) << out->output;
    return std::string(out->output);
  }

  // Writes the files and commits them; returns the new HEAD.
  std::string Commit(const std::string& subject, const std::map<std::string, std::string>& files,
                     const std::string& author_email = kMe, const std::string& committer_email = kMe,
                     Time when = Time::Now().Add(-std::chrono::hours(1))) {
    // Paths are relative to the repository, and add -A stages every written file. --allow-empty
    // below lets a commit with unchanged contents still succeed.
    for (const auto& [name, content] : files) tmp_.WriteFile("repo/" + name, content);
    Git({"add", "-A"});
    const std::string date = FormatRFC3339(when);
    // Author and committer dates are both set to when, so the commit time the scanner sees is
    // controlled. The author name depends only on whether author_email is kMe, and the committer
    // name is a fixed text that the leak check later looks for.
    Git({"commit", "-q", "--allow-empty", "-m", subject},
        {"GIT_AUTHOR_NAME=" + std::string(author_email == kMe ? "Me Myself" : "Someone Else"),
         "GIT_AUTHOR_EMAIL=" + author_email, "GIT_COMMITTER_NAME=Committer Person", "GIT_COMMITTER_EMAIL=" + committer_email,
         "GIT_AUTHOR_DATE=" + date, "GIT_COMMITTER_DATE=" + date});
    return Head();
  }

  // Returns the full HEAD hash with the trailing line end removed, ready to compare with
  // cursor_sha.
  std::string Head() {
    std::string out = Git({"rev-parse", "HEAD"});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // Registers the repository from a subdirectory, as a session would.
  gitRepoState& Register(State& state) {
    GitRepoDiscovery discovery;
    registerGitRepoCandidate(state, (repo_ / "src").string(), discovery);
    EXPECT_EQ(state.git_repos.size(), 1u);
    return state.git_repos.begin()->second;
  }

  // Event handler for scans: the call whose zero-based index equals refuse_at returns an error and
  // is not stored, and every other call is stored. calls counts refused attempts too, so with
  // refuse_at = 1 only the second event ever fails, and a retry in a later pass is accepted.
  struct Recorder {
    std::vector<event::Event> events;
    int refuse_at = -1;  // index of the call to refuse
    int calls = 0;
    Error operator()(const event::Event& e) {
      if (calls++ == refuse_at) return Error::New("buffer full");
      events.push_back(e);
      return Error();
    }
  };

  // Subject of each event in order, or an empty string where the payload has none.
  static std::vector<std::string> Subjects(const std::vector<event::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Payload.value("subject", ""));
    return out;
  }

  testing::TempDir tmp_;
  testing::ScopedEnv global_config_;
  testing::ScopedEnv no_system_;
  testing::ScopedEnv home_;
  fs::path repo_;
  std::string root_;
};

// Surrounding spaces, a trailing slash and a .. component are resolved before lookup, so both
// candidates land on one entry. It is keyed by root_hash, the SHA-256 hex of the canonical root,
// and repo_ref is repo_ plus its first 12 hex digits.
TEST_F(GitRepoTest, DiscoveryFindsTopLevelFromSubdirectoriesAndSharesOneEntry) {
  State state;
  GitRepoDiscovery discovery;
  registerGitRepoCandidate(state, "  " + (repo_ / "src").string() + "/  ", discovery);
  registerGitRepoCandidate(state, (repo_ / "src" / "deep" / ".." / "deep").string(), discovery);
  ASSERT_EQ(state.git_repos.size(), 1u);
  const gitRepoState& repo = state.git_repos.begin()->second;
  EXPECT_EQ(repo.root_path, root_);
  EXPECT_EQ(repo.root_hash, Sha256Hex(root_));
  EXPECT_EQ(state.git_repos.begin()->first, repo.root_hash);
  EXPECT_EQ(repo.repo_ref, "repo_" + repo.root_hash.substr(0, 12));

  // Outside any repository, empty, or missing: nothing is registered.
  fs::create_directories(tmp_.path() / "plain");
  // A plain directory, a blank string and a path that does not exist each give no repository
  // rather than an error.
  for (const std::string& dir : {(tmp_.path() / "plain").string(), std::string("   "),
                                 (tmp_.path() / "missing").string()}) {
    EXPECT_FALSE(discoverGitRepo(dir).has_value()) << dir;
  }
}

// A second registration of the same root must keep the existing entry's cursor and backfill flag
// instead of replacing them.
TEST_F(GitRepoTest, RegisteringAgainKeepsProgress) {
  State state;
  gitRepoState& repo = Register(state);
  repo.cursor_sha = "abc";
  repo.seen_shas.insert("abc");
  repo.recent_backfill = true;
  Register(state);
  EXPECT_EQ(state.git_repos.begin()->second.cursor_sha, "abc");
  EXPECT_TRUE(state.git_repos.begin()->second.recent_backfill);
}

// The clock is a lambda over now captured by reference, so reassigning now moves the discovery
// cache's time; answers live for five minutes.
TEST_F(GitRepoTest, DiscoveryRemembersAnswersForItsTTL) {
  Time now = Time::FromUnix(1'800'000'000);
  GitRepoDiscovery discovery([&] { return now; }, std::chrono::minutes(5));
  const std::string inside = (repo_ / "src").string();
  const std::string outside = tmp_.path().string();

  // Each uncached question starts one git process: one for inside and one for outside give 2.
  const int64_t before = GitProcessesStarted();
  ASSERT_TRUE(discovery.Discover(inside).has_value());
  EXPECT_FALSE(discovery.Discover(outside).has_value());
  EXPECT_EQ(GitProcessesStarted() - before, 2);

  // An idle pass a few seconds later asks again: no process is started, and
  // the "not a repository" answer is remembered too.
  now = now.Add(std::chrono::seconds(2));
  EXPECT_EQ(discovery.Discover(inside)->root_path, root_);
  EXPECT_FALSE(discovery.Discover(outside).has_value());
  EXPECT_EQ(GitProcessesStarted() - before, 2);

  // After the TTL git is asked again and sees what changed meanwhile.
  Git({"init", "-q", outside});
  now = now.Add(std::chrono::minutes(5));
  EXPECT_TRUE(discovery.Discover(outside).has_value());
  EXPECT_EQ(GitProcessesStarted() - before, 3);
}

// The hash is taken over the root text exactly as given, backslashes included, and the reference
// is repo_ followed by the first 12 hex digits of that hash.
TEST(GitLocationTest, WindowsRootPathGivesReferenceFromItsBytes) {
  gitRepoLocation loc = gitRepoLocationForRoot("C:\\work\\app");
  EXPECT_EQ(loc.root_hash, "1185741589b6bfe25cf364a2f0d089024daefa6be73bba96cb34c067c30d86ce");
  EXPECT_EQ(loc.repo_ref, "repo_1185741589b6");
}

// Six commits test the first scan's selection. The one 31 days old falls outside the backfill
// window, and the two where neither author nor committer matches the user are dropped. The
// remaining three are reported oldest first.
TEST_F(GitRepoTest, FirstScanReportsTheUsersRecentCommitsThenOnlyNewOnes) {
  const Time now = Time::Now();
  Commit("too old", {{"old.txt", "x\n"}}, kMe, kMe, now.Add(-std::chrono::hours(24 * 31)));
  Commit("mine 1", {{"a.txt", "1\n2\n3\n"}, {"b.bin", std::string("\0\1\2", 3)}}, kMe, kMe,
         now.Add(-std::chrono::hours(50)));
  Commit("theirs 1", {{"c.txt", "c\n"}}, "other@example.com", "other@example.com",
         now.Add(-std::chrono::hours(40)));
  // Only the committer matches, and only once case and the trailing space are ignored; a committer
  // match counts like an author match.
  Commit("authored elsewhere, committed by me", {{"d.txt", "d\n"}}, "other@example.com", "ME@example.com ",
         now.Add(-std::chrono::hours(30)));
  Commit("theirs 2", {{"e.txt", "e\n"}}, "other@example.com", "other@example.com",
         now.Add(-std::chrono::hours(20)));
  const std::string long_subject(200, 's');
  Commit(long_subject, {{"a.txt", "1\n3\n4\n5\n"}}, kMe, kMe, now.Add(-std::chrono::hours(10)));
  const std::string head = Head();

  State state;
  Register(state);
  Recorder rec;
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now).ok());

  ASSERT_EQ(rec.events.size(), 3u);
  EXPECT_THAT(Subjects(rec.events), ElementsAre("mine 1", "authored elsewhere, committed by me",
                                                std::string(157, 's') + "..."));
  const event::Event& first = rec.events[0];
  EXPECT_EQ(first.Type, "git_commit");
  // Git commits belong to no agent session, so the session identifier stays empty.
  EXPECT_TRUE(first.SessionID.empty());
  const gitRepoState& repo = state.git_repos.begin()->second;
  EXPECT_EQ(first.Payload["repo_ref"], repo.repo_ref);
  EXPECT_EQ(first.Payload["repo_root_hash"], repo.root_hash);
  EXPECT_EQ(first.Payload["branch"], "main");
  EXPECT_EQ(first.Payload["author_name"], "Me Myself");
  EXPECT_EQ(rec.events[1].Payload["author_name"], "Someone Else");
  EXPECT_EQ(first.Payload["author_email_hash"], Sha256Hex(kMe));
  // The binary file counts as a file without lines.
  EXPECT_EQ(first.Payload["files_changed"], 2);
  // a.txt adds 3 lines and the binary b.bin adds none, so 3 lines over 2 files.
  EXPECT_EQ(first.Payload["lines_added"], 3);
  EXPECT_EQ(first.Payload["lines_removed"], 0);
  // The e-mail itself and the committer never leave.
  for (const auto& e : rec.events) {
    const std::string text = event::EncodeEvent(e);
    EXPECT_THAT(text, ::testing::Not(HasSubstr("example.com")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Committer")));
  }
  EXPECT_EQ(rec.events[2].Payload["lines_added"], 2);
  EXPECT_EQ(rec.events[2].Payload["lines_removed"], 1);
  // The identifier depends on the repository and the commit only.
  EXPECT_EQ(first.ID, gitCommitEvent(repo, gitCommitRecord{.SHA = first.Payload["sha"].get<std::string>(),
                                                           .CommittedAt = first.OccurredAt})
                          .ID);

  // A complete first scan marks the backfill done, moves the cursor to HEAD and remembers HEAD as
  // seen. It also stores the configured address lower-cased, records the scan time in UTC and
  // moves the state's last event time to the newest reported commit.
  EXPECT_TRUE(repo.recent_backfill);
  EXPECT_EQ(repo.cursor_sha, head);
  EXPECT_TRUE(repo.seen_shas.contains(head));
  EXPECT_EQ(repo.user_email, "me@example.com");
  EXPECT_EQ(repo.last_scanned_at, now.UTC());
  EXPECT_EQ(state.last_event_at, rec.events.back().OccurredAt);

  // Nothing runs within 5 minutes of the last scan.
  Commit("mine 3", {{"f.txt", "f\n"}});
  const int64_t before = GitProcessesStarted();
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now.Add(std::chrono::minutes(4))).ok());
  // The process counter shows that the 4-minute pass started no git process at all, not merely
  // that it found nothing.
  EXPECT_EQ(GitProcessesStarted(), before);
  EXPECT_EQ(rec.events.size(), 3u);

  // At 5 minutes only the commit after the cursor is listed.
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now.Add(std::chrono::minutes(5))).ok());
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events[3].Payload["subject"], "mine 3");
  EXPECT_EQ(state.git_repos.begin()->second.cursor_sha, Head());
}

// The handler refuses its second call, so one is accepted, two fails and three is never offered in
// this pass.
TEST_F(GitRepoTest, RefusedEventStopsTheScanAndKeepsAcceptedCommits) {
  const std::string c1 = Commit("one", {{"1", "1"}});
  Commit("two", {{"2", "2"}});
  Commit("three", {{"3", "3"}});
  State state;
  Register(state);
  Recorder rec;
  rec.refuse_at = 1;
  const Time now = Time::Now();
  Error err = scanGitCommits(state, std::ref(rec), now);
  ASSERT_FALSE(err.ok());
  const gitRepoState& repo = state.git_repos.begin()->second;
  // HEAD~1 is the commit two; substr(0, 40) drops the line feed from git's output.
  const std::string sha2 = Git({"rev-parse", "HEAD~1"}).substr(0, 40);
  EXPECT_EQ(err.message(), "handle git commit " + sha2 + " from " + root_ + ": buffer full");
  EXPECT_EQ(repo.last_error, "buffer full");
  // The cursor stops at the last accepted commit, the backfill is not marked done and no scan time
  // is set, so the next pass is due at once instead of five minutes later.
  EXPECT_EQ(repo.cursor_sha, c1);
  EXPECT_TRUE(repo.seen_shas.contains(c1));
  EXPECT_FALSE(repo.recent_backfill);
  EXPECT_FALSE(repo.last_scanned_at.has_value());

  // The next pass goes on at once and delivers the rest.
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now.Add(std::chrono::seconds(2))).ok());
  // A superset check, because rec.events still holds one from the failed pass. The refusal index
  // has passed, so every event offered now is accepted.
  EXPECT_THAT(Subjects(rec.events), ::testing::IsSupersetOf({"one", "two", "three"}));
  EXPECT_EQ(state.git_repos.begin()->second.cursor_sha, Head());
  EXPECT_TRUE(state.git_repos.begin()->second.last_error.empty());
}

TEST_F(GitRepoTest, RepositoryWithoutCommitsScansCleanlyAndKeepsUsingTheWindow) {
  State state;
  Register(state);
  Recorder rec;
  const Time now = Time::Now();
  // With no commits the scan succeeds, leaves the cursor empty and still counts the backfill as
  // done.
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now).ok());
  const gitRepoState& repo = state.git_repos.begin()->second;
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(repo.cursor_sha.empty());
  EXPECT_TRUE(repo.recent_backfill);
  EXPECT_EQ(repo.error_count, 0);

  Commit("first", {{"a", "a"}});
  // Because the cursor is still empty, this scan selects by the time window again and finds the
  // new commit.
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now.Add(std::chrono::minutes(5))).ok());
  EXPECT_THAT(Subjects(rec.events), ElementsAre("first"));
}

TEST_F(GitRepoTest, LostOrForeignCursorGivesNoCommitsAndMovesToHead) {
  Commit("one", {{"a", "a"}});
  State state;
  gitRepoState& repo = Register(state);
  // Presetting user_email and recent_backfill makes the repository look already backfilled, so the
  // scan lists only what follows cursor_sha.
  repo.user_email = kMe;
  repo.recent_backfill = true;
  Recorder rec;
  const Time now = Time::Now();
  // A cursor from rewritten history, and one that git could read as an
  // option: neither lists anything, and the latter writes no file.
  for (const std::string& cursor : {std::string(40, 'a'), std::string("--output=") + (tmp_.path() / "x").string()}) {
    repo.cursor_sha = cursor;
    // Clearing the scan time makes each pass due regardless of the 5-minute interval.
    repo.last_scanned_at.reset();
    ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now).ok()) << cursor;
    EXPECT_TRUE(rec.events.empty()) << cursor;
    // An unusable cursor is replaced by HEAD without counting an error, and the commit one is not
    // reported from it.
    EXPECT_EQ(repo.cursor_sha, Head());
    EXPECT_EQ(repo.error_count, 0);
  }
  // The file name the second cursor would produce if joined with ..HEAD and taken as an option
  // must not exist.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x..HEAD"));
}

TEST_F(GitRepoTest, FailuresBackOffAndRecover) {
  Commit("one", {{"a", "a"}});
  State state;
  gitRepoState& repo = Register(state);
  Recorder rec;
  Time now = Time::Now();
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now).ok());
  ASSERT_EQ(rec.events.size(), 1u);

  // The repository breaks: listing fails.
  fs::rename(repo_ / ".git", repo_ / "git.moved");
  now = now.Add(std::chrono::minutes(5));
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now).ok());  // not the watch loop's business
  // The failure is kept in the repository state instead: one error, git's exit status and message
  // in last_error, and a first back-off of 5 minutes from the failed scan.
  EXPECT_EQ(repo.error_count, 1);
  EXPECT_THAT(repo.last_error, StartsWith("git log: exit status 128: "));
  EXPECT_THAT(repo.last_error, HasSubstr("not a git repository"));
  ASSERT_TRUE(repo.backoff_until.has_value());
  EXPECT_EQ(*repo.backoff_until, now.UTC().Add(std::chrono::minutes(5)));

  // Within the back-off nothing runs; after it the next failure doubles it.
  const int64_t before = GitProcessesStarted();
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now.Add(std::chrono::minutes(4))).ok());
  EXPECT_EQ(GitProcessesStarted(), before);
  now = now.Add(std::chrono::minutes(5));
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now).ok());
  EXPECT_EQ(repo.error_count, 2);
  // Second failure in a row: 10 minutes, double the first.
  EXPECT_EQ(*repo.backoff_until, now.UTC().Add(std::chrono::minutes(10)));

  // Repaired: the next due scan succeeds and clears the failure.
  fs::rename(repo_ / "git.moved", repo_ / ".git");
  Commit("two", {{"b", "b"}});
  now = now.Add(std::chrono::minutes(10));
  // Ten minutes after the second failure the back-off has run out. Success resets the count, the
  // back-off and the error, and the cursor from before the break makes only two new.
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now).ok());
  EXPECT_EQ(repo.error_count, 0);
  EXPECT_FALSE(repo.backoff_until.has_value());
  EXPECT_TRUE(repo.last_error.empty());
  EXPECT_THAT(Subjects(rec.events), ElementsAre("one", "two"));
}

TEST_F(GitRepoTest, MissingEmailDisablesUntilConfigured) {
  Commit("one", {{"a", "a"}});
  Git({"config", "--unset", "user.email"});
  State state;
  Register(state);
  Recorder rec;
  Time now = Time::Now();
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now).ok());
  const gitRepoState& repo = state.git_repos.begin()->second;
  // Without user.email no commit can be matched, so the repository is disabled with the fixed
  // reason, which also becomes last_error; the scan time is still recorded.
  EXPECT_TRUE(repo.disabled);
  EXPECT_EQ(repo.disabled_reason, kGitEmailMissingReason);
  EXPECT_EQ(repo.last_error, kGitEmailMissingReason);
  EXPECT_EQ(repo.last_scanned_at, now.UTC());

  // Still unset: stays disabled, checked again each pass.
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now.Add(std::chrono::minutes(10))).ok());
  EXPECT_TRUE(repo.disabled);

  // Configured: re-enabled at once, scanned 5 minutes after it was disabled.
  Git({"config", "user.email", kMe});
  // This pass at +2 minutes is earlier than the previous +10-minute one, and it re-enables the
  // repository without listing. The listing at +5 minutes counts from the scan time recorded when
  // the repository was disabled.
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now.Add(std::chrono::minutes(2))).ok());
  EXPECT_FALSE(repo.disabled);
  EXPECT_TRUE(repo.disabled_reason.empty());
  EXPECT_TRUE(repo.last_error.empty());
  EXPECT_EQ(repo.user_email, kMe);
  EXPECT_TRUE(rec.events.empty());
  ASSERT_TRUE(scanGitCommits(state, std::ref(rec), now.Add(std::chrono::minutes(5))).ok());
  EXPECT_THAT(Subjects(rec.events), ElementsAre("one"));
}

TEST_F(GitRepoTest, BranchNamesAndDetachedHead) {
  EXPECT_EQ(currentGitBranch(root_), "main");  // unborn branch still has a name
  Commit("one", {{"a", "a"}});
  Git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(currentGitBranch(root_), "feature/x");
  // A detached HEAD has no branch and gives an empty name, as does a path with no repository.
  Git({"checkout", "-q", "--detach"});
  EXPECT_EQ(currentGitBranch(root_), "");
  EXPECT_EQ(currentGitBranch((tmp_.path() / "nowhere").string()), "");
}

// A fake git on PATH prints a line and then sleeps for 30 seconds. With a 200 ms limit the command
// must come back with the timeout error, matched both by its text and by kErrProcessTimeout.
// /usr/bin and /bin stay on PATH so that the script's sh and sleep resolve.
TEST(GitCommandTest, TimeLimitKillsTheChild) {
  testing::TempDir tmp;
  tmp.WriteFile("bin/git", "#!/bin/sh\necho started\nexec sleep 30\n");
  fs::permissions(tmp.path() / "bin" / "git", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", (tmp.path() / "bin").string() + ":/usr/bin:/bin");
  gitCommandResult res = runGitCommand(tmp.path().string(), std::chrono::milliseconds(200), {"log"});
  EXPECT_EQ(res.error.message(), "timed out after 200ms");
  EXPECT_TRUE(res.error.Is(kErrProcessTimeout));
}

// With PATH pointing at an empty directory git cannot be started, and discovery answers no
// repository instead of failing.
TEST(GitCommandTest, MissingGitFindsNoRepository) {
  testing::TempDir tmp;
  testing::ScopedEnv path("PATH", tmp.path().string());
  EXPECT_FALSE(discoverGitRepo(tmp.path().string()).has_value());
}

// A header starts with 0x1e and splits on 0x1f into hash, commit time, author name and e-mail,
// committer name and e-mail, and subject. The stray line, the blank line and the line without tabs
// are skipped. Numstat gives 3 files: 3 and 1, a binary entry with no counts, and x and 2, whose
// bad count reads as 0. That makes 3 added and 1 + 2 = 3 removed.
TEST(GitParseTest, ListingWithNumstatAndNoise) {
  const std::string out =
      "stray line before any header\n"
      "\x1e" "aaa\x1f" "2026-03-01T10:00:00+01:00\x1f" "Ann\x1f" "ann@x\x1f" "Cid\x1f" "cid@x\x1f" "  first  \r\n"
      "\n"
      "3\t1\tsrc/a.cc\r\n"
      "-\t-\tlogo.png\n"
      "garbage without tabs\n"
      "x\t2\tweird count\n"
      "\x1e" "bbb\x1f" "2026-03-02T09:00:00.5Z\x1f" "Bo\x1f" "bo@x\x1f" "Bo\x1f" "bo@x\x1f" "a\x1f" "b";
  auto commits = parseGitLogOutput(out, "dev");
  ASSERT_TRUE(commits.ok()) << commits.error().message();
  ASSERT_EQ(commits->size(), 2u);
  const gitCommitRecord& a = (*commits)[0];
  EXPECT_EQ(a.SHA, "aaa");
  // 10:00 at +01:00 is 09:00 UTC.
  EXPECT_EQ(a.CommittedAt, Time::FromCivil(2026, 3, 1, 9, 0, 0));
  EXPECT_EQ(a.AuthorName, "Ann");
  EXPECT_EQ(a.CommitterEmail, "cid@x");
  EXPECT_EQ(a.Subject, "first");
  EXPECT_EQ(a.Branch, "dev");
  EXPECT_EQ(a.FilesChanged, 3);
  EXPECT_EQ(a.LinesAdded, 3);
  EXPECT_EQ(a.LinesRemoved, 3);
  const gitCommitRecord& b = (*commits)[1];
  EXPECT_EQ(b.Subject, "a\x1f" "b");  // the subject keeps any further separators
  EXPECT_EQ(b.FilesChanged, 0);
  // The last record ends without a line feed and is still parsed; the .5 fraction becomes
  // 500,000,000 nanoseconds.
  EXPECT_EQ(b.CommittedAt, Time::FromUnix(Time::FromCivil(2026, 3, 2, 9, 0, 0).UnixSeconds(), 500'000'000));
  EXPECT_EQ(b.Branch, "dev");
}

// Too few fields, an unparseable time and a line over the 1 MiB limit each fail the whole parse;
// the first message quotes the offending header with escapes.
TEST(GitParseTest, Errors) {
  struct Case {
    std::string output;
    std::string error;
  } cases[] = {
      {"\x1e" "aaa\x1f" "2026-03-01T10:00:00Z\x1f" "Ann\n",
       R"(invalid git log header: "\x1eaaa\x1f2026-03-01T10:00:00Z\x1fAnn")"},
      {"\x1e" "aaa\x1f" "yesterday\x1f" "a\x1f" "b\x1f" "c\x1f" "d\x1f" "s\n", R"(parse git commit time "yesterday": )"},
      {"\x1e" "aaa\x1f" "2026-03-01T10:00:00Z\x1f" "a\x1f" "b\x1f" "c\x1f" "d\x1f" + std::string(1 << 20, 's') + "\n",
       "read git log: line longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto commits = parseGitLogOutput(c.output, "");
    ASSERT_FALSE(commits.ok()) << c.error;
    EXPECT_THAT(commits.error().message(), StartsWith(c.error));
  }
  // A line of exactly 1 MiB is still read.
  std::string max_line = "\x1e" "aaa\x1f" "2026-03-01T10:00:00Z\x1f" "a\x1f" "b\x1f" "c\x1f" "d\x1f";
  // Pads the line to exactly 1 << 20 = 1,048,576 bytes before the line feed, the longest accepted;
  // its subject is then cut to 160 bytes.
  max_line.append((1 << 20) - max_line.size(), 's');
  auto commits = parseGitLogOutput(max_line + "\n", "");
  ASSERT_TRUE(commits.ok());
  EXPECT_EQ((*commits)[0].Subject.size(), 160u);
}

TEST(GitParseTest, NumstatCounts) {
  const std::pair<std::string, int64_t> cases[] = {
      {"12", 12}, {" 7 ", 7}, {"", 0}, {"-", 0}, {"abc", 0}, {"3x", 0}, {"99999999999999999999", 0},
  };
  // Counts are trimmed decimal digits. Empty text, git's - for binary files, letters, trailing
  // junk and a value too large to fit all give 0.
  for (const auto& [text, want] : cases) EXPECT_EQ(parseNumstatCount(text), want) << text;
}

TEST(GitParseTest, SubjectIsCutByBytes) {
  EXPECT_EQ(trimCommitSubject("  fix \t"), "fix");
  EXPECT_EQ(trimCommitSubject("   "), "");
  EXPECT_EQ(trimCommitSubject(std::string(160, 'a')), std::string(160, 'a'));
  EXPECT_EQ(trimCommitSubject(std::string(200, 'a')), std::string(157, 'a') + "...");

  // A cut through a multi-byte character leaves invalid UTF-8, which the
  // event encoding replaces instead of failing.
  std::string accents;
  // 100 two-byte characters make 200 bytes. The cut keeps 157 bytes, which are 78 whole characters
  // plus one lone lead byte, then three dots for 160 bytes. The encoder turns the lone byte into
  // U+FFFD, whose UTF-8 bytes come just before the dots.
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";  // é
  const std::string cut = trimCommitSubject(accents);
  ASSERT_EQ(cut.size(), 160u);
  gitRepoState repo;
  gitCommitRecord commit{.SHA = "abc", .CommittedAt = Time::FromUnix(1'700'000'000), .Subject = cut};
  const std::string json = event::EncodeEvent(gitCommitEvent(repo, commit));
  EXPECT_THAT(json, HasSubstr("\xef\xbf\xbd..."));
}

TEST(GitParseTest, EmailFilterMatchesAuthorOrCommitterIgnoringCase) {
  std::vector<gitCommitRecord> commits = {
      {.SHA = "1", .AuthorEmail = " Me@Example.com", .CommitterEmail = "ci@x"},
      {.SHA = "2", .AuthorEmail = "other@x", .CommitterEmail = "other@x"},
      {.SHA = "3", .AuthorEmail = "other@x", .CommitterEmail = "ME@EXAMPLE.COM "},
  };
  auto shas = [](const std::vector<gitCommitRecord>& v) {
    std::vector<std::string> out;
    for (const auto& c : v) out.push_back(c.SHA);
    return out;
  };
  // A commit matches when its author or its committer address equals the user's after trimming and
  // ignoring case; a blank user address matches nothing.
  EXPECT_THAT(shas(filterGitCommitsByEmail(commits, " me@example.com ")), ElementsAre("1", "3"));
  EXPECT_TRUE(filterGitCommitsByEmail(commits, "  ").empty());
}

TEST(GitParseTest, BackoffDoublesUpToOneHundredSixtyMinutes) {
  const Time now = Time::FromUnix(1'800'000'000);
  // Counts 0 and 1 both give 5 minutes, each further failure doubles the wait, and from count 6 it
  // stays at 160; count 1000 still gives 160.
  const std::pair<int64_t, int> cases[] = {{0, 5}, {1, 5}, {2, 10}, {3, 20}, {4, 40}, {5, 80}, {6, 160}, {7, 160},
                                           {1000, 160}};
  for (const auto& [count, minutes] : cases) {
    EXPECT_EQ(gitBackoffUntil(now, count), now.Add(std::chrono::minutes(minutes))) << count;
  }
}

TEST(GitEventTest, OptionalPayloadMembersAreLeftOutWhenEmpty) {
  // The commit time carries a +1 hour offset, but the event time is stored in UTC. The blank
  // author e-mail and the empty names, branch and subject are left out of the payload, while the
  // three counts stay even at zero.
  gitRepoState repo{.root_path = "/r", .root_hash = "hash", .repo_ref = "repo_hash"};
  gitCommitRecord commit{.SHA = "abc", .CommittedAt = Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, 3600),
                         .AuthorEmail = "  "};
  event::Event e = gitCommitEvent(repo, commit);
  EXPECT_EQ(e.OccurredAt.utc_offset_seconds(), 0);
  EXPECT_EQ(e.Payload, Json::parse(R"({"repo_ref":"repo_hash","repo_root_hash":"hash","sha":"abc",
      "files_changed":0,"lines_added":0,"lines_removed":0})"));
  // The identifier comes from the event type, the commit time, and root_hash, a NUL byte and the
  // hash joined; the explicit length 8 keeps the NUL in the string.
  EXPECT_EQ(e.ID, event::NewDeterministicID("git_commit", commit.CommittedAt, std::string("hash\0abc", 8)));
}

}  // namespace
}  // namespace varnel::collector
