// powershell / pwsh: only the scripts the agent sends are understood. The
// executable-version query prints nothing (there is no version resource on
// this host); the restart script's statements run here: Start-Sleep and
// schtasks calls, whose output may be discarded with "| Out-Null".
#include <chrono>
#include <sstream>
#include <thread>

#include "tools/winstub/cmdline.h"
#include "tools/winstub/tools.h"

namespace varnel::tools::winstub {
namespace {

// Compared with the whole trimmed script, so only an exact, case-sensitive match takes this quiet
// path, which prints nothing and exits 0.
constexpr std::string_view kVersionScript =
    "$v=(Get-Item -LiteralPath $args[0]).VersionInfo; Write-Output $v.ProductVersion; Write-Output "
    "$v.FileVersion";

// Strips blanks, tabs and line ends from both ends; a text made only of those yields an empty
// string.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Case-insensitive prefix match that also needs a blank, a tab or the end right after the word, so
// "Start-SleepX" or "schtasksX" does not match.
bool StartsWithWord(const std::string& s, std::string_view word) {
  return Upper(s.substr(0, word.size())) == Upper(std::string(word)) &&
         (s.size() == word.size() || s[word.size()] == ' ' || s[word.size()] == '\t');
}

// Runs one statement; returns false with `why` for what is not understood.
bool RunStatement(const std::string& stmt, std::ostream& out, std::ostream& err, std::string* why) {
  if (stmt.empty()) return true;
  if (StartsWithWord(stmt, "Start-Sleep")) {
    // 11 is the length of "Start-Sleep"; what follows must be exactly one unit flag and one
    // number.
    std::istringstream in(stmt.substr(11));
    std::string flag;
    // Starting below zero makes a missing or unparsable number fail the check below.
    double amount = -1;
    in >> flag >> amount;
    flag = Upper(flag);
    std::string rest;
    // The 3600 cap applies to the number in either unit, so "-Milliseconds 5000" is refused while
    // "-Seconds 5" sleeps five seconds; a successful read into `rest` means an extra word.
    if (amount < 0 || amount > 3600 || (in >> rest) || (flag != "-SECONDS" && flag != "-MILLISECONDS")) {
      *why = "unsupported Start-Sleep form";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(flag == "-SECONDS" ? amount : amount / 1000));
    return true;
  }
  if (StartsWithWord(stmt, "schtasks")) {
    std::string call = stmt;
    bool discard = false;
    // Only the last bar is examined, and only "Out-Null" in any case may follow it.
    if (size_t bar = call.rfind('|'); bar != std::string::npos) {
      if (Upper(Trim(call.substr(bar + 1))) != "OUT-NULL") {
        *why = "only \"| Out-Null\" may follow a command";
        return false;
      }
      discard = true;
      call = Trim(call.substr(0, bar));
    }
    Result<CommandLine> line = ParseCommandLine(call);
    if (!line.ok() || !line->redirections.empty()) {
      *why = line.ok() ? "redirection is not supported" : line.error().message();
      return false;
    }
    std::ostringstream sink;
    Args args(line->argv.begin() + 1, line->argv.end());
    // A failing native command does not stop the script.
    RunSchtasks(args, discard ? sink : out, discard ? sink : err);
    return true;
  }
  *why = "unsupported command";
  return false;
}

}  // namespace

int RunPowershell(const Args& args, std::ostream& out, std::ostream& err) {
  size_t i = 0;
  // Leading switches are skipped in any case; -WindowStyle and -ExecutionPolicy also consume the
  // value after them.
  for (; i < args.size(); ++i) {
    const std::string sw = Upper(args[i]);
    if (sw == "-NOPROFILE" || sw == "-NONINTERACTIVE" || sw == "-NOLOGO") continue;
    if (sw == "-WINDOWSTYLE" || sw == "-EXECUTIONPOLICY") {
      ++i;
      continue;
    }
    break;
  }
  // Only the argument right after -Command is taken as the script; anything after it is ignored.
  if (i >= args.size() || Upper(args[i]) != "-COMMAND" || i + 1 >= args.size()) {
    err << "powershell: only -Command <script> is supported by this stand-in\n";
    return 1;
  }
  const std::string& script = args[i + 1];
  if (Trim(script) == kVersionScript) return 0;
  std::vector<std::string> statements;
  std::string current;
  bool quoted = false;
  // Semicolons split statements except inside double quotes, and the quote characters stay in the
  // text for ParseCommandLine; `Start-Sleep -Seconds 1; schtasks /Run /TN "a;b"` gives two
  // statements.
  for (char c : script) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      statements.push_back(Trim(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The text after the last semicolon is a statement too; empty ones, as from a trailing ";", run
  // as no-ops.
  statements.push_back(Trim(current));
  // Check the whole script first, so nothing half-runs.
  for (const std::string& stmt : statements) {
    if (!stmt.empty() && !StartsWithWord(stmt, "Start-Sleep") && !StartsWithWord(stmt, "schtasks")) {
      err << "powershell: unsupported command in script: " << stmt << "\n";
      return 1;
    }
  }
  for (const std::string& stmt : statements) {
    std::string why;
    if (!RunStatement(stmt, out, err, &why)) {
      err << "powershell: " << why << ": " << stmt << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace varnel::tools::winstub
