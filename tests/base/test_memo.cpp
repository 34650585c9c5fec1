#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/memo.hpp"

namespace {

TEST(Memo, ComputesOncePerKey) {
  base::Memo<std::string, int> memo;
  int calls = 0;
  auto compute = [&] { return ++calls; };
  EXPECT_EQ(memo.get_or_compute("a", compute), 1);
  EXPECT_EQ(memo.get_or_compute("a", compute), 1);
  EXPECT_EQ(memo.get_or_compute("b", compute), 2);
  EXPECT_EQ(calls, 2);
}

TEST(Memo, DropsTheLeastRecentlyUsedWhenFull) {
  base::Memo<int, int> memo(3);
  for (int key : {1, 2, 3}) memo.insert(key, key * 10);
  ASSERT_TRUE(memo.find(1));  // 1 becomes the most recently used; 2 is now the oldest
  memo.insert(4, 40);
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_FALSE(memo.find(2));
  EXPECT_EQ(memo.find(1), 10);
  EXPECT_EQ(memo.find(3), 30);
  EXPECT_EQ(memo.find(4), 40);
}

TEST(Memo, AFailedComputationStoresNothing) {
  base::Memo<int, int> memo(2);
  EXPECT_THROW(memo.get_or_compute(1, []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_FALSE(memo.find(1));
  EXPECT_EQ(memo.get_or_compute(1, [] { return 7; }), 7);
}

TEST(Memo, UnboundedKeepsEverything) {
  base::Memo<int, int> memo;
  for (int key = 0; key < 100; ++key) memo.insert(key, key);
  EXPECT_EQ(memo.size(), 100u);
  EXPECT_EQ(memo.find(0), 0);
}

TEST(Memo, ConcurrentUseKeepsOneValuePerKey) {
  base::Memo<int, int> memo(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&memo] {
      for (int i = 0; i < 2000; ++i) {
        const int key = i % 16;
        EXPECT_EQ(memo.get_or_compute(key, [key] { return key * 3; }), key * 3);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(memo.size(), 8u);
}

// Two memos of strings whose cost is their length, sharing one budget.
struct BudgetedPair {
  explicit BudgetedPair(std::size_t limit) : budget(limit) {}
  static std::size_t length(const std::string& text) { return text.size(); }
  base::MemoBudget budget;
  base::Memo<int, std::string> first{12, budget, length};
  base::Memo<int, std::string> second{12, budget, length};
};

TEST(MemoBudget, DropsTheLeastRecentlyUsedEntryOfAnyMemberWhenOver) {
  BudgetedPair memos(100);
  memos.first.insert(1, std::string(20, 'a'));
  memos.second.insert(1, std::string(20, 'b'));
  memos.first.insert(2, std::string(20, 'c'));
  memos.second.insert(2, std::string(20, 'd'));
  ASSERT_TRUE(memos.first.find(1));  // the first memo's entry 1 is now the most recent; second's 1 the oldest
  EXPECT_EQ(memos.budget.held(), 80u);
  memos.first.insert(3, std::string(25, 'e'));  // 105 bytes: one entry must go

  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"first 1", true}, {"second 1", false}, {"first 2", true}, {"second 2", true}, {"first 3", true}};
  const bool kept[] = {memos.first.find(1).has_value(), memos.second.find(1).has_value(),
                       memos.first.find(2).has_value(), memos.second.find(2).has_value(),
                       memos.first.find(3).has_value()};
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    EXPECT_EQ(kept[index], cases[index].kept) << "case " << cases[index].name;
  }
  EXPECT_EQ(memos.budget.held(), 85u) << "the bytes of the dropped entry are given back";
}

TEST(MemoBudget, AnEntryOverAQuarterOfTheLimitIsReturnedButNotKept) {
  BudgetedPair memos(100);
  struct Case {
    std::size_t bytes;
    bool kept;
  };
  const Case cases[] = {{25, true}, {26, false}, {0, true}};
  for (const Case& c : cases) {
    const int key = static_cast<int>(c.bytes);
    EXPECT_EQ(memos.first.insert(key, std::string(c.bytes, 'x')).size(), c.bytes) << "case " << c.bytes << " bytes";
    EXPECT_EQ(memos.first.find(key).has_value(), c.kept) << "case " << c.bytes << " bytes";
  }
  EXPECT_EQ(memos.budget.held(), 25u);
}

TEST(MemoBudget, ALowerLimitErasingAndAGoneMemberGiveBytesBack) {
  BudgetedPair memos(1000);
  for (int key = 0; key < 4; ++key) memos.first.insert(key, std::string(100, 'x'));
  memos.second.insert(0, std::string(100, 'y'));
  memos.budget.set_limit(250);
  EXPECT_EQ(memos.budget.held(), 200u) << "the oldest entries go until the memos fit";
  EXPECT_FALSE(memos.first.find(2)) << "the third oldest went as well";
  EXPECT_TRUE(memos.first.find(3)) << "the two newest stay";
  EXPECT_TRUE(memos.second.find(0)) << "the two newest stay";

  memos.first.erase(3);
  EXPECT_EQ(memos.budget.held(), 100u) << "an erased entry gives its bytes back";
  {
    base::Memo<int, std::string> short_lived(12, memos.budget, BudgetedPair::length);
    short_lived.insert(1, std::string(50, 'z'));
    EXPECT_EQ(memos.budget.held(), 150u);
  }
  EXPECT_EQ(memos.budget.held(), 100u) << "a memo that goes gives its bytes back";
}

TEST(MemoBudget, TheEntryBoundStillHolds) {
  base::MemoBudget budget(1 << 20);
  base::Memo<int, std::string> memo(3, budget, BudgetedPair::length);
  for (int key = 0; key < 5; ++key) memo.insert(key, "abc");
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(budget.held(), 9u) << "entries dropped by the entry bound give their bytes back";
}

TEST(MemoBudget, ConcurrentUseStaysWithinTheLimit) {
  BudgetedPair memos(400);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&memos, t] {
      auto& memo = t % 2 == 0 ? memos.first : memos.second;
      for (int i = 0; i < 2000; ++i) {
        const int key = (i * 7 + t) % 40;
        const std::string value(static_cast<std::size_t>(key % 10 + 1) * 10, 'v');
        EXPECT_EQ(memo.get_or_compute(key, [&] { return value; }), value) << "case key " << key;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(memos.budget.held(), 400u);
}

}  // namespace
