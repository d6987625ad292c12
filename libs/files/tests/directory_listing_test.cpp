/*
 * Builds a root folder inside a temporary directory and checks list_safe_directory on it: the
 * order of entries, what each entry says, the refusal of links and of paths leaving the root, and
 * the cap on entries. The last test calls describe_listing_entry itself for a missing name, a
 * FIFO, a plain file and a descriptor that is not a folder.
 */
#include "kivo/files/directory_listing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "../src/listing_entry.hpp"
#include "kivo/core/unique_fd.hpp"
#include "kivo/testing/temp_dir.hpp"

namespace kivo::files {
namespace {

namespace fs = std::filesystem;

std::string names(const DirectoryListing& listing) {
  std::string out;
  // Joins the entry names with commas so a whole order is compared as one string.
  for (const FileListEntry& entry : listing.entries) out += (out.empty() ? "" : ",") + entry.name;
  return out;
}

class DirectoryListingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0); }

  kivo::testing::TempDir temp_;
  fs::path root_ = temp_ / "root";
};

TEST_F(DirectoryListingTest, FoldersFirstThenFilesByLowerCaseName) {
  for (const char* folder : {"B", "a"}) fs::create_directory(root_ / folder);
  for (const char* file : {"c.txt", "A.txt", "\xC3\x89mile", "ezra", "Zeta"}) {
    temp_.write(fs::path("root") / file, "x");
  }
  // The link and the FIFO are absent from the expected names, so the listing leaves out links and
  // FIFOs.
  ASSERT_EQ(::symlink("/etc", (root_ / "aa-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ / "aa-fifo").c_str(), 0600), 0);

  auto listing = list_safe_directory(root_, "");
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->path, "");
  // "é" sorts after every ASCII letter once lower-cased: byte order of the
  // lower-case forms, not of the names.
  EXPECT_EQ(names(*listing), "a,B,A.txt,c.txt,ezra,Zeta,\xC3\x89mile");
}

TEST_F(DirectoryListingTest, EntriesDescribeFilesBelowTheListedFolder) {
  temp_.write("root/docs/archive.tar.gz", "12345");
  temp_.write("root/docs/.profile", "");
  fs::create_directory(root_ / "docs" / "sub.d");
  // UTIME_OMIT keeps the access time and sets only the modification time, which the entry reports
  // in seconds.
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "docs" / "archive.tar.gz").c_str(), times, 0), 0);

  auto listing = list_safe_directory(root_, "./docs/");
  ASSERT_TRUE(listing) << listing.error().display();
  EXPECT_EQ(listing->path, "docs");
  // The path "./docs/" comes back as "docs"; of three entries the folder is first, then ".profile"
  // before "archive.tar.gz" since '.' sorts before 'a'. A folder has size 0 and no extension, a
  // name whose only dot leads has none either, and "archive.tar.gz" takes only "gz".
  ASSERT_EQ(listing->entries.size(), 3u);
  const FileListEntry& folder = listing->entries[0];
  EXPECT_EQ(folder.path, "docs/sub.d");
  EXPECT_TRUE(folder.is_directory);
  EXPECT_EQ(folder.size, 0u);
  EXPECT_EQ(folder.extension, "");
  const FileListEntry& hidden = listing->entries[1];
  EXPECT_EQ(hidden.name, ".profile");
  EXPECT_EQ(hidden.extension, "");
  const FileListEntry& archive = listing->entries[2];
  EXPECT_EQ(archive.path, "docs/archive.tar.gz");
  EXPECT_EQ(archive.size, 5u);
  EXPECT_EQ(archive.modified_time, 1700000000u);
  EXPECT_EQ(archive.extension, "gz");
}

TEST_F(DirectoryListingTest, RefusesLinksAndPathsOutsideTheRoot) {
  fs::create_directory(temp_ / "outside");
  ASSERT_EQ(::symlink((temp_ / "outside").c_str(), (root_ / "out").c_str()), 0);
  auto through_link = list_safe_directory(root_, "out");
  ASSERT_FALSE(through_link);
  // A link is refused with ELOOP, ".." is refused by its text alone, and a missing folder by the
  // ENOENT of its open.
  EXPECT_EQ(through_link.error().os_error(), ELOOP);
  EXPECT_EQ(list_safe_directory(root_, "../outside").error().text(),
            "unsafe file operation path component");
  EXPECT_EQ(list_safe_directory(root_, "none").error().os_error(), ENOENT);
}

TEST_F(DirectoryListingTest, StopsAfterFiveThousandEntries) {
  UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  // More files than the cap are made, and the listing still succeeds with exactly
  // kMaxListingEntries entries.
  for (int i = 0; i < 6000; ++i) {
    std::string name = "f" + std::to_string(i);
    UniqueFd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
  }
  auto listing = list_safe_directory(root_, "");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), kMaxListingEntries);
}

}  // namespace
}  // namespace kivo::files

namespace kivo::files {
namespace {

// Names are read first and looked at one by one; one that is gone by then
// has left the folder and is not an error of the listing.
TEST_F(DirectoryListingTest, NameGoneBeforeItIsLookedAtIsLeftOut) {
  temp_.write("root/here.txt", "x");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);

  // The answer is a result holding an optional entry: a missing name and a FIFO give an empty
  // optional, not an error, and the third argument prefixes the entry's path.
  auto gone = detail::describe_listing_entry(folder.get(), "gone.txt", "");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto pipe = detail::describe_listing_entry(folder.get(), "pipe", "");
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(*pipe);
  auto here = detail::describe_listing_entry(folder.get(), "here.txt", "sub");
  ASSERT_TRUE(here && *here);
  EXPECT_EQ((*here)->path, "sub/here.txt");

  UniqueFd file(::open((root_ / "here.txt").c_str(), O_RDONLY | O_CLOEXEC));
  // A descriptor of a plain file in place of a folder is an error, ENOTDIR.
  auto not_a_folder = detail::describe_listing_entry(file.get(), "x", "");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().os_error(), ENOTDIR);
}

}  // namespace
}  // namespace kivo::files
