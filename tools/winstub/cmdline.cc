#include "tools/winstub/cmdline.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

namespace varnel::tools::winstub {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Characters that mean something to a real interpreter outside quotes and
// that this parser does not carry out.
bool IsUnsupported(char c) { return c == '|' || c == '&' || c == '(' || c == ')' || c == '<' || c == '^'; }

}  // namespace

Result<CommandLine> ParseCommandLine(std::string_view text) {
  CommandLine out;
  size_t i = 0;
  // Reads one word (quotes group and are dropped); stops at a blank or, when
  // not quoted, at a redirection.
  auto read_word = [&](std::string* word) -> Error {
    bool quoted = false;
    bool any = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        quoted = !quoted;
        any = true;
        continue;
      }
      if (!quoted) {
        if (IsBlank(c) || c == '>') break;
        if (IsUnsupported(c)) return Error::New(fmt::format("unsupported syntax {:?} in command line", c));
        if (c == '%') return Error::New("variable expansion is not supported in command line");
      }
      word->push_back(c);
      any = true;
    }
    if (quoted) return Error::New("unterminated quote in command line");
    if (!any) return Error::New("missing word in command line");
    return Error();
  };
  while (true) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    // A redirection: an optional descriptor digit, then ">" or ">>".
    int fd = -1;
    if ((text[i] == '1' || text[i] == '2') && i + 1 < text.size() && text[i + 1] == '>' &&
        (i == 0 || IsBlank(text[i - 1]))) {
      fd = text[i] - '0';
      ++i;
    }
    if (text[i] == '>') {
      Redirection r;
      r.fd = fd < 0 ? 1 : fd;
      ++i;
      if (i < text.size() && text[i] == '>') {
        r.append = true;
        ++i;
      }
      if (i < text.size() && text[i] == '&') {
        if (i + 1 >= text.size() || (text[i + 1] != '1' && text[i + 1] != '2') ||
            (i + 2 < text.size() && !IsBlank(text[i + 2]))) {
          return Error::New("unsupported redirection in command line");
        }
        r.dup_of = text[i + 1] - '0';
        i += 2;
      } else {
        while (i < text.size() && IsBlank(text[i])) ++i;
        if (Error e = read_word(&r.path); !e.ok()) return Error::New("redirection without a file in command line");
      }
      out.redirections.push_back(std::move(r));
      continue;
    }
    std::string word;
    if (Error e = read_word(&word); !e.ok()) return e;
    out.argv.push_back(std::move(word));
  }
  if (out.argv.empty()) return Error::New("empty command line");
  return out;
}

Result<std::string> CmdCommandText(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line.push_back(' ');
    line += a;
  }
  size_t i = 0;
  bool run = false;
  bool keep_quote_rule = true;  // /s turns the quote-keeping case off
  while (!run) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i + 1 >= line.size() || line[i] != '/') break;
    char sw = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i + 1])));
    if (i + 2 < line.size() && !IsBlank(line[i + 2])) break;
    if (sw == 'c' || sw == 'k') {
      run = true;
    } else if (sw == 's') {
      keep_quote_rule = false;
    } else if (sw != 'd' && sw != 'q') {
      return Error::New(fmt::format("unsupported switch /{}", line[i + 1]));
    }
    i += 2;
  }
  if (!run) return Error::New("missing /c");
  while (i < line.size() && IsBlank(line[i])) ++i;
  std::string text = line.substr(i);
  if (text.empty() || text[0] != '"') return text;
  // The interpreter keeps the quotes when there are exactly two of them and
  // they enclose the name of an existing file; otherwise it drops the first
  // quote and the last one.
  if (keep_quote_rule && std::count(text.begin(), text.end(), '"') == 2) {
    size_t close = text.find('"', 1);
    std::error_code ec;
    if (std::filesystem::is_regular_file(text.substr(1, close - 1), ec)) return text;
  }
  size_t last = text.rfind('"');
  if (last == 0) return text.substr(1);
  return text.substr(1, last - 1) + text.substr(last + 1);
}

ProgramAndRest SplitProgram(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  ProgramAndRest out;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && IsBlank(c)) break;
    out.program.push_back(c);
  }
  if (i < line.size()) ++i;
  out.rest = std::string(line.substr(i));
  return out;
}

}  // namespace varnel::tools::winstub
