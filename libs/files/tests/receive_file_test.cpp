/*
 * Exercises receiving a file into a target folder. It covers parsing the conflict policy, building
 * fresh names for taken ones, and ReceiveFile. ReceiveFile opens from a folder descriptor, creates
 * any relative subfolders and writes chunks into a hidden part file. Through
 * PendingReceiveCommit::finish, that part file takes its final name without replacing an existing
 * file. Discarding or destroying a ReceiveFile removes its part file, and refused paths must leave
 * nothing behind.
 */
#include "kivo/files/receive_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivo/testing/temp_dir.hpp"

namespace kivo::files {
namespace {

namespace fs = std::filesystem;
// Passed as the current time in seconds, this value appears exactly as written in every conflict
// name below.
constexpr std::uint64_t kSecs = 1733760000;

std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(ConflictPolicyTest, WordsAndRefusals) {
  struct Case {
    std::optional<std::string> text;
    const char* expected;
  };
  // Words are trimmed and matched without case. No word means rename, skip and cancel mean fail,
  // and ask means prompt. Overwrite and replace get their own refusal, because commits never
  // replace a file.
  const Case cases[] = {
      {std::nullopt, "rename"},
      {"  ", "rename"},
      {"AutoRename", "rename"},
      {"auto_rename", "rename"},
      {"skip", "fail"},
      {"Cancel", "fail"},
      {" Ask ", "prompt"},
      {"prompt", "prompt"},
      {"overwrite", "overwrite conflict policy is not supported by no-replace commit"},
      {"Replace", "overwrite conflict policy is not supported by no-replace commit"},
      {"merge", "unsupported conflict policy: merge"},
  };
  for (const Case& c : cases) {
    auto policy = parse_conflict_policy(c.text);
    std::string got = !policy                              ? policy.error().text()
                      : *policy == ConflictPolicy::kRename ? "rename"
                      : *policy == ConflictPolicy::kFail   ? "fail"
                                                           : "prompt";
    EXPECT_EQ(got, c.expected) << c.text.value_or("<none>");
  }
}

TEST(ConflictPolicyTest, FreshNamesKeepTheExtensionAndTheLengthLimit) {
  // Attempt 0 inserts "-<secs>" before the last extension, and later attempts add "-<n>" after the
  // seconds. A leading-dot name like ".bashrc" counts as having no extension.
  EXPECT_EQ(conflict_candidate("a.txt", kSecs, 0), "a-1733760000.txt");
  EXPECT_EQ(conflict_candidate("a.txt", kSecs, 1), "a-1733760000-1.txt");
  EXPECT_EQ(conflict_candidate(".bashrc", kSecs, 0), ".bashrc-1733760000");
  EXPECT_EQ(conflict_candidate("archive.tar.gz", kSecs, 0), "archive.tar-1733760000.gz");
  EXPECT_EQ(conflict_candidate("README", kSecs, 2), "README-1733760000-2");
  // 251 bytes plus ".txt" is 255. The suffix "-1733760000-999.txt" takes 19 bytes, so the stem is
  // cut to 236 and the result is exactly 255.
  std::string longest = std::string(251, 'n') + ".txt";
  std::string fresh = conflict_candidate(longest, kSecs, 999);
  EXPECT_EQ(fresh.size(), 255u);
  EXPECT_TRUE(fresh.ends_with("-1733760000-999.txt"));
  // A two-byte character is never cut in half.
  std::string accented;
  // 125 two-byte characters plus ".txt" is 254 bytes. "-1733760000.txt" needs 15 bytes, so the
  // kept stem is at most 240 bytes of whole characters, an even count, and the total stays odd.
  for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";
  fresh = conflict_candidate(accented + ".txt", kSecs, 0);
  EXPECT_LE(fresh.size(), 255u);
  EXPECT_TRUE(fresh.starts_with("\xC3\xA9"));
  EXPECT_EQ(fresh.size() % 2, 1u);  // whole characters, then "-1733760000.txt"
}

// A target folder, opened, and what it holds afterwards.
class ReceiveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(target_path_.c_str(), 0700), 0);
    // The open folder descriptor is what every ReceiveFile::open in these tests starts from.
    target_ = UniqueFd(::open(target_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(target_);
  }

  FileResult<ReceiveFile> open(std::string_view name,
                               std::optional<std::string> relative = std::nullopt,
                               ConflictPolicy policy = ConflictPolicy::kRename) {
    // Fixing the time to kSecs makes every conflict name predictable.
    return ReceiveFile::open(target_.get(), target_path_, relative, name, policy, kSecs);
  }

  // Every name below the target, sorted, folders with a trailing "/".
  std::string listing() {
    // recursive_directory_iterator does not descend into symlinked folders by default. The symlink
    // check keeps such an entry listed without a slash.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(target_path_)) {
      names.push_back(entry.path().lexically_relative(target_path_).string() +
                      (entry.is_directory() && !entry.is_symlink() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
  }

  kivo::testing::TempDir temp_;
  fs::path target_path_ = temp_ / "target";
  UniqueFd target_;
};

TEST_F(ReceiveFileTest, CommitMakesTheFileAppearWholeAndPrivate) {
  // A umask of 022 would give a default new folder mode of 0755. The 0700 and 0600 checks below
  // therefore do not come from the umask.
  const mode_t old_umask = ::umask(022);
  // The "." component is skipped, folders a and b are created, and the part file is placed in b.
  auto file = open("c.txt", "a/./b/c.txt");
  ::umask(old_umask);
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_TRUE(file->part_name().starts_with(".c.txt."));
  EXPECT_TRUE(file->part_name().ends_with(".part"));
  ASSERT_TRUE(file->append(bytes("hello ")));
  ASSERT_TRUE(file->append(bytes("world")));
  // Until commit only the part file exists, and the final name is not there yet.
  EXPECT_EQ(listing(), "a/ a/b/ a/b/" + file->part_name());

  // finish consumes the pending commit and returns the full final path.
  auto path = PendingReceiveCommit(std::move(*file)).finish();
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, target_path_ / "a" / "b" / "c.txt");
  EXPECT_EQ(content(*path), "hello world");
  EXPECT_EQ(listing(), "a/ a/b/ a/b/c.txt");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((target_path_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ReceiveFileTest, TakenNamesFollowThePolicy) {
  temp_.write("target/a.txt", "old");
  temp_.write("target/a-1733760000.txt", "old");
  // a.txt and its attempt-0 name are both taken, so the name chosen at open is attempt 1.
  auto renamed = open("a.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->final_name(), "a-1733760000-1.txt");
  // The fail and prompt policies refuse at open time when the name is already taken.
  EXPECT_EQ(open("a.txt", std::nullopt, ConflictPolicy::kFail).error().text(),
            "destination file already exists");
  EXPECT_EQ(open("a.txt", std::nullopt, ConflictPolicy::kPrompt).error().text(),
            "file conflict requires prompt response");
  // Discarding removes only the part file and leaves the existing files untouched.
  renamed->discard();
  EXPECT_EQ(listing(), "a-1733760000.txt a.txt");
  EXPECT_EQ(content(target_path_ / "a.txt"), "old");
}

TEST_F(ReceiveFileTest, TwoReceivesOfOneNameBothLand) {
  // Neither receive sees a.txt taken at open time, so both pick it, and the clash appears only at
  // commit.
  auto first = open("a.txt");
  auto second = open("a.txt");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->append(bytes("1")));
  ASSERT_TRUE(second->append(bytes("2")));
  auto first_path = PendingReceiveCommit(std::move(*first)).finish();
  // The second commit finds a.txt taken and, under the rename policy, lands on the attempt-0 name
  // instead.
  auto second_path = PendingReceiveCommit(std::move(*second)).finish();
  ASSERT_TRUE(first_path && second_path);
  EXPECT_EQ(content(*first_path), "1");
  EXPECT_EQ(*second_path, target_path_ / "a-1733760000.txt");
  EXPECT_EQ(content(*second_path), "2");

  // Without renaming, the second commit fails and leaves nothing of its own.
  auto third = open("b.txt", std::nullopt, ConflictPolicy::kFail);
  auto fourth = open("b.txt", std::nullopt, ConflictPolicy::kFail);
  ASSERT_TRUE(third && fourth);
  ASSERT_TRUE(PendingReceiveCommit(std::move(*third)).finish());
  // The refused commit removes its own part file, as the listing below shows.
  auto refused = PendingReceiveCommit(std::move(*fourth)).finish();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "destination file already exists");
  EXPECT_EQ(listing(), "a-1733760000.txt a.txt b.txt");
}

TEST_F(ReceiveFileTest, LongestNamesLeaveRoomForThePartFile) {
  std::string longest(255, 'n');
  // A 255-byte final name still gets a part name within the 255-byte limit, and the commit
  // restores the full name.
  auto file = open(longest);
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_LE(file->part_name().size(), 255u);
  auto path = PendingReceiveCommit(std::move(*file)).finish();
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(path->filename(), longest);
}

TEST_F(ReceiveFileTest, RefusedPlacesTouchNothing) {
  fs::create_directory(temp_ / "outside");
  ASSERT_EQ(::symlink((temp_ / "outside").c_str(), (target_path_ / "link").c_str()), 0);
  struct Case {
    const char* name;
    std::optional<std::string> relative;
    std::string expected;
  };
  // ".." and absolute relative paths are refused, and "./." leaves no file name. A 256-byte folder
  // name is too long, and a symlinked folder stops the walk with ELOOP.
  const Case cases[] = {
      {"x", "a/../x", "invalid file transfer message: unsafe relative path component"},
      {"x", "/etc/x", "invalid file transfer message: unsafe relative path component"},
      {"x", "./.", "invalid file transfer message: relative path must name a file"},
      {"x", std::string(256, 'd') + "/x", "invalid file transfer message: unsafe path component"},
      {"x", "link/x", "io error: Too many levels of symbolic links (os error 40)"},
      {"../x", std::nullopt, "invalid file transfer message: unsafe file name"},
  };
  for (const Case& c : cases) {
    auto file = open(c.name, c.relative);
    ASSERT_FALSE(file) << c.relative.value_or(c.name);
    EXPECT_EQ(file.error().display(), c.expected) << c.relative.value_or(c.name);
  }
  std::string deep;
  // Sixty-six folders plus the file make 67 components, which is refused.
  for (int i = 0; i < 66; ++i) deep += "d/";
  EXPECT_EQ(open("x", deep + "x").error().text(), "too many relative path components");
  // No refused case created anything, not even the folders of the deep path.
  EXPECT_EQ(listing(), "link");
  EXPECT_TRUE(fs::is_empty(temp_ / "outside"));
}

TEST_F(ReceiveFileTest, DroppedFilesLeaveNoPartFile) {
  {
    // Leaving this scope destroys the ReceiveFile, which must remove its part file along with the
    // written data.
    auto file = open("gone.txt");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(bytes("partial")));
  }
  auto file = open("gone.txt");
  ASSERT_TRUE(file);
  file->discard();
  // After discard the file stays closed, so any further append fails.
  EXPECT_EQ(file->append(bytes("x")).error().text(), "receive file is closed");
  EXPECT_EQ(listing(), "");
}

}  // namespace
}  // namespace kivo::files
