/*
 * Checks which protected folder a path falls in. The first component below home, matched without
 * case, names documents, desktop or downloads, anything else gives "other", and the fault code
 * appends that word.
 */
#include "kivo/files/protected_folders.hpp"

#include <gtest/gtest.h>

namespace kivo::files {
namespace {

TEST(ProtectedFoldersTest, FirstFolderBelowHomeNamesTheFault) {
  const std::optional<std::string> home = "/home/ann";
  struct Case {
    const char* path;
    std::optional<std::string> home;
    const char* word;
  };
  // A leading "~" needs a known home, and "/home/annex" is not below "/home/ann". A relative path,
  // or a root-level path when there is no home, is judged by its first component.
  const Case cases[] = {
      {"/home/ann/Documents/a.txt", home, "documents"},
      {"~/desktop/a.txt", home, "desktop"},
      {"/home/ann/DOWNLOADS/x/y", home, "downloads"},
      {"/home/ann/Music/a.mp3", home, "other"},
      {"/home/annex/Documents/a.txt", home, "other"},
      {"/home/ann", home, "other"},
      {"Documents/a.txt", home, "documents"},
      {"/Documents/a.txt", std::nullopt, "documents"},
      {"~/Documents/a.txt", std::nullopt, "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protected_folder_word(c.path, c.home), c.word) << c.path;
  }
  EXPECT_EQ(protected_folder_fault_code("~/Documents/a", home),
            "file.protected_folder_access_denied.documents");
}

}  // namespace
}  // namespace kivo::files
