#include "core/query/score_floor.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace zelvar {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The floor is the limit-th best score added, NaN scores aside, and stays
// below every score until `limit` of them are known.
TEST(ScoreFloorTest, IsTheLimitThBestScoreAdded) {
  ScoreFloor floor(3);
  EXPECT_EQ(floor.get(), kNoFloor);
  floor.add(std::vector<SearchResult>{{0, 5.0f}, {1, kNaN}, {2, 1.0f}});
  EXPECT_EQ(floor.get(), kNoFloor);  // two numbers so far
  floor.add(std::vector<SearchResult>{{0, 2.0f}});
  EXPECT_EQ(floor.get(), 1.0f);
  floor.add(std::vector<SearchResult>{{0, 4.0f}, {1, 0.5f}});
  EXPECT_EQ(floor.get(), 2.0f);
  floor.add(std::vector<SearchResult>{{0, 4.0f}});  // a tie counts as a hit of its own
  EXPECT_EQ(floor.get(), 4.0f);
  floor.add({});
  EXPECT_EQ(floor.get(), 4.0f);
}

TEST(ScoreFloorTest, ALimitOfZeroSetsNoFloor) {
  ScoreFloor floor(0);
  floor.add(std::vector<SearchResult>{{0, 5.0f}});
  EXPECT_EQ(floor.get(), kNoFloor);
}

// Segments searched at once add their hits from several threads.
TEST(ScoreFloorTest, TakesHitsFromSeveralThreads) {
  ScoreFloor floor(10);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&floor, t] {
      for (int i = 0; i < 100; ++i) floor.add(std::vector<SearchResult>{{0, static_cast<float>(t * 100 + i)}});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(floor.get(), 790.0f);
}

}  // namespace
}  // namespace zelvar
