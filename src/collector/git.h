// Git commit collection: finding the repositories that Codex sessions work
// in, and reporting the commits the user makes there as "git_commit" events.
//
// Everything runs the `git` command-line tool as "git -C <dir> <args...>"
// with separate arguments (never through a shell), captures standard output
// and standard error together, and kills the child when its time limit
// passes. Processes are started one at a time and waited for.
//
// How the collector's watch task uses this file:
//   - while tailing a rollout file, for each session working directory:
//       registerGitRepoCandidate(state, cwd, discovery)
//     with one GitRepoDiscovery kept by the collector for its lifetime, so an
//     idle pass that sees the same directories again starts no process;
//   - once per pass, after the logs are tailed:
//       scanGitCommits(state, handler, now)
//     which scans each known repository at most every 5 minutes.
//
// Threads: the free functions keep no shared state apart from the process
// counter (atomic). GitRepoDiscovery is not thread-safe; the watch task owns
// it.
#ifndef VARNEL_COLLECTOR_GIT_H_
#define VARNEL_COLLECTOR_GIT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "collector/state.h"
#include "event/event.h"

namespace varnel::collector {

// The reason stored in a repository entry whose e-mail is not configured. An
// entry disabled for exactly this reason is re-checked in every pass.
inline constexpr const char* kGitEmailMissingReason =
    "git config user.email is missing; commit collection disabled for this repo";

inline constexpr std::chrono::seconds kGitCommandTimeout{2};
inline constexpr std::chrono::seconds kGitLogTimeout{15};
// A repository is scanned at most this often.
inline constexpr std::chrono::minutes kGitScanInterval{5};
// The first scan of a repository (and every scan without a cursor) reports
// commits from this far back.
inline constexpr std::chrono::hours kGitLookBack{24 * 30};
// A listing line longer than this ends the parse with an error.
inline constexpr size_t kGitMaxLineBytes = 1 << 20;

// One commit from the listing; held only in memory.
struct gitCommitRecord {
  std::string SHA;
  Time CommittedAt;
  std::string AuthorName;
  std::string AuthorEmail;
  std::string CommitterName;
  std::string CommitterEmail;
  std::string Subject;  // first line, trimmed and cut by trimCommitSubject
  std::string Branch;   // branch checked out when the scan ran
  int64_t FilesChanged = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;

  friend bool operator==(const gitCommitRecord&, const gitCommitRecord&) = default;
};

// Where a repository lives and how it is named in events and in the state.
struct gitRepoLocation {
  std::string root_path;  // top level of the working tree, platform path form
  std::string root_hash;  // lower-case hex SHA-256 of root_path's bytes
  std::string repo_ref;   // "repo_" + first 12 characters of root_hash

  friend bool operator==(const gitRepoLocation&, const gitRepoLocation&) = default;
};

// The captured output of one git command and its failure, if any. The output
// is kept also on failure: callers look into git's messages.
struct gitCommandResult {
  std::string output;  // standard output and standard error together
  Error error;         // "timed out after 2s", "exit status 128", or a start failure
};

// Runs "git -C <dir> <args...>" with `timeout`. A child still running when
// the limit passes is killed and the error reads "timed out after <limit>".
gitCommandResult runGitCommand(std::string_view dir, std::chrono::milliseconds timeout,
                               const std::vector<std::string>& args);

// Number of git processes this program has started (for measurements of the
// idle cost of a pass). Thread-safe.
int64_t GitProcessesStarted();

// The location of a repository whose top level is `root_path` (already in
// platform form): its hash and reference.
gitRepoLocation gitRepoLocationForRoot(std::string root_path);

// Asks git for the top level of the working tree that contains `dir`.
// nullopt when `dir` is empty, lies outside any repository, or git is
// missing or fails.
std::optional<gitRepoLocation> discoverGitRepo(std::string_view dir);

// discoverGitRepo with a memory: each directory's answer (found or not) is
// reused for `ttl` after git gave it, so passes that register the same
// working directories again and again start no process. A repository created
// in a directory that was just asked about is therefore seen up to `ttl`
// later. Not thread-safe.
class GitRepoDiscovery {
 public:
  static constexpr std::chrono::minutes kDefaultTTL{5};

