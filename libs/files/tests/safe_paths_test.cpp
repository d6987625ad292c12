/*
 * Tests the checks that keep peer-supplied paths inside an approved root.
 * path_components_below_root is checked purely as text, turning relative or root-prefixed absolute
 * paths into components with separate limits for operations and listings. The SafeRootTest fixture
 * then uses real folders, symlinks and a file outside the root. It confirms that opening roots and
 * walking below them refuse links, report the OS error and leave the outside file at its 6 bytes.
 */
#include "kivo/files/safe_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "kivo/testing/temp_dir.hpp"

namespace kivo::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Renders a component list as [a|b], or the error text on failure, so each table row compares one
// string.
std::string joined(const FileResult<std::vector<std::string>>& components) {
  if (!components) return components.error().text();
  std::string out = "[";
  for (const std::string& c : *components) out += (out.size() > 1 ? "|" : "") + c;
  return out + "]";
}

// Joins count copies of component with '/', so ("d", 3) gives d/d/d.
std::string repeated(const char* component, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? "/" : "") + std::string(component);
  return out;
}

TEST(PathComponentsTest, PeerPathsAreCheckedAsText) {
  const fs::path root = "/srv/kivo/root";
  struct Case {
    std::string path;
    PathUse use;
    std::string expected;
  };
  constexpr PathUse kOp = PathUse::kOperation;
  constexpr PathUse kList = PathUse::kListing;
  // Leading "./", doubled slashes and surrounding whitespace are dropped, but any ".." fails. An
  // absolute path must lie strictly below the root, so the root itself, prefix siblings such as
  // root2 or roo, and a ".." after the root are refused. Operations allow 65 components and
  // listings 64, and an empty or "." path is valid only as a listing.
  const Case cases[] = {
      {"docs/a.txt", kOp, "[docs|a.txt]"},
      {"./docs//a.txt", kOp, "[docs|a.txt]"},
      {"  docs/a.txt\n", kOp, "[docs|a.txt]"},
      {"docs/../a.txt", kOp, "unsafe file operation path component"},
      {"..", kOp, "unsafe file operation path component"},
      {"a/../../x", kOp, "unsafe file operation path component"},
      {"", kOp, "empty file operation path"},
      {" \t", kOp, "empty file operation path"},
      {".", kOp, "file operation path must name a file"},
      {"", kList, "[]"},
      {".", kList, "[]"},
      {"/srv/kivo/root/x.txt", kOp, "[x.txt]"},
      {"/srv/kivo/root//sub/./x.txt", kOp, "[sub|x.txt]"},
      {"/srv/kivo/root", kOp, "absolute file operation path is outside approved root"},
      {"/srv/kivo/root", kList, "absolute file operation path is outside approved root"},
      {"/srv/kivo/root2/x.txt", kOp, "absolute file operation path is outside approved root"},
      {"/srv/kivo/roo", kOp, "absolute file operation path is outside approved root"},
      {"/etc/passwd", kOp, "absolute file operation path is outside approved root"},
      {"/srv/kivo/root/../root/x", kOp, "unsafe absolute path component"},
      {"a\0b/c"s, kOp, "unsafe path component"},
      {std::string(255, 'n'), kOp, "[" + std::string(255, 'n') + "]"},
      {std::string(256, 'n'), kOp, "unsafe path component"},
      {repeated("d", 65), kOp, "[" + repeated("d", 65) + "]"},
      {repeated("d", 66), kOp, "too many file operation path components"},
      {repeated("d", 64), kList, "[" + repeated("d", 64) + "]"},
      {repeated("d", 65), kList, "too many directory components"},
  };
  for (const Case& c : cases) {
    // The component lists of the table are written as paths.
    std::string expected = c.expected;
    // Names of repeated letters hold no '/', so only the joined paths are affected by the replace.
    if (expected.front() == '[') std::replace(expected.begin(), expected.end(), '/', '|');
    EXPECT_EQ(joined(path_components_below_root(root, c.path, c.use)), expected)
        << "path: " << c.path;
  }
}

