/*
 * Checks where received files are rooted: the default root under TMPDIR after links are resolved,
 * and the remote-drop root under the Desktop of HOME. The remote-drop root needs HOME set,
 * nonempty and absolute.
 */
#include "kivo/files/roots.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "kivo/testing/temp_dir.hpp"

namespace kivo::files {
namespace {

namespace fs = std::filesystem;
using kivo::testing::ScopedEnv;

TEST(RootsTest, ReceivedRootIsBelowTheResolvedTemporaryFolder) {
  kivo::testing::TempDir temp;
  fs::create_directory(temp / "real");
  ASSERT_EQ(::symlink((temp / "real").c_str(), (temp / "link").c_str()), 0);
  // TMPDIR names a symlink, so the expected root is built from the real folder it points to.
  ScopedEnv tmpdir("TMPDIR", (temp / "link").c_str());
  EXPECT_EQ(default_received_root(), temp / "real" / "kivo-clipboard");
}

TEST(RootsTest, RemoteDropRootNeedsAnAbsoluteHome) {
  {
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(home_folder(), fs::path("/home/ann"));
    EXPECT_EQ(*remote_drop_received_root(home_folder()), fs::path("/home/ann/Desktop"));
  }
  // A null, empty or relative HOME leaves no home folder, and the remote-drop root becomes an
  // error with a fixed text.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_folder(), std::nullopt);
    auto root = remote_drop_received_root(home_folder());
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().text(), "remote drop Desktop receive directory is unavailable");
  }
}

}  // namespace
}  // namespace kivo::files
