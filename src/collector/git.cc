/*
 * Runs the git tool as child processes to find the repositories that session directories belong
 * to, list the user's commits in them and turn those commits into events. Every git call here goes
 * through runGitCommand, which also counts the processes it starts. discoverGitRepo finds a root,
 * GitRepoDiscovery caches that answer per directory, and registerGitRepoCandidate stores the root
 * in State.git_repos. Each pass, scanGitCommits walks those entries: it re-checks the e-mail,
 * skips entries in back-off or scanned too recently, and lists commits through scanGitRepoCommits,
 * parseGitLogOutput and filterGitCommitsByEmail. It hands each new commit to the handler, then
 * moves the entry's cursor to HEAD; failures stay in the entry with gitBackoffUntil's back-off.
 */
#include "collector/git.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/process.h"
#include "base/strings.h"

namespace varnel::collector {

namespace {

// Incremented before RunProcess, so starts that fail are counted too; relaxed ordering is enough
// for a plain tally.
std::atomic<int64_t> processes_started{0};

// git's messages are matched below; make sure they are the untranslated ones.
const std::vector<std::string> kGitEnv = {"LC_ALL=C"};

// Each commit's header line begins with 0x1E and has seven 0x1F-separated fields: hash, strict ISO
// committer date, author name, author e-mail, committer name, committer e-mail, subject. Its
// numstat lines follow.
constexpr const char* kGitLogFormat = "--format=%x1e%H%x1f%cI%x1f%an%x1f%ae%x1f%cn%x1f%ce%x1f%s";

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Lexical clean-up of a directory path: "." and ".." resolved, repeated and
// trailing separators dropped (the root keeps its own).
std::string CleanPath(std::string_view text) {
  // Example: "/a/./b/../c/" normalizes to "/a/c/", and the loop drops the trailing separator to
  // give "/a/c". A root such as "/" has an empty relative_path, so it keeps its separator. Empty
  // input becomes ".".
  std::filesystem::path p = std::filesystem::path(std::string(text)).lexically_normal();
  std::string out = p.string();
  while (out.size() > 1 && std::filesystem::path::preferred_separator == out.back() &&
         std::filesystem::path(out).relative_path() != std::filesystem::path()) {
    out.pop_back();
  }
  return out.empty() ? std::string(".") : out;
}

// Only plain object names may follow "git log" as a revision: anything else
// could be read by git as an option.
bool IsObjectName(std::string_view text) {
  // Only hex digits pass, so "abc123" is accepted while "-p" or "main" are rejected, and nothing
  // starting with '-' reaches git.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// "timed out after 2s", "exit status 128": the wrapped error's text, then
// git's own words.
Error WithOutput(const Error& err, std::string_view context, std::string_view output) {
  return Error::WrapAs(err, fmt::format("{}: {}: {}", context, err.message(), TrimSpace(output)));
}


// Splits at most max_fields - 1 times, and the last element keeps the rest with its separators:
// "a\x1fb\x1fc" with max 2 gives ["a", "b\x1fc"]. The result always has at least one element;
// empty text gives [""].
void SplitFields(std::string_view text, char sep, size_t max_fields, std::vector<std::string_view>& out) {
  out.clear();
  while (out.size() + 1 < max_fields) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
}

}  // namespace

gitCommandResult runGitCommand(std::string_view dir, std::chrono::milliseconds timeout,
                               const std::vector<std::string>& args) {
  // "-C dir" makes git act as if started in dir; each argument is a separate argv entry.
  std::vector<std::string> argv = {"git", "-C", std::string(dir)};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout = timeout;
  options.merge_stderr = true;
  options.env = kGitEnv;
  processes_started.fetch_add(1, std::memory_order_relaxed);
  auto run = RunProcess(argv, options);
  // A start failure or timeout returns empty output; after the process exits, its output is kept
  // together with whatever ExitError reports for its status.
  if (!run.ok()) {
    if (run.error().Is(kErrProcessTimeout)) {
      return {"", Error::WrapAs(run.error(), "timed out after " + FormatDuration(timeout))};
    }
    return {"", run.error()};
  }
  return {std::move(run->output), ExitError(*run)};
}

int64_t GitProcessesStarted() { return processes_started.load(std::memory_order_relaxed); }

gitRepoLocation gitRepoLocationForRoot(std::string root_path) {
  gitRepoLocation loc;
  // The key hashes the exact path string, so callers pass CleanPath output to keep one spelling
  // per repository.
  loc.root_hash = Sha256Hex(root_path);
  loc.repo_ref = "repo_" + loc.root_hash.substr(0, 12);
  loc.root_path = std::move(root_path);
  return loc;
}

std::optional<gitRepoLocation> discoverGitRepo(std::string_view dir) {
  std::string_view trimmed = TrimSpace(dir);
  // A blank or whitespace-only directory returns without starting a process.
  if (trimmed.empty()) return std::nullopt;
  gitCommandResult res = runGitCommand(CleanPath(trimmed), kGitCommandTimeout, {"rev-parse", "--show-toplevel"});
  if (!res.error.ok()) return std::nullopt;
  std::string root(TrimSpace(res.output));
  if (root.empty()) return std::nullopt;
  // git prints '/' even where the platform separator differs; converting it keeps root_path and
  // its hash in platform form. On POSIX this is a no-op.
  std::replace(root.begin(), root.end(), '/', static_cast<char>(std::filesystem::path::preferred_separator));
  return gitRepoLocationForRoot(CleanPath(root));
}

GitRepoDiscovery::GitRepoDiscovery(Clock clock, Duration ttl) : clock_(std::move(clock)), ttl_(ttl) {}

std::optional<gitRepoLocation> GitRepoDiscovery::Discover(std::string_view dir) {
  const Time now = clock_();
  auto it = cache_.find(dir);
  // Cached negative answers are reused too. The now >= asked_at check makes a clock that went
  // backwards miss the cache, because a negative difference would otherwise always be below ttl_.
  if (it != cache_.end() && now.Sub(it->second.asked_at) < ttl_ && now >= it->second.asked_at) {
    return it->second.location;
  }
  // Forget stale answers now and then so directories of long-gone sessions
  // do not pile up.
  if (cache_.size() >= 256) {
    // Cleanup runs only at 256 or more entries and drops those at least ttl_ old, so the map can
    // still grow past 256 while all entries are fresh.
    std::erase_if(cache_, [&](const auto& kv) { return now.Sub(kv.second.asked_at) >= ttl_; });
  }
  std::optional<gitRepoLocation> location = discoverGitRepo(dir);
  cache_.insert_or_assign(std::string(dir), Entry{now, location});
  return location;
}

void registerGitRepoCandidate(State& state, std::string_view dir, GitRepoDiscovery& discovery) {
  std::optional<gitRepoLocation> loc = discovery.Discover(dir);
  if (!loc) return;
  // operator[] creates a default entry for a new root; only the three location fields are
  // overwritten, so an existing entry's cursor, e-mail and error state survive.
  gitRepoState& repo = state.git_repos[loc->root_hash];
  repo.root_path = loc->root_path;
  repo.root_hash = loc->root_hash;
  repo.repo_ref = loc->repo_ref;
}

Result<std::string> gitConfigUserEmail(std::string_view root) {
  gitCommandResult res = runGitCommand(root, kGitCommandTimeout, {"config", "--get", "user.email"});
  if (!res.error.ok()) return res.error;
  // Lower-cased so later comparisons and the author hash do not depend on case. An empty output
  // gives an empty string without error, which callers treat as missing.
  return ToLowerASCII(TrimSpace(res.output));
}

Result<std::string> gitHeadSHA(std::string_view root) {
  gitCommandResult res = runGitCommand(root, kGitCommandTimeout, {"rev-parse", "--verify", "HEAD"});
  if (!res.error.ok()) {
    // These texts are git's English messages, which LC_ALL=C ensures; they mean there is no HEAD
    // yet, so the result is "" rather than an error.
    if (Contains(res.output, "Needed a single revision") || Contains(res.output, "unknown revision")) {
      return std::string();
    }
    return WithOutput(res.error, "git rev-parse HEAD", res.output);
  }
  return std::string(TrimSpace(res.output));
}

std::string currentGitBranch(std::string_view root) {
  gitCommandResult res = runGitCommand(root, kGitCommandTimeout, {"branch", "--show-current"});
  if (!res.error.ok()) return "";
  std::string branch(TrimSpace(res.output));
  // Empty output means a detached HEAD; rev-parse --abbrev-ref then prints "HEAD", which the
  // return turns into "".
  if (branch.empty()) {
    gitCommandResult detached = runGitCommand(root, kGitCommandTimeout, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (detached.error.ok()) branch = std::string(TrimSpace(detached.output));
  }
  return branch == "HEAD" ? "" : branch;
}

Result<std::vector<gitCommitRecord>> scanGitRepoCommits(std::string_view root, std::string_view cursor,
                                                        std::string_view email, bool recent_window, Time now) {
  const std::string branch = currentGitBranch(root);
  std::vector<std::string> args = {"log", "--reverse", "--date=iso-strict", kGitLogFormat, "--numstat",
                                   "--no-renames"};
  // scanGitCommits passes recent_window = !recent_backfill, so a repository's first successful
  // scan lists the last 720 hours up to HEAD even when it already has a cursor.
  if (cursor.empty() || recent_window) {
    args.push_back("--since=" + FormatRFC3339(now.UTC().Add(-kGitLookBack)));
    args.push_back("HEAD");
  } else if (!IsObjectName(cursor)) {
    // Not something git could know as a commit: the same as a cursor that
    // no longer exists.
    return std::vector<gitCommitRecord>{};
  } else {
    // "cursor..HEAD" lists the commits reachable from HEAD but not from the cursor, which excludes
    // the cursor itself.
    args.push_back(std::string(cursor) + "..HEAD");
  }
  gitCommandResult res = runGitCommand(root, kGitLogTimeout, args);
  if (!res.error.ok()) {
    // An empty repository, or a cursor git does not know (any more): a full
    // hash that is no longer in the object store reads "Invalid revision
    // range", a shorter one "unknown revision".
    if (Contains(res.output, "does not have any commits yet") || Contains(res.output, "ambiguous argument 'HEAD'") ||
        Contains(res.output, "unknown revision") || Contains(res.output, "Invalid revision range")) {
      // Returning no commits without an error lets scanGitCommits go on and reset the cursor to
      // HEAD, so an unknown cursor is not retried forever.
      return std::vector<gitCommitRecord>{};
    }
    return WithOutput(res.error, "git log", res.output);
  }
  // The branch is read before the listing, and every commit gets the branch checked out at scan
  // time.
  auto commits = parseGitLogOutput(res.output, branch);
  if (!commits.ok()) return commits.error();
  return filterGitCommitsByEmail(*commits, email);
}

Result<std::vector<gitCommitRecord>> parseGitLogOutput(std::string_view output, std::string_view branch) {
  std::vector<gitCommitRecord> commits;
  std::optional<gitCommitRecord> current;
  // Called at each new header and once after the loop, so the last commit is also kept.
  auto finish = [&] {
    if (!current) return;
    current->Branch = std::string(branch);
    commits.push_back(std::move(*current));
    current.reset();
  };
  std::vector<std::string_view> fields;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A final line without a newline is still processed.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    // The length is checked before the trailing '\r' is removed.
    if (line.size() > kGitMaxLineBytes) {
      return Error::New(fmt::format("read git log: line longer than {} bytes", kGitMaxLineBytes));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    if (line.front() == '\x1e') {
      finish();
      // substr(1) drops the 0x1E. With max 7 the subject takes the rest of the line, and a header
      // with fewer than seven fields aborts the whole parse.
      SplitFields(line.substr(1), '\x1f', 7, fields);
      if (fields.size() < 7) return Error::New(fmt::format("invalid git log header: {:?}", line));
      auto committed = ParseRFC3339(fields[1]);
      if (!committed.ok()) {
        return Error::WrapAs(committed.error(),
                             fmt::format("parse git commit time {:?}: {}", fields[1], committed.error().message()));
      }
      current.emplace();
      current->SHA = std::string(fields[0]);
      current->CommittedAt = *committed;
      current->AuthorName = std::string(fields[2]);
      current->AuthorEmail = std::string(fields[3]);
      current->CommitterName = std::string(fields[4]);
      current->CommitterEmail = std::string(fields[5]);
      current->Subject = trimCommitSubject(fields[6]);
      continue;
    }
    // Lines before the first header are ignored.
    if (!current) continue;
    // A numstat line reads "added\tremoved\tpath": "12\t3\tsrc/a.cc" adds one file, 12 lines added
    // and 3 removed. A binary "-\t-\tx.png" counts the file with 0 lines.
    SplitFields(line, '\t', SIZE_MAX, fields);
    if (fields.size() < 3) continue;
    current->FilesChanged++;
    current->LinesAdded += parseNumstatCount(fields[0]);
    current->LinesRemoved += parseNumstatCount(fields[1]);
  }
  finish();
  return commits;
}

int64_t parseNumstatCount(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text == "-") return 0;
  int64_t value = 0;
  // from_chars does not accept a leading '+', so it is stripped first. An overflow or trailing
  // junk such as "12abc" yields 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string trimCommitSubject(std::string_view text) {
  text = TrimSpace(text);
  // Example: a 200-byte subject becomes its first 157 bytes plus "...", 160 bytes in all.
  if (text.size() <= 160) return std::string(text);
  return std::string(text.substr(0, 157)) + "...";
}

std::vector<gitCommitRecord> filterGitCommitsByEmail(const std::vector<gitCommitRecord>& commits,
                                                     std::string_view email) {
  const std::string want = ToLowerASCII(TrimSpace(email));
  std::vector<gitCommitRecord> kept;
  // An empty wanted e-mail keeps no commits rather than all of them.
  if (want.empty()) return kept;
  for (const gitCommitRecord& c : commits) {
    if (EqualFoldASCII(TrimSpace(c.AuthorEmail), want) || EqualFoldASCII(TrimSpace(c.CommitterEmail), want)) {
      kept.push_back(c);
    }
  }
  return kept;
}

Time gitBackoffUntil(Time now, int64_t error_count) {
  // error_count 1 gives 5 minutes, 2 gives 10, 3 gives 20, and 6 or more gives 160. Zero or
  // negative counts clamp to 5 minutes.
  const int64_t exponent = std::clamp<int64_t>(error_count - 1, 0, 5);
  return now.Add(std::chrono::minutes(5) * (int64_t{1} << exponent));
}

event::Event gitCommitEvent(const gitRepoState& repo, const gitCommitRecord& commit) {
  event::Event e;
  e.Type = event::kGitCommit;
  e.OccurredAt = commit.CommittedAt.UTC();
  // The ID is built from the type, the UTC commit time and the pair of root hash and SHA, so it
  // does not depend on when the scan ran.
  e.ID = event::NewDeterministicID(event::kGitCommit, e.OccurredAt, event::JoinIdentity({repo.root_hash, commit.SHA}));
  Json payload = Json::object();
  payload["repo_ref"] = repo.repo_ref;
  payload["repo_root_hash"] = repo.root_hash;
  payload["sha"] = commit.SHA;
  payload["files_changed"] = commit.FilesChanged;
  payload["lines_added"] = commit.LinesAdded;
  payload["lines_removed"] = commit.LinesRemoved;
  if (!commit.Branch.empty()) payload["branch"] = commit.Branch;
  if (!commit.AuthorName.empty()) payload["author_name"] = commit.AuthorName;
  const std::string email = ToLowerASCII(TrimSpace(commit.AuthorEmail));
  // Only the SHA-256 of the trimmed, lower-cased author e-mail is sent; neither raw e-mail goes
  // into the payload.
  if (!email.empty()) payload["author_email_hash"] = Sha256Hex(email);
  if (!commit.Subject.empty()) payload["subject"] = commit.Subject;
  e.Payload = std::move(payload);
  return e;
}

namespace {

void RecordScanFailure(gitRepoState& repo, const Error& err, Time now) {
  repo.last_error = err.message();
  repo.error_count++;
  // The back-off uses the count after the increment, so the first failure waits 5 minutes.
  repo.backoff_until = gitBackoffUntil(now, repo.error_count);
}

}  // namespace

Error scanGitCommits(State& state, const std::function<Error(const event::Event&)>& handler, Time now) {
  // Converted once so stored timestamps and comparisons all use UTC.
  now = now.UTC();
  // std::map iterates its keys in ascending byte order.
  for (auto& [key, repo] : state.git_repos) {
    if (repo.root_path.empty()) continue;

    // Runs before the due checks, so a missing e-mail is re-checked every pass. Once it is set,
    // the error fields are cleared, but the last_scanned_at recorded at disabling still delays the
    // scan by the interval.
    if (repo.disabled && repo.disabled_reason == kGitEmailMissingReason) {
      auto email = gitConfigUserEmail(repo.root_path);
      if (email.ok() && !email->empty()) {
        repo.user_email = *email;
        repo.disabled = false;
        repo.disabled_reason.clear();
        repo.last_error.clear();
        repo.backoff_until.reset();
        repo.error_count = 0;
      }
    }
    if (repo.disabled) continue;
    if (repo.backoff_until && now < *repo.backoff_until) continue;
    // last_scanned_at is set only on success or when disabling for a missing e-mail; other
    // failures rely on backoff_until.
    if (repo.last_scanned_at && now.Sub(*repo.last_scanned_at) < kGitScanInterval) continue;

    if (repo.user_email.empty()) {
      auto email = gitConfigUserEmail(repo.root_path);
      if (!email.ok() || email->empty()) {
        repo.disabled = true;
        repo.disabled_reason = kGitEmailMissingReason;
        repo.last_error = kGitEmailMissingReason;
        repo.last_scanned_at = now;
        continue;
      }
      repo.user_email = *email;
    }

    // Without a previous backfill the window listing is used and seen_shas is not consulted.
    // Afterwards the cursor listing is used, and already seen SHAs are skipped.
    const bool had_backfill = repo.recent_backfill;
    auto commits = scanGitRepoCommits(repo.root_path, repo.cursor_sha, repo.user_email, !had_backfill, now);
    if (!commits.ok()) {
      RecordScanFailure(repo, commits.error(), now);
      continue;
    }
    for (const gitCommitRecord& commit : *commits) {
      if (had_backfill && repo.seen_shas.contains(commit.SHA)) continue;
      event::Event e = gitCommitEvent(repo, commit);
      // A refusal ends the whole pass, so later repositories wait for the next one. The cursor
      // stays at the last accepted commit and last_scanned_at is unchanged, so this repository is
      // retried from there next pass.
      if (Error err = handler(e); !err.ok()) {
        repo.last_error = err.message();
        return Error::WrapAs(err,
                             fmt::format("handle git commit {} from {}: {}", commit.SHA, repo.root_path, err.message()));
      }
      repo.seen_shas.insert(commit.SHA);
      // Advanced per accepted commit so that a later refusal resumes right after it.
      repo.cursor_sha = commit.SHA;
      repo.last_commit_at = e.OccurredAt;
      recordStateEvent(state, e.OccurredAt);
    }

    // After the listing the cursor jumps to HEAD, so commits of other people, which the filter
    // dropped, are not listed again.
    auto head = gitHeadSHA(repo.root_path);
    if (!head.ok()) {
      RecordScanFailure(repo, head.error(), now);
      continue;
    }
    // An empty HEAD, in a repository without commits, leaves the cursor as it was.
    if (!head->empty()) {
      repo.cursor_sha = *head;
      repo.seen_shas.insert(*head);
    }
    repo.recent_backfill = true;
    repo.last_scanned_at = now;
    repo.last_error.clear();
    repo.backoff_until.reset();
    repo.error_count = 0;
  }
  return Error();
}

}  // namespace varnel::collector
