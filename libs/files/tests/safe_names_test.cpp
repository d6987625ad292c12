/*
 * Runs tables of names through the file-name check and the path-component check side by side, then
 * tests file_extension and lossy_utf8. The outcome helper turns a result into "ok" or its error
 * text, so each row states both expected answers.
 */
#include "kivo/files/safe_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kivo::files {
namespace {

std::string outcome(const FileResult<void>& result) {
  return result ? "ok" : result.error().text();
}

TEST(SafeNamesTest, FileNamesAndPathComponents) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    const char* as_file_name;
    const char* as_component;
  };
  // Names of three dots or with a leading dot are ordinary. A slash or backslash fails only the
  // file-name check; NUL, ".", ".." and the empty name fail both. At 256 bytes the file-name check
  // reports length while the component check gives its generic error.
  const Case cases[] = {
      {"a.txt", "ok", "ok"},
      {"...", "ok", "ok"},
      {".bashrc", "ok", "ok"},
      {"", "unsafe file name", "unsafe path component"},
      {".", "unsafe file name", "unsafe path component"},
      {"..", "unsafe file name", "unsafe path component"},
      {"a/b", "unsafe file name", "ok"},
      {"a\\b", "unsafe file name", "ok"},
      {"a\0b"s, "unsafe file name", "unsafe path component"},
      {std::string(255, 'x'), "ok", "ok"},
      {std::string(256, 'x'), "file name too long", "unsafe path component"},
      {std::string(150, 'x') + "/" + std::string(149, 'x'), "unsafe file name",
       "unsafe path component"},
  };
  for (const Case& c : cases) {
    // Failures print the name's size rather than the name, since several names hold NUL or
    // hundreds of characters.
    EXPECT_EQ(outcome(validate_file_name(c.name)), c.as_file_name) << c.name.size();
    EXPECT_EQ(outcome(check_path_component(c.name)), c.as_component) << c.name.size();
  }
}

TEST(SafeNamesTest, ExtensionsAndLossyText) {
  struct Case {
    const char* name;
    const char* extension;
  };
  // Only the text after the last dot counts. A leading or trailing dot, or an extension that is
  // not valid UTF-8, gives an empty one; a multibyte UTF-8 extension is kept.
  for (const Case& c :
       {Case{"archive.tar.gz", "gz"}, Case{".profile", ""}, Case{"README", ""}, Case{"a.", ""},
        Case{"x.\xff", ""}, Case{"r\xc3\xa9sum\xc3\xa9.t\xc3\xa9", "t\xc3\xa9"}}) {
    EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
  }
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A lead byte cut off at the end is replaced by U+FFFD too, encoded as EF BF BD.
  EXPECT_EQ(lossy_utf8("ab\xc3"), "ab\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace kivo::files