  explicit GitRepoDiscovery(Clock clock = SystemClock(), Duration ttl = kDefaultTTL);

  std::optional<gitRepoLocation> Discover(std::string_view dir);

  // Directories remembered right now (expired ones may linger until the
  // next cleanup).
  size_t size() const { return cache_.size(); }

 private:
  struct Entry {
    Time asked_at;
    std::optional<gitRepoLocation> location;
  };

  Clock clock_;
  Duration ttl_;
  std::map<std::string, Entry, std::less<>> cache_;
};

// Adds the repository that contains `dir` to state.git_repos (keyed by its
// root hash), or refreshes the location fields of an existing entry; the
// rest of an existing entry is left alone. Nothing happens when no
// repository is found.
void registerGitRepoCandidate(State& state, std::string_view dir, GitRepoDiscovery& discovery);

// The repository's configured user.email, trimmed and lower-cased. An error
// when git fails (as it does when the key is not set).
Result<std::string> gitConfigUserEmail(std::string_view root);
// The full hash of HEAD; "" without error in a repository without commits.
Result<std::string> gitHeadSHA(std::string_view root);
// The checked-out branch; "" when detached without a name or on failure.
std::string currentGitBranch(std::string_view root);

// Lists the commits of `root` that `email` authored or committed, oldest
// first: after `cursor` (exclusive, up to HEAD), or from `now` minus 30 days
// when the cursor is empty or `recent_window` is set. A repository without
// commits or a cursor git no longer knows gives no commits and no error.
Result<std::vector<gitCommitRecord>> scanGitRepoCommits(std::string_view root, std::string_view cursor,
                                                        std::string_view email, bool recent_window, Time now);

// Parses the listing printed by the commit command (header lines starting
// with 0x1E, fields split by 0x1F, then numstat lines). Every commit gets
// `branch`. Errors: a header with fewer than seven fields, a bad commit time,
// a line longer than kGitMaxLineBytes.
Result<std::vector<gitCommitRecord>> parseGitLogOutput(std::string_view output, std::string_view branch);

// A numstat count: "" and "-" (binary files) count 0, as does anything that
// is not a decimal integer.
int64_t parseNumstatCount(std::string_view text);
// Trimmed; longer than 160 bytes becomes its first 157 bytes and "...".
std::string trimCommitSubject(std::string_view text);
// The commits whose author or committer e-mail equals `email` (trimmed, any
// case); none when `email` is empty.
std::vector<gitCommitRecord> filterGitCommitsByEmail(const std::vector<gitCommitRecord>& commits,
                                                     std::string_view email);
// `now` plus 5 minutes times 2^(min(5, error_count - 1)), never less than 5
// minutes.
Time gitBackoffUntil(Time now, int64_t error_count);
// The "git_commit" event of a commit. The author's e-mail is sent only as a
// SHA-256 hash; the committer is not sent.
event::Event gitCommitEvent(const gitRepoState& repo, const gitCommitRecord& commit);

// Scans every known repository that is due (not in back-off, not disabled,
// last scanned at least 5 minutes before `now`) and hands one event per new
// commit of the user to `handler`, in listing order. Failures of a
// repository are kept in its entry (with back-off) and are not returned. The
// only error is the handler refusing an event: "handle git commit <sha> from
// <root>: <error>"; the scan then stops for this pass, with the commits
// accepted so far recorded as seen.
Error scanGitCommits(State& state, const std::function<Error(const event::Event&)>& handler, Time now);

}  // namespace varnel::collector

#endif  // VARNEL_COLLECTOR_GIT_H_
