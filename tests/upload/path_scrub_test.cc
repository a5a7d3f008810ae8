/*
 * Checks SanitizeLocalPaths and its two helpers through examples. Unix home and temp paths and
 * Windows drive or UNC paths become the <local-path> marker, while the character just before each
 * path stays, and the result is cut to 2048 bytes.
 */
#include "upload/path_scrub.h"

#include <gtest/gtest.h>

namespace varnel::upload {
namespace {

TEST(SanitizeLocalPathsTest, ReplacesPathsKeepingTheirLeadingContext) {
  struct Case {
    std::string in;
    std::string out;
  };
  // By these cases a Unix path counts only at the start or after a space, tab, quote, parenthesis
  // or colon. It runs up to the next space, quote or closing parenthesis, so a trailing colon is
  // swallowed. Roots such as /opt, /usr/local and /var/log are kept.
  const Case cases[] = {
      {"open /Users/dev/src/app.go: no such file", "open <local-path> no such file"},
      {"/Users/a /Users/b", "<local-path> <local-path>"},
      {"stat '/private/var/folders/ab/cd': denied", "stat '<local-path>': denied"},
      {"(/tmp/x)", "(<local-path>)"},
      {"file:/home/dev/a", "file:<local-path>"},
      {"read \"/var/folders/zz/T/x\"", "read \"<local-path>\""},
      {"tab\t/Volumes/Data/y", "tab\t<local-path>"},
      {"/opt/tools/bin and /usr/local/x", "/opt/tools/bin and /usr/local/x"},
      {"/var/log/syslog", "/var/log/syslog"},
      {"abc/Users/dev", "abc/Users/dev"},
      {"/users/dev/x", "/users/dev/x"},  // case-sensitive
      {"/home/", "/home/"},              // needs at least one character after
      {"/home/d\xc3\xa9v/\xff/x y", "<local-path> y"},
      {"C:\\Users\\dev\\x.exe failed", "<local-path> failed"},
      {"path c:\\temp", "path <local-path>"},
      {"\\\\server\\share\\file", "<local-path>"},
      {"copy (\\\\nas\\backup) done", "copy (<local-path>) done"},
      {"\\\\server", "\\\\server"},  // a UNC path needs a share
      {"\"D:/a\\b\"", "\"D:/a\\b\""},  // a drive path starts with a backslash
      {"in json \"C:\\\\Users\\\\dev\\\\a.txt\"", "in json \"<local-path>\""},
      {"x:C:\\a", "x:<local-path>"},
      {"no paths here", "no paths here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeLocalPaths(c.in), c.out) << c.in;
    // Running the output through again must change nothing, so the marker itself is never taken
    // for a path.
    EXPECT_EQ(SanitizeLocalPaths(c.out), c.out) << "second pass of " << c.in;
  }
}

TEST(SanitizeLocalPathsTest, CapsAt2048Bytes) {
  std::string text(3000, 'e');
  std::string got = SanitizeLocalPaths(text);
  EXPECT_EQ(got.size(), 2048u);
  // 3000 bytes become 2045 bytes plus three dots, 2048 in all.
  EXPECT_EQ(got, std::string(2045, 'e') + "...");
  EXPECT_EQ(SanitizeLocalPaths(std::string(2048, 'e')), std::string(2048, 'e'));
  // The cap applies after replacement: a long path shrinks to the marker.
  EXPECT_EQ(SanitizeLocalPaths("/home/" + std::string(4000, 'p')), "<local-path>");
}

TEST(ReplaceWindowsPathTest, Forms) {
  EXPECT_EQ(replaceWindowsPathPreservingPrefix("\\\\srv\\s"), "<local-path>");
  EXPECT_EQ(replaceWindowsPathPreservingPrefix(" \\\\srv\\s"), " <local-path>");
  EXPECT_EQ(replaceWindowsPathPreservingPrefix("'c:\\x"), "'<local-path>");
  EXPECT_EQ(replaceWindowsPathPreservingPrefix("nothing"), "nothing");
  EXPECT_EQ(replacePathPreservingPrefix(":/tmp/a", "/"), ":<local-path>");
}

}  // namespace
}  // namespace varnel::upload
