/*
 * Checks that paths become percent-encoded file URLs and back, and that path lists survive both
 * list forms: a URI list ending each URL in CRLF, and an action word followed by newline-joined
 * URLs.
 */
#include "kivo/clipboard/file_urls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::clipboard {
namespace {

TEST(FileUrls, EncodesEveryByteOutsideTheUnreservedSet) {
  // ü is two UTF-8 bytes and so becomes two escapes; the slash stays as the separator.
  EXPECT_EQ(file_url("/tmp/a b/ü%#?.txt"), "file:///tmp/a%20b/%C3%BC%25%23%3F.txt");
  EXPECT_EQ(file_url("/x/A-z_0.9~"), "file:///x/A-z_0.9~");
}

TEST(FileUrls, ReadsLocalFileUrlsOnly) {
  struct Case {
    std::string url;
    std::string path;  // empty: refused
  };
  // Refused cases cover other hosts and schemes, a missing or relative path, bad or cut escapes,
  // and an escaped NUL.
  const Case cases[] = {
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"FILE:///tmp/x", "/tmp/x"},
      {"file:/tmp/x", "/tmp/x"},
      {"file:///tmp/x#frag", "/tmp/x"},
      {"file://other-host/tmp/x", ""},
      {"http://example.invalid/x", ""},
      {"file://", ""},
      {"file:relative", ""},
      {"file:///tmp/%zz", ""},
      {"file:///tmp/%2", ""},
      {"file:///tmp/a%00b", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(path_of_file_url(c.url), c.path) << c.url;
}

TEST(FileUrls, ListsRoundTripInBothForms) {
  const std::vector<std::string> paths{"/tmp/one file.txt", "/tmp/ä/two"};
  EXPECT_EQ(uri_list(paths), "file:///tmp/one%20file.txt\r\nfile:///tmp/%C3%A4/two\r\n");
  EXPECT_EQ(gnome_copied_files(paths), "copy\nfile:///tmp/one%20file.txt\nfile:///tmp/%C3%A4/two");
  EXPECT_EQ(paths_of_uri_list(uri_list(paths)), paths);
  EXPECT_EQ(paths_of_gnome_copied_files(gnome_copied_files(paths)), paths);
}

TEST(FileUrls, SkipsCommentsBlankLinesAndForeignUrls) {
  EXPECT_EQ(paths_of_uri_list("# comment\r\n\r\nhttp://x/y\nfile:///a\nfile:///b"),
            (std::vector<std::string>{"/a", "/b"}));
  // The first line, here cut rather than copy, is not returned as a path, and the trailing newline
  // adds no empty one.
  EXPECT_EQ(paths_of_gnome_copied_files("cut\nfile:///a\n"), std::vector<std::string>{"/a"});
  EXPECT_TRUE(paths_of_gnome_copied_files("").empty());
}

}  // namespace
}  // namespace kivo::clipboard
