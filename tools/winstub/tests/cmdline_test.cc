/*
 * These tests check the parsing of cmd.exe-style task lines. CmdCommandText turns the arguments
 * after cmd.exe into command text, and ParseCommandLine splits that text into argv words and
 * redirections while refusing wider shell syntax. SplitProgram separates the leading program from
 * the untouched remainder. Each table case runs through one assertion loop, so a new case needs
 * only an args list and the expected text.
 */
#include "tools/winstub/cmdline.h"

#include <gtest/gtest.h>

namespace varnel::tools::winstub {
namespace {

TEST(CmdCommandTextTest, StripsSwitchesAndOuterQuotes) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           // The task line as one raw text and as separate arguments.
           {{R"(/d /c ""/opt/v/varnel" run >> "/home/u/.varnel/varnel.log" 2>&1")"},
            R"("/opt/v/varnel" run >> "/home/u/.varnel/varnel.log" 2>&1)"},
           {{"/d", "/c", R"(""/opt/v/varnel" run >> "/l og" 2>&1")"}, R"("/opt/v/varnel" run >> "/l og" 2>&1)"},
           {{"/C", "echo", "hi"}, "echo hi"},
           // Text after the last quote stays.
           {{"/s", "/c", R"("a" b" c)"}, R"(a" b c)"},
           // Exactly two quotes around an existing file: kept, unless /s.
           {{"/c", R"("/bin/sh")"}, R"("/bin/sh")"},
           {{"/s", "/c", R"("/bin/sh")"}, "/bin/sh"},
       }) {
    Result<std::string> got = CmdCommandText(c.args);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Without /c, or with an unknown switch such as /x before it, no command text is produced.
  EXPECT_FALSE(CmdCommandText({"/d", "echo"}).ok());
  EXPECT_FALSE(CmdCommandText({"/x", "/c", "echo"}).ok());
}

TEST(ParseCommandLineTest, WordsAndRedirections) {
  Result<CommandLine> line = ParseCommandLine(R"("/opt/my app/varnel" run >> "/home/u/.varnel/varnel.log" 2>&1)");
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(line->argv, (std::vector<std::string>{"/opt/my app/varnel", "run"}));
  ASSERT_EQ(line->redirections.size(), 2u);
  EXPECT_EQ(line->redirections[0].fd, 1);
  EXPECT_EQ(line->redirections[0].path, "/home/u/.varnel/varnel.log");
  EXPECT_TRUE(line->redirections[0].append);
  EXPECT_EQ(line->redirections[1].fd, 2);
  EXPECT_EQ(line->redirections[1].dup_of, 1);

  // Quoted and plain pieces inside one word join ("a\"b c\"d" gives "ab cd"), "x2" stays a word
  // since no > follows it, and "" gives an empty argument. Redirections keep their order in the
  // text.
  line = ParseCommandLine(R"(prog a"b c"d 2>err.txt >out.txt x2 "")");
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(line->argv, (std::vector<std::string>{"prog", "ab cd", "x2", ""}));
  ASSERT_EQ(line->redirections.size(), 2u);
  EXPECT_EQ(line->redirections[0].fd, 2);
  EXPECT_EQ(line->redirections[0].path, "err.txt");
  EXPECT_FALSE(line->redirections[0].append);
  EXPECT_EQ(line->redirections[1].fd, 1);
  EXPECT_EQ(line->redirections[1].path, "out.txt");

  // Shell features that would run more than the named program are refused;
  // inside quotes the same characters are plain text.
  for (const char* bad : {"a | b", "a && b", "a & b", "(a)", "a < in", "a ^& b", "echo %PATH%", "a >", "\"a",
                          "a 2>&3", ""}) {
    // The refused cases also cover a dangling >, an unclosed quote, 2>&3 and an empty line.
    EXPECT_FALSE(ParseCommandLine(bad).ok()) << bad;
  }
  line = ParseCommandLine(R"(echo "a | b && (c) %X%")");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->argv[1], "a | b && (c) %X%");
}

TEST(SplitProgramTest, QuotedAndPlainPrograms) {
  ProgramAndRest p = SplitProgram(R"(cmd.exe /d /c ""x" run")");
  EXPECT_EQ(p.program, "cmd.exe");
  // rest is the raw text after the program and its separating blank, with its quotes left
  // unchanged.
  EXPECT_EQ(p.rest, R"(/d /c ""x" run")");
  p = SplitProgram(R"("/opt/my app/cmd.exe" /c y)");
  EXPECT_EQ(p.program, "/opt/my app/cmd.exe");
  EXPECT_EQ(p.rest, "/c y");
}

}  // namespace
}  // namespace varnel::tools::winstub
