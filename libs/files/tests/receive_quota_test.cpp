/*
 * Tests the per-peer receive quota, the free-space reserve and the shape of random task ids. Quota
 * cases are a table of existing task sizes plus one new size; each is accepted or refused with one
 * fixed message. Free-space cases probe both edges of the reserve and the top of the 64-bit range.
 */
#include "kivo/files/receive_quota.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kivo/files/task_ids.hpp"

namespace kivo::files {
namespace {

TEST(ReceiveQuotaTest, CountsAndSizesWithoutWrapping) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  const std::vector<std::uint64_t> none;
  const std::vector<std::uint64_t> one_gib(1, 1073741824);
  const std::vector<std::uint64_t> huge(1, kMax);
  // 127 existing tasks plus the new one make 128, and that one is accepted. 128 existing tasks
  // refuse a 129th even when every size is zero, so the task count is limited apart from the
  // bytes.
  const std::vector<std::uint64_t> tasks_127(127, 1);
  const std::vector<std::uint64_t> tasks_128(128, 0);
  struct Case {
    const char* name;
    const std::vector<std::uint64_t>* existing;
    std::uint64_t new_size;
    bool accepted;
  };
  const Case cases[] = {
      {"empty peer", &none, 0, true},
      {"exactly the total", &none, kPeerQuotaBytes, true},
      {"one file over the total", &none, kPeerQuotaBytes + 1, false},
      {"largest size alone", &none, kMax, false},
      {"sum exactly the total", &one_gib, kPeerQuotaBytes - 1073741824, true},
      {"sum one over", &one_gib, kPeerQuotaBytes - 1073741823, false},
      // 2^64-1 + 1 wraps to 0 in unchecked arithmetic.
      {"existing largest size", &huge, 1, false},
      {"128th task", &tasks_127, 1, true},
      {"129th task", &tasks_128, 0, false},
  };
  for (const Case& c : cases) {
    auto result = enforce_peer_quota(*c.existing, c.new_size);
    // The case name goes into any failure message, so a broken row can be found in the table.
    EXPECT_EQ(result.has_value(), c.accepted) << c.name;
    if (!result) {
      EXPECT_EQ(result.error().display(), "file transfer quota exceeded") << c.name;
    }
  }
}

TEST(ReceiveQuotaTest, FreeSpaceKeepsTheReserve) {
  EXPECT_TRUE(leaves_free_space(kFreeSpaceReserveBytes + 10, 10));
  EXPECT_FALSE(leaves_free_space(kFreeSpaceReserveBytes + 9, 10));
  // Near the top of the 64-bit range the check must still refuse a request that leaves less than
  // the reserve. It must also accept one that leaves exactly the reserve, as in the first case.
  EXPECT_FALSE(leaves_free_space(UINT64_MAX, UINT64_MAX - 1));
  EXPECT_TRUE(leaves_free_space(UINT64_MAX, UINT64_MAX - kFreeSpaceReserveBytes));
}

TEST(TaskIdsTest, RandomIdsAndIntentShapes) {
  std::string id = random_task_id("recv");
  // 37 characters: the 5-character prefix with its underscore, then 32 lowercase hex digits,
  // checked by the next two lines.
  ASSERT_EQ(id.size(), 37u);
  EXPECT_EQ(id.substr(0, 5), "recv_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(random_task_id("recv"), id);

  EXPECT_TRUE(looks_like_receive_intent(random_task_id("intent")));
  // Receive intents accept hex digits of either case after the prefix. They need exactly 32 of
  // them, only hex, and the prefix in lowercase.
  EXPECT_TRUE(looks_like_receive_intent("intent_0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(looks_like_receive_intent("intent_0123456789ABCDEF0123456789abcde"));
  EXPECT_FALSE(looks_like_receive_intent("intent_0123456789ABCDEF0123456789abcdeg"));
  EXPECT_FALSE(looks_like_receive_intent("Intent_0123456789ABCDEF0123456789abcdef"));
}

}  // namespace
}  // namespace kivo::files
