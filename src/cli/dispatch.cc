/*
 * Turns the words after the program name into one call on an Operations table, and the call's
 * Error into an exit code. dispatchWord picks the command by the first word and hands the
 * remaining words to that command's grammar helper. finish then prints any failure message and
 * picks 0, 1 or 2. Dispatch wraps this so that an escaping std::exception still ends with a
 * message and 1. ApplyBuildSettings must run first, because the version word reads the
 * PluginVersionInfo it sets.
 */
#include "cli/dispatch.h"

#include <charconv>
#include <cstdlib>
#include <exception>

#include "base/strings.h"
#include "cli/commands.h"
#include "cli/version.h"

namespace varnel::cli {

namespace {

// These texts become Error messages; for commands finished with kByError, exitCodeFor gives 2 when
// IsUsageError accepts the error.
constexpr const char* kInitUsage = "usage: varnel init [--base-url <url>] <invite_code>";
constexpr const char* kRepairUsage = "usage: varnel repair [--days N] [--dry-run] [--all-events]";
constexpr const char* kUpdateUsage = "usage: varnel update --check|--apply";
constexpr const char* kConfigUsage = "usage: varnel config set base-url <url>";

// How a failed operation turns into an exit code: the commands that can
// report usage errors go through exitCodeFor, the rest always give 1.
enum class FailureCode { kByError, kAlwaysOne };

// Success prints nothing and gives 0; a failure prints its message on one line and flushes err
// before the code is returned.
int finish(const Error& result, FailureCode code, std::ostream& err) {
  if (result.ok()) return 0;
  err << result.message() << '\n';
  err.flush();
  return code == FailureCode::kByError ? exitCodeFor(result) : 1;
}

// A command that takes no arguments refuses any before running.
Error noArguments(const std::vector<std::string>& rest, const char* usage, const std::function<Error()>& op) {
  // The operation is not called at all when words follow, so "varnel start x" has no side effect
  // beyond the usage error.
  if (!rest.empty()) return Error::New(usage);
  return op();
}

Error runUpdate(const std::vector<std::string>& rest, const Operations& ops) {
  // Exactly one word is accepted; "--check --apply", no word at all, or any other word yields the
  // update usage error.
  if (rest.size() == 1 && rest[0] == "--check") return ops.update_check();
  if (rest.size() == 1 && rest[0] == "--apply") return ops.update_apply();
  return Error::New(kUpdateUsage);
}

Error runConfig(const std::vector<std::string>& rest, const Operations& ops) {
  // Only the exact form "set base-url <url>" passes, and the url itself is handed on unchecked.
  if (rest.size() != 3 || rest[0] != "set" || rest[1] != "base-url") return Error::New(kConfigUsage);
  return ops.set_base_url(rest[2]);
}

Error runInit(const std::vector<std::string>& rest, const Operations& ops) {
  // An unset variable becomes "", so the base URL must then come from --base-url.
  const char* env = std::getenv("VARNEL_BASE_URL");
  Result<InitArgs> a = parseInitArgs(rest, env == nullptr ? "" : env);
  if (!a.ok()) return a.error();
  return ops.init(a->base_url, a->invite_code);
}

Error runRepair(const std::vector<std::string>& rest, const Operations& ops) {
  Result<RepairArgs> a = parseRepairArgs(rest);
  if (!a.ok()) return a.error();
  return ops.repair(a->days, a->dry_run, a->all_events);
}

}  // namespace

void ApplyBuildSettings(const BuildSettings& s) {
  SetPluginVersionInfo(PluginVersionInfo{
      s.version.empty() ? "0.1.0" : s.version,
      s.commit.empty() ? "unknown" : s.commit,
      s.build_time,
      "windows",
      "amd64",
  });
  // Surrounding white space is removed before the key is stored; an empty setting stores an empty
  // key.
  SetUpdatePublicKey(std::string(TrimSpace(s.update_public_key)));
}

Operations DefaultOperations() {
  Operations ops;
  ops.init = Init;
  ops.set_base_url = SetBaseURL;
  ops.run = Run;
  ops.start = Start;
  ops.stop = Stop;
  ops.restart = Restart;
  ops.status = Status;
  ops.doctor = Doctor;
  ops.uninstall = uninstallScheduledTask;
  ops.update_check = UpdateCheck;
  ops.update_apply = UpdateApply;
  ops.repair = RepairCodexCompletions;
  return ops;
}

std::string UsageText(const std::string& raw_version) {
  return "varnel " + raw_version +
         "\n\nUsage:\n"
         "  varnel init --base-url <url> <invite_code>\n"
         "  VARNEL_BASE_URL=<url> varnel init <invite_code>\n"
         "  varnel start\n"
         "  varnel stop\n"
         "  varnel restart\n"
         "  varnel status\n"
         "  varnel doctor\n"
         "  varnel repair [--days N] [--dry-run] [--all-events]\n"
         "  varnel update --check|--apply\n"
         "  varnel config set base-url <url>\n"
         "  varnel uninstall\n"
         "  varnel run\n"
         "  varnel version\n";
}

int exitCodeFor(const Error& err) { return IsUsageError(err) ? 2 : 1; }

// Examples: " 7 " gives 7 and "+5" gives 5. "+-5", "0", "-3" and "12abc" fail, and so does a value
// too large for int64, because from_chars then reports an error.
Result<int64_t> ParsePositiveInt(const std::string& text) {
  const Error bad = Error::New("expected positive integer");
  std::string_view s = TrimSpace(text);
  // from_chars takes a leading "-" but not "+"; a "+" may not be followed by
  // another sign.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return bad;
  }
  if (s.empty()) return bad;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size() || value <= 0) return bad;
  return value;
}

