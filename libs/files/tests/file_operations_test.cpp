/*
 * Exercises the root-confined file operations: delete and rename below an approved root, and
 * opening a file below it to send. The tests expect ".." components, absolute paths outside the
 * root and symlinked folders on the way to be refused, as well as final targets that are not
 * regular files. The fixture builds a root holding plain files, a subfolder, a symlink to a file
 * outside, a symlink to the outside folder, a hard link to the outside file and a FIFO. Each test
 * checks both the error text and that nothing changed on disk.
 */
#include "kivo/files/file_operations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "kivo/testing/temp_dir.hpp"

namespace kivo::files {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A missing file yields an empty string, because the stream copy
// then fails.
std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A root with a few files, and a file outside it that no operation may reach.
class FileOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is created first with mode 0700, before the writes below add files into it.
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    outside_ = temp_.write("outside/secret", "secret");
    temp_.write("root/a.txt", "A");
    temp_.write("root/b.txt", "B");
    temp_.write("root/docs/c.txt", "C");
    // "link" points at the outside file and "linkdir" at the outside folder, so a walk that
    // followed links would leave the root.
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ / "link").c_str()), 0);
    ASSERT_EQ(::symlink((temp_ / "outside").c_str(), (root_ / "linkdir").c_str()), 0);
    // "hard" shares the outside file's inode, so inside the root it looks like an ordinary regular
    // file.
    ASSERT_EQ(::link(outside_.c_str(), (root_ / "hard").c_str()), 0);
    // A FIFO is neither a regular file nor a folder, and opening one for reading can block without
    // a writer.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  }

  std::string run(std::string_view path, std::string_view operation,
                  std::optional<std::string> new_name = std::nullopt) {
    // Returns the error text on refusal and the success message otherwise, so each case compares
    // one string.
    auto result = apply_safe_file_operation(root_, path, operation, new_name);
    if (!result) return result.error().display();
    return result->message;
  }

  kivo::testing::TempDir temp_;
  fs::path root_ = temp_ / "root";
  fs::path outside_;
};

