// The cache of encoded answers: which generation's bodies it keeps, and its bounds.
#include "web/answer_cache.h"

#include <gtest/gtest.h>

namespace trevolo {
namespace {

std::shared_ptr<const std::string> Body(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

std::string Text(const std::shared_ptr<const std::string>& body) {
  return body == nullptr ? "(none)" : *body;
}

TEST(AnswerCacheTest, AnswersOnlyForTheGenerationABodyWasPutWith) {
  AnswerCache cache;
  cache.Put("/", 3, Body("three"));
  EXPECT_EQ(Text(cache.Get("/", 3)), "three");
  EXPECT_EQ(Text(cache.Get("/", 4)), "(none)");
  EXPECT_EQ(Text(cache.Get("/", 2)), "(none)");
  EXPECT_EQ(Text(cache.Get("/activities", 3)), "(none)");

  // A body read at an older generation, put late, neither replaces nor joins the newer ones.
  cache.Put("/", 2, Body("two"));
  cache.Put("/activities", 2, Body("list two"));
  EXPECT_EQ(Text(cache.Get("/", 3)), "three");
  EXPECT_EQ(cache.size(), 1u);

  // A newer generation drops everything older.
  cache.Put("/activities", 5, Body("list five"));
  EXPECT_EQ(Text(cache.Get("/", 3)), "(none)");
  EXPECT_EQ(Text(cache.Get("/", 5)), "(none)");
  EXPECT_EQ(Text(cache.Get("/activities", 5)), "list five");
  EXPECT_EQ(cache.size(), 1u);

  // The same key again replaces its body.
  cache.Put("/activities", 5, Body("list five again"));
  EXPECT_EQ(Text(cache.Get("/activities", 5)), "list five again");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(AnswerCacheTest, StaysWithinItsBoundsDroppingTheLeastRecentlyUsed) {
  AnswerCache cache;
  cache.Put("huge", 1, Body(std::string(AnswerCache::kMaxBodyBytes + 1, 'x')));
  EXPECT_EQ(cache.size(), 0u);

  const size_t quarter = AnswerCache::kMaxTotalBytes / 4;
  for (const char* key : {"a", "b", "c", "d"}) cache.Put(key, 1, Body(std::string(quarter, 'x')));
  EXPECT_EQ(cache.size(), 4u);
  ASSERT_NE(cache.Get("a", 1), nullptr);  // "b" is now the least recently used
  cache.Put("e", 1, Body("e"));
  EXPECT_EQ(cache.Get("b", 1), nullptr);
  for (const char* key : {"a", "c", "d", "e"}) EXPECT_NE(cache.Get(key, 1), nullptr) << key;
}

TEST(AnswerCacheTest, DropLargeKeepsOnlyTheSmallerBodies) {
  AnswerCache cache;
  const size_t quarter = AnswerCache::kMaxTotalBytes / 4;
  cache.Put("small", 7, Body("small"));
  cache.Put("big", 7, Body(std::string(quarter, 'b')));
  cache.Put("edge", 7, Body(std::string(1000, 'e')));
  cache.DropLarge(1000);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(Text(cache.Get("small", 7)), "small");
  EXPECT_EQ(cache.Get("big", 7), nullptr);
  EXPECT_EQ(cache.Get("edge", 7), nullptr);

  // What was dropped is put again as usual, and the bound still counts only what is kept.
  cache.Put("big", 7, Body("big again"));
  EXPECT_EQ(Text(cache.Get("big", 7)), "big again");
  for (const char* key : {"a", "b", "c"}) cache.Put(key, 7, Body(std::string(quarter, 'x')));
  EXPECT_EQ(cache.size(), 5u);
  cache.DropLarge(0);
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace trevolo
