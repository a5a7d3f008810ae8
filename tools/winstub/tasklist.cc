// tasklist: lists processes, optionally filtered by "PID eq N", as a table or
// as CSV ("/FO CSV"), with or without the header ("/NH").
#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "tools/winstub/procfs.h"
#include "tools/winstub/tools.h"

namespace varnel::tools::winstub {

// Each char is cast to unsigned char before std::toupper, because passing a negative char value is
// undefined. The copy taken by value is changed in place, e.g. "/fo" becomes "/FO".
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

namespace {

// Written to out, not err, with exit status 0, whenever the filter or the listing leaves nothing
// to show.
constexpr const char* kNoTasks = "INFO: No tasks are running which match the specified criteria.";

// Thousands separated by commas, as the tool shows memory sizes.
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose count of remaining digits is a multiple of three. For
    // 1234567 (seven digits), commas go before index 1 (six left) and index 4 (three left), giving
    // "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::optional<int64_t> ParsePidFilter(const std::string& filter) {
  // "PID eq N", any case, blanks between the three parts.
  std::string f = Upper(filter);
  constexpr std::string_view kPrefix = "PID EQ ";
  size_t start = f.find_first_not_of(' ');
  // Leading blanks are skipped, but "PID EQ " must then match exactly, with one blank after PID
  // and one after EQ. "PID eq" with no number fails here because the text is shorter than the
  // prefix.
  if (start == std::string::npos || f.compare(start, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::string num = f.substr(start + kPrefix.size());
  num.erase(0, num.find_first_not_of(' '));
  while (!num.empty() && num.back() == ' ') num.pop_back();
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), pid);
  // The whole trimmed text must be a number, so "12x", an empty number and values outside int64_t
  // all fail and the caller reports an unrecognized filter.
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return pid;
}

}  // namespace

int RunTasklist(const Args& args, std::ostream& out, std::ostream& err) {
  std::optional<int64_t> pid_filter;
  bool csv = false;
  bool header = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string sw = Upper(args[i]);
    // Switches are handled in order, so /? prints usage only if no earlier argument has already
    // failed.
    if (sw == "/?") {
      out << "TASKLIST [/FI \"PID eq N\"] [/FO TABLE|CSV] [/NH]\n\n"
             "Lists running processes (a stand-in reading this machine's process table).\n";
      return 0;
    }
    // Checked before ++i so that a trailing /FI or /FO never reads past the end. A repeated /FI or
    // /FO overrides the earlier one.
    if ((sw == "/FI" || sw == "/FO") && i + 1 >= args.size()) {
      err << "ERROR: Invalid syntax. Value expected for '" << args[i] << "'.\n";
      return 1;
    }
    if (sw == "/FI") {
      pid_filter = ParsePidFilter(args[++i]);
      if (!pid_filter) {
        err << "ERROR: The search filter cannot be recognized.\n";
        return 1;
      }
    } else if (sw == "/FO") {
      const std::string fo = Upper(args[++i]);
      if (fo != "CSV" && fo != "TABLE") {
        err << "ERROR: Invalid argument/option - '" << args[i] << "'.\n";
        return 1;
      }
      csv = fo == "CSV";
    } else if (sw == "/NH") {
      header = false;
    } else {
      err << "ERROR: Invalid argument/option - '" << args[i] << "'.\n";
      return 1;
    }
  }
  std::vector<ProcessInfo> procs;
  if (pid_filter) {
    std::optional<ProcessInfo> p = ReadProcess(*pid_filter);
    // A single PID is looked up directly and kept only when IsRunning also agrees. The tests
    // expect an unreaped child in state 'Z' to be dropped here, just as the full listing drops
    // state 'Z' below.
    if (p && IsRunning(p->pid)) procs.push_back(*p);
  } else {
    for (const ProcessInfo& p : ListProcesses()) {
      if (p.state != 'Z') procs.push_back(p);
    }
  }
  if (procs.empty()) {
    out << kNoTasks << "\n";
    return 0;
  }
  if (header) {
    // The table header's rules use the same widths as the row format below (25, 8, 16, 11, 12), so
    // the columns line up.
    out << (csv ? "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\n"
                : fmt::format("{:<25} {:>8} {:<16} {:>11} {:>12}\n{} {} {} {} {}\n", "Image Name", "PID",
                              "Session Name", "Session#", "Mem Usage", std::string(25, '='), std::string(8, '='),
                              std::string(16, '='), std::string(11, '='), std::string(12, '=')));
  }
  for (const ProcessInfo& p : procs) {
    // An rss_kb of 1234 is shown as "1,234 K".
    const std::string mem = Grouped(p.rss_kb) + " K";
    if (csv) {
      // Session name and number are fixed as Console and 1 for every row.
      out << fmt::format("\"{}\",\"{}\",\"Console\",\"1\",\"{}\"\n", p.name, p.pid, mem);
    } else {
      out << fmt::format("{:<25} {:>8} {:<16} {:>11} {:>12}\n", p.name, p.pid, "Console", 1, mem);
    }
  }
  return 0;
}

}  // namespace varnel::tools::winstub