TEST_F(FileOperationsTest, RefusalsChangeNothing) {
  const std::string kPrefix = "invalid file transfer message: ";
  struct Case {
    const char* path;
    const char* operation;
    std::optional<std::string> new_name;
    std::string expected;
  };
  // Operation words are trimmed and matched without case, so " Run " is refused just like "open".
  // A symlink as the last component is refused as not a regular file, while a symlinked folder
  // earlier in the path fails with ELOOP.
  const Case cases[] = {
      {"a.txt", "open", {}, kPrefix + "remote file execution is disabled"},
      {"a.txt", " Run ", {}, kPrefix + "remote file execution is disabled"},
      {"a.txt", "chmod", {}, kPrefix + "unsupported file operation: chmod"},
      {"docs", "delete", {}, kPrefix + "file operation target must be a regular file"},
      {"link", "delete", {}, kPrefix + "file operation target must be a regular file"},
      {"fifo", "delete", {}, kPrefix + "file operation target must be a regular file"},
      {"linkdir/secret", "delete", {}, "io error: Too many levels of symbolic links (os error 40)"},
      {"../outside/secret", "delete", {}, kPrefix + "unsafe file operation path component"},
      {"missing.txt", "delete", {}, "io error: No such file or directory (os error 2)"},
      {"a.txt", "rename", {}, kPrefix + "rename requires newName"},
      {"a.txt", "rename", "  ", kPrefix + "rename requires newName"},
      {"a.txt", "rename", "../x", kPrefix + "unsafe file name"},
      {"a.txt", "rename", "b.txt", kPrefix + "destination file already exists"},
      {"link", "rename", "z.txt", kPrefix + "file operation target must be a regular file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.path, c.operation, c.new_name), c.expected) << c.path << " " << c.operation;
  }
  // After all the refusals, every file, the symlink and the outside content must be as set up, and
  // no rename target may exist.
  EXPECT_EQ(content(root_ / "a.txt"), "A");
  EXPECT_EQ(content(root_ / "b.txt"), "B");
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  EXPECT_FALSE(fs::exists(root_ / "z.txt"));
  EXPECT_EQ(content(outside_), "secret");
}

TEST_F(FileOperationsTest, DeleteAndRenameActOnTheNameBelowTheRoot) {
  // Both the path and the operation word are trimmed, and the reported action is the lower-case
  // word.
  auto deleted = apply_safe_file_operation(root_, " docs/c.txt", " DELETE ", std::nullopt);
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(deleted->action, "delete");
  EXPECT_EQ(deleted->target_path, (root_ / "docs" / "c.txt").string());
  EXPECT_FALSE(fs::exists(root_ / "docs" / "c.txt"));

  // An absolute path that lies below the root is accepted, and rename keeps the file in the same
  // folder under its new name.
  auto renamed = apply_safe_file_operation(root_, (root_ / "a.txt").string(), "rename", "c.txt");
  ASSERT_TRUE(renamed) << renamed.error().display();
  EXPECT_EQ(renamed->message, "file renamed successfully");
  EXPECT_EQ(renamed->target_path, (root_ / "a.txt").string());
  EXPECT_EQ(renamed->new_path, (root_ / "c.txt").string());
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_EQ(content(root_ / "c.txt"), "A");

  // A hard link to a file elsewhere is only a name here: removing it leaves
  // the other name and its content alone.
  EXPECT_EQ(run("hard", "delete"), "file deleted successfully");
  EXPECT_EQ(content(outside_), "secret");
}

TEST_F(FileOperationsTest, FilesToSendAreOpenedByTheCheckedWalk) {
  // Resolving a folder fails, because only a regular file is accepted as the target.
  EXPECT_EQ(*resolve_safe_file_path(root_, "docs/c.txt"), root_ / "docs" / "c.txt");
  EXPECT_FALSE(resolve_safe_file_path(root_, "docs"));

  // The returned descriptor is read directly, to check that it refers to the named file and that
  // the size matches its one byte.
  auto file = open_safe_file_to_send(root_, "docs/c.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 1u);
  char byte = 0;
  EXPECT_EQ(::read(file->file.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'C');

  struct Case {
    const char* path;
    std::string expected;
  };
  // Unlike delete, opening a final-component symlink fails with ELOOP, so the file is opened
  // without following links. An absolute path outside the root is refused as outside the approved
  // root.
  for (const Case& c :
       {Case{"link", "io error: Too many levels of symbolic links (os error 40)"},
        Case{"linkdir/secret", "io error: Too many levels of symbolic links (os error 40)"},
        Case{"fifo", "invalid file transfer message: file operation target must be a regular file"},
        Case{"/etc/passwd",
             "invalid file transfer message: absolute file operation path is outside approved "
             "root"}}) {
    auto refused = open_safe_file_to_send(root_, c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().display(), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace kivo::files

namespace kivo::files {
namespace {

// Paths that name something outside the root, tried for real against files
// that exist there: none of them may be deleted.
TEST_F(FileOperationsTest, HostilePathsNeverReachOutside) {
  // A sibling folder whose name begins with the root's own text, so "root2/x.txt" must still count
  // as outside.
  temp_.write("root2/x.txt", "sibling");
  const std::string root = root_.string();
  // Each path reaches outside in one of three ways: by an absolute path, by a ".." step, or
  // through the linkdir symlink. One case also adds "." components.
  const std::string cases[] = {
      outside_.string(),    root + "2/x.txt",         root + "/../outside/secret",
      "../root2/x.txt",     "a/../../outside/secret", "linkdir/secret",
      "./linkdir/./secret", root + "/linkdir/secret",
  };
  // Every path is tried through all three entry points. Rename uses a plain name, so any escape
  // would show up as a "moved" file outside.
  for (const std::string& path : cases) {
    EXPECT_FALSE(apply_safe_file_operation(root_, path, "delete", std::nullopt)) << path;
    EXPECT_FALSE(apply_safe_file_operation(root_, path, "rename", "moved")) << path;
    EXPECT_FALSE(open_safe_file_to_send(root_, path)) << path;
  }
  EXPECT_EQ(content(outside_), "secret");
  EXPECT_EQ(content(temp_ / "root2" / "x.txt"), "sibling");
  EXPECT_FALSE(fs::exists(temp_ / "outside" / "moved"));
  EXPECT_FALSE(fs::exists(temp_ / "root2" / "moved"));
}

TEST_F(FileOperationsTest, DeepestPathsAreWalked) {
  std::string folders;
  // Sixty-four folders plus the file name make 65 components, which is accepted. One more folder
  // makes 66, which is refused.
  for (int i = 0; i < 64; ++i) folders += "d/";
  temp_.write("root/" + folders + "f.txt", "deep");
  auto deep = apply_safe_file_operation(root_, folders + "f.txt", "delete", std::nullopt);
  ASSERT_TRUE(deep) << deep.error().display();
  EXPECT_EQ(
      apply_safe_file_operation(root_, folders + "d/f.txt", "delete", std::nullopt).error().text(),
      "too many file operation path components");
}

}  // namespace
}  // namespace kivo::files
