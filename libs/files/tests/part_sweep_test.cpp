/*
 * Checks how leftover receive part files are recognised and swept. A name qualifies only as a dot,
 * a non-empty file name, a dot, sixteen lower-case hex digits and ".part". The sweep starts from a
 * directory descriptor, descends into subfolders and deletes only names of that shape. Part files
 * are left behind by ReceiveFile::open without a commit, both at the top and two folders down. A
 * symlink to an outside folder holding a part-shaped file checks that the sweep stays below the
 * root.
 */
#include "kivo/files/part_sweep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "kivo/core/unique_fd.hpp"
#include "kivo/files/receive_file.hpp"
#include "kivo/testing/temp_dir.hpp"

namespace kivo::files {
namespace {

namespace fs = std::filesystem;

TEST(PartSweepTest, PartFileShapes) {
  struct Case {
    const char* name;
    bool part;
  };
  for (const Case& c :
       {Case{".a.txt.0123456789abcdef.part", true}, Case{"..0123456789abcdef.part", false},
        Case{"a.txt.0123456789abcdef.part", false}, Case{".a.txt.0123456789ABCDEF.part", false},
        Case{".a.txt.0123456789abcde.part", false}, Case{".a.txt-0123456789abcdef.part", false},
        Case{".notes.part", false}}) {
    EXPECT_EQ(looks_like_part_file(c.name), c.part) << c.name;
  }
}

TEST(PartSweepTest, RemovesLeftoversBelowTheRootOnly) {
  kivo::testing::TempDir temp;
  const fs::path root = temp / "root";
  fs::create_directories(root / "a" / "b");
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd deep_fd(::open((root / "a" / "b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_fd && deep_fd);
  // Two receives cut short, as a killed agent leaves them.
  auto top =
      ReceiveFile::open(root_fd.get(), root, std::nullopt, "x.txt", ConflictPolicy::kRename, 1);
  auto deep = ReceiveFile::open(deep_fd.get(), root / "a" / "b", std::nullopt, "y.txt",
                                ConflictPolicy::kRename, 1);
  ASSERT_TRUE(top && deep);
  const fs::path top_part = root / top->part_name();
  const fs::path deep_part = root / "a" / "b" / deep->part_name();

  temp.write("root/keep.txt", "k");
  temp.write("outside/.o.0123456789abcdef.part", "o");
  ASSERT_EQ(::symlink((temp / "outside").c_str(), (root / "link").c_str()), 0);

  // Returns the number of files removed: the two part files. It does not remove keep.txt or the
  // part-shaped file reached through "link".
  auto removed = sweep_part_files(root_fd.get());
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(top_part));
  EXPECT_FALSE(fs::exists(deep_part));
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
  EXPECT_TRUE(fs::exists(temp / "outside" / ".o.0123456789abcdef.part"));
}

}  // namespace
}  // namespace kivo::files
