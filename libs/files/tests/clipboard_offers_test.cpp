/*
 * Checks check_clipboard_offer against a table of offers, each either accepted or refused with its
 * exact text, and that clipboard_staging_folder builds a fixed folder below the root from the
 * offer's values. The helpers give every offer the token "tok" and every file one byte unless a
 * size is given.
 */
#include "kivo/files/clipboard_offers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::files {
namespace {

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

FileClipboardFile file(std::string name, std::uint64_t size = 1) {
  FileClipboardFile f;
  f.file_name = std::move(name);
  f.file_size = size;
  return f;
}

FileClipboardOffer offer_of(std::vector<FileClipboardFile> files) {
  FileClipboardOffer offer;
  offer.token = "tok";
  offer.files = std::move(files);
  return offer;
}

FileClipboardOffer many_files(std::size_t count) {
  std::vector<FileClipboardFile> files;
  // Names f0, f1 and so on are distinct, so only the count can make such an offer fail.
  for (std::size_t i = 0; i < count; ++i) files.push_back(file("f" + std::to_string(i)));
  return offer_of(std::move(files));
}

FileClipboardFile with_relative_path(std::string name, std::string path) {
  FileClipboardFile f = file(std::move(name));
  f.relative_path = std::move(path);
  return f;
}

TEST(ClipboardOffer, ChecksEachRuleWithItsText) {
  const std::string invalid = "invalid message: invalid file transfer message: ";
  FileClipboardOffer wrong_type = many_files(1);
  wrong_type.type = "FILE_CLIPBOARD_CONSUMED";
  FileClipboardOffer blank_token = many_files(1);
  blank_token.token = " \t";
  FileClipboardFile folder = file("dir");
  folder.is_directory = true;

  struct Case {
    std::string label;
    FileClipboardOffer offer;
    std::string refusal;  // empty: accepted
  };
  // The edges: 128 files pass and 129 do not; two files of 5 GiB, 10 GiB in all, pass while two of
  // 6 GiB, 12 GiB, exceed the limit; and 1 plus the largest 64-bit size wraps to 0, which must be
  // caught as overflow rather than pass as a tiny total. A relativePath passes only when empty or
  // equal to the fileName, and a folder is refused as unsupported, not as invalid.
  const std::vector<Case> cases{
      {"wrong type", wrong_type, invalid + "expected FILE_CLIPBOARD_OFFER"},
      {"blank token", blank_token, invalid + "FILE_CLIPBOARD_OFFER missing token"},
      {"no files", offer_of({}), invalid + "FILE_CLIPBOARD_OFFER missing files"},
      {"128 files", many_files(128), ""},
      {"129 files", many_files(129), invalid + "FILE_CLIPBOARD_OFFER contains too many files"},
      {"dot dot", offer_of({file("..")}),
       invalid + "FILE_CLIPBOARD_OFFER contains unsafe file name"},
      {"slash", offer_of({file("a/b")}),
       invalid + "FILE_CLIPBOARD_OFFER contains unsafe file name"},
      {"backslash", offer_of({file("a\\b")}),
       invalid + "FILE_CLIPBOARD_OFFER contains unsafe file name"},
      {"NUL", offer_of({file(std::string("a\0b", 3))}),
       invalid + "FILE_CLIPBOARD_OFFER contains unsafe file name"},
      {"blank name", offer_of({file("  ")}),
       invalid + "FILE_CLIPBOARD_OFFER contains unsafe file name"},
      {"folder", offer_of({folder}), "unsupported on this platform: file.clipboard_directory"},
      {"relative path equal to the name", offer_of({with_relative_path("a.txt", "a.txt")}), ""},
      {"empty relative path", offer_of({with_relative_path("a.txt", "")}), ""},
      {"nested relative path", offer_of({with_relative_path("a.txt", "dir/a.txt")}),
       invalid + "FILE_CLIPBOARD_OFFER contains nested relativePath"},
      {"nested with backslash", offer_of({with_relative_path("a.txt", "dir\\a.txt")}),
       invalid + "FILE_CLIPBOARD_OFFER contains nested relativePath"},
      {"absolute relative path", offer_of({with_relative_path("a.txt", "/a.txt")}),
       invalid + "FILE_CLIPBOARD_OFFER contains nested relativePath"},
      {"relative path with NUL", offer_of({with_relative_path("a.txt", std::string("a\0", 2))}),
       invalid + "FILE_CLIPBOARD_OFFER contains unsafe relativePath"},
      {"another single name", offer_of({with_relative_path("a.txt", "b.txt")}),
       invalid + "FILE_CLIPBOARD_OFFER relativePath must match top-level fileName"},
      {"duplicate", offer_of({file("a"), file("a")}),
       invalid + "FILE_CLIPBOARD_OFFER contains duplicate files"},
      {"two of 5 GiB", offer_of({file("a", 5 * kGiB), file("b", 5 * kGiB)}), ""},
      {"two of 6 GiB", offer_of({file("a", 6 * kGiB), file("b", 6 * kGiB)}),
       invalid + "FILE_CLIPBOARD_OFFER total size exceeds receiver limit"},
      {"overflow", offer_of({file("a", 1), file("b", ~std::uint64_t{0})}),
       invalid + "FILE_CLIPBOARD_OFFER total size overflow"},
  };
  for (const Case& c : cases) {
    // All cases run in one loop, so the trace names the case behind any failure.
    SCOPED_TRACE(c.label);
    const Result<void> checked = check_clipboard_offer(c.offer);
    if (c.refusal.empty()) {
      // An accepted case that is refused prints the refusal, showing which rule fired.
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), c.refusal);
    }
  }
}

TEST(ClipboardOffer, StagesInAFolderNamedByTheOffer) {
  // SipHash-1-3 (zero key) of 07 00.. 03 00.. "tok" FF, from an independent
  // implementation.
  EXPECT_EQ(clipboard_staging_folder("/tmp/root", 7, 3, "tok"),
            "/tmp/root/.file-clipboard-staging/856e3309b5cc4594");
  // Changing only the third argument gives another folder, so that argument takes part in the
  // name.
  EXPECT_NE(clipboard_staging_folder("/tmp/root", 7, 4, "tok"),
            clipboard_staging_folder("/tmp/root", 7, 3, "tok"));
}

}  // namespace
}  // namespace kivo::files
