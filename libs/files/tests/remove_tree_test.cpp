/*
 * Exercises remove_tree on real temporary folders. It reports whether it removed a folder, a file
 * or nothing, and deletes symlinks inside the tree as links without touching their targets. It
 * refuses a path whose parents pass through a symlink.
 */
#include "kivo/files/remove_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kivo/testing/temp_dir.hpp"

namespace kivo::files {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesAFolderTreeAndNeverFollowsItsLinks) {
  kivo::testing::TempDir temp;
  const fs::path outside = temp.write("outside/keep.txt", "keep");
  temp.write("staging/a.txt", "a");
  temp.write("staging/deep/er/b.txt", "b");
  // One link points at a folder outside the tree and one at a file outside it; the outside file
  // must survive the removal.
  fs::create_directory_symlink(temp / "outside", temp / "staging/link-to-folder");
  fs::create_symlink(outside, temp / "staging/deep/link-to-file");

  const auto removed = remove_tree(temp / "staging");
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, RemovedEntry::kFolder);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "staging")));
  EXPECT_TRUE(fs::exists(outside));
}

TEST(RemoveTree, AnswersWhatWasThere) {
  kivo::testing::TempDir temp;
  const fs::path single = temp.write("single.txt", "x");
  EXPECT_EQ(remove_tree(single).value(), RemovedEntry::kFile);
  EXPECT_FALSE(fs::exists(single));
  EXPECT_EQ(remove_tree(temp / "missing").value(), RemovedEntry::kNothing);
  // A missing path, even one below a missing folder, counts as nothing removed rather than an
  // error.
  EXPECT_EQ(remove_tree(temp / "missing/below").value(), RemovedEntry::kNothing);
}

TEST(RemoveTree, RefusesALinkOnTheWay) {
  kivo::testing::TempDir temp;
  const fs::path kept = temp.write("real/staging/a.txt", "a");
  fs::create_directory_symlink(temp / "real", temp / "via-link");
  // A symlink among the parents makes the call fail, and the real tree behind it is left whole.
  const auto removed = remove_tree(temp / "via-link/staging");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace kivo::files