// The environment value is only a default: each --base-url or --base-url= word overrides it and
// any earlier one. "--base-url=" alone empties it and leads to the required-URL error. A second
// non-empty invite code is a usage error.
Result<InitArgs> parseInitArgs(const std::vector<std::string>& args, const std::string& env_base_url) {
  InitArgs out{env_base_url, ""};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--base-url") {
      if (i + 1 >= args.size()) return Error::New(kInitUsage);
      out.base_url = args[++i];
    } else if (a.starts_with("--base-url=")) {
      out.base_url = a.substr(std::string_view("--base-url=").size());
    } else if (a.starts_with("-")) {
      return Error::New(kInitUsage);
    } else {
      // An empty word takes no place, so a later word may still be the code.
      if (!out.invite_code.empty()) return Error::New(kInitUsage);
      out.invite_code = a;
    }
  }
  if (out.invite_code.empty()) return Error::New(kInitUsage);
  if (out.base_url.empty()) return Error::New("VARNEL_BASE_URL env var or --base-url required");
  return out;
}

// Flags may repeat, and the last --days wins. A bad day count reports the repair usage text, not
// ParsePositiveInt's message.
Result<RepairArgs> parseRepairArgs(const std::vector<std::string>& args) {
  RepairArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--dry-run") {
      out.dry_run = true;
    } else if (a == "--all-events") {
      out.all_events = true;
    } else if (a == "--days" || a.starts_with("--days=")) {
      std::string value;
      if (a == "--days") {
        if (i + 1 >= args.size()) return Error::New(kRepairUsage);
        value = args[++i];
      } else {
        value = a.substr(std::string_view("--days=").size());
      }
      Result<int64_t> days = ParsePositiveInt(value);
      if (!days.ok()) return Error::New(kRepairUsage);
      out.days = *days;
    } else {
      return Error::New(kRepairUsage);
    }
  }
  return out;
}

namespace {

// No words, or an unknown first word, prints the usage text to err and gives 2 without calling any
// operation.
int dispatchWord(const std::vector<std::string>& args, const Operations& ops, const std::string& raw_version,
                 std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << UsageText(raw_version);
    return 2;
  }
  const std::string& word = args[0];
  // stop, status, uninstall, run and version ignore these words, and the first four give 1 on any
  // failure.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  using enum FailureCode;
  if (word == "init") return finish(runInit(rest, ops), kByError, err);
  if (word == "start") return finish(noArguments(rest, "usage: varnel start", ops.start), kByError, err);
  if (word == "stop") return finish(ops.stop(), kAlwaysOne, err);
  if (word == "restart") return finish(noArguments(rest, "usage: varnel restart", ops.restart), kByError, err);
  if (word == "status") return finish(ops.status(), kAlwaysOne, err);
  if (word == "doctor") return finish(noArguments(rest, "usage: varnel doctor", ops.doctor), kByError, err);
  if (word == "repair") return finish(runRepair(rest, ops), kByError, err);
  if (word == "update") return finish(runUpdate(rest, ops), kByError, err);
  if (word == "config") return finish(runConfig(rest, ops), kByError, err);
  if (word == "uninstall") return finish(ops.uninstall(), kAlwaysOne, err);
  if (word == "run") return finish(ops.run(), kAlwaysOne, err);
  if (word == "version") {
    const PluginVersionInfo& v = GetPluginVersionInfo();
    // Version output goes to out and ignores any further words; it always gives 0.
    out << FormatPluginVersionInfo(v.Version, v.Commit, v.BuildTime, v.GOOS, v.GOARCH);
    out.flush();
    return 0;
  }
  err << UsageText(raw_version);
  return 2;
}

}  // namespace

int Dispatch(const std::vector<std::string>& args, const Operations& ops, const std::string& raw_version,
             std::ostream& out, std::ostream& err) {
  // Operations report failures as error values; an exception escaping one
  // (a library fault, memory exhaustion) still ends with a message and a
  // failure code instead of an abort.
  try {
    return dispatchWord(args, ops, raw_version, out, err);
  } catch (const std::exception& e) {
    err << "unexpected failure: " << e.what() << '\n';
    return 1;
  }
}

}  // namespace varnel::cli