// A root below a fresh temporary folder, with a file outside it that no
// operation may reach.
class SafeRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_file_ = temp_.write("outside/secret", "secret");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
  }
  void expect_outside_untouched() {
    struct stat st {};
    ASSERT_EQ(::lstat(outside_file_.c_str(), &st), 0);
    // 6 is the length of "secret", so a write or truncation through a link would show here; lstat
    // looks at the entry itself.
    EXPECT_EQ(st.st_size, 6);
  }

  kivo::testing::TempDir temp_;
  fs::path root_ = temp_ / "root";
  fs::path outside_file_;
};

TEST_F(SafeRootTest, SafeRootCreatesPrivateFoldersAndRefusesLinks) {
  const fs::path nested = root_ / "a" / "b";
  ASSERT_TRUE(open_safe_root(nested));
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // Folders created on the way get exactly 0700, checked on the deepest one.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(open_existing_approved_root_dir(nested));

  auto missing = open_existing_approved_root_dir(root_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  // Opening an existing approved root must not create it.
  EXPECT_FALSE(fs::exists(root_ / "none"));

  ASSERT_EQ(::symlink((temp_ / "outside").c_str(), (temp_ / "link").c_str()), 0);
  struct Case {
    fs::path path;
    const char* expected;
  };
  // A symlink is refused both as the last component and as a parent, a ".." component is refused
  // outright, and an embedded NUL is caught.
  for (const Case& c : {Case{temp_ / "link", "staging root is a symlink"},
                        Case{temp_ / "link" / "below", "staging root is a symlink"},
                        Case{root_ / ".." / "outside", "unsafe approved root component"},
                        Case{fs::path(root_.string() + "/a\0b"s), "path component contains NUL"}}) {
    auto opened = open_safe_root(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().text(), c.expected) << c.path;
  }
  // The case with a component below the link must not have created anything through it.
  EXPECT_FALSE(fs::exists(temp_ / "outside" / "below"));
  expect_outside_untouched();
}

TEST_F(SafeRootTest, PrivateRootBelongsToThisUserAlone) {
  EXPECT_TRUE(open_private_root(root_));
  // Group read and execute are already enough to refuse the root as shared.
  ASSERT_EQ(::chmod(root_.c_str(), 0750), 0);
  auto shared = open_private_root(root_);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().text(), "received root is not private to this user");

  ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
  if (::geteuid() == 0) {
    // As root the test can make the folder someone else's, as another user
    // of a shared temporary folder could have made it first.
    ASSERT_EQ(::chown(root_.c_str(), 4242, 4242), 0);
    EXPECT_FALSE(open_private_root(root_));
  }
}

TEST_F(SafeRootTest, WalkNeverFollowsALinkBelowTheRoot) {
  ASSERT_EQ(::mkdir((root_ / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((temp_ / "outside").c_str(), (root_ / "middle").c_str()), 0);

  auto through_link = resolve_below_root(root_, "middle/secret", PathUse::kOperation);
  ASSERT_FALSE(through_link);
  // The link fails with ELOOP whether it is a parent of the target or the listed folder itself.
  EXPECT_EQ(through_link.error().os_error(), ELOOP);
  auto list_link = resolve_below_root(root_, "middle", PathUse::kListing);
  ASSERT_FALSE(list_link);
  EXPECT_EQ(list_link.error().os_error(), ELOOP);

  // Creating a folder named like the link, under the root's open folder, must also fail rather
  // than follow the link.
  auto created = open_or_create_folder(
      resolve_below_root(root_, "", PathUse::kListing)->folder.get(), "middle");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().os_error(), ELOOP);

  auto real = resolve_below_root(root_, "real/x.txt", PathUse::kOperation);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->name, "x.txt");
  // The last component need not exist: the result holds its name and the full path below the root.
  EXPECT_EQ(real->full_path, root_ / "real" / "x.txt");
  expect_outside_untouched();
}

}  // namespace
}  // namespace kivo::files
