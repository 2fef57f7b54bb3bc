/*
 * Checks how actor labels are read from cached render metadata for a list of optional keys.
 * Entries are stored under blob keys with complete, partial and badly typed metadata, then looked
 * up together.
 */
#include "desktop/actor_labels.hpp"

#include <gtest/gtest.h>

#include "cache_fixture.hpp"

namespace desktop {
namespace {

using qm2::core::Json;
using qm2::core::Resolution;

TEST(ActorLabels, FromTheCachedMetadataOfEachKey) {
  CacheFixture f;
  auto& cache = f.open();
  // ASSERT_TRUE returns from the enclosing function, so this lambda has to return nothing.
  const auto store = [&](const char* oid, Json meta) {
    ASSERT_TRUE(cache.store_render(blob(oid), Resolution::low(), std::nullopt, meta));
  };
  store("full", Json{{"actor_label", "Hero"}, {"object_class", "Pawn"}});
  store("label", Json{{"actor_label", "Only"}});
  store("number", Json{{"actor_label", 7}, {"object_class", nullptr}});
  store("list", Json::array({1, 2}));
  const auto labels = actor_labels_for_keys(
      cache, {std::string("blob:full"), std::nullopt, std::string("abc"), std::string("blob:label"),
              std::string("blob:number"), std::string("blob:list"), std::string("blob:none"),
              std::string("blob:full")});
  // Eight keys give four results: the absent key, "abc" and the unknown blob drop out, and the
  // repeated one counts once.
  EXPECT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels.at("blob:full"), (ActorLabelInfo{"Hero", "Pawn"}));
  EXPECT_EQ(labels.at("blob:label"), (ActorLabelInfo{"Only", std::nullopt}));
  // Metadata of the wrong type still yields an entry, only with empty fields; a key without a
  // cached row yields none.
  EXPECT_EQ(labels.at("blob:number"), (ActorLabelInfo{}));
  EXPECT_EQ(labels.at("blob:list"), (ActorLabelInfo{}));
  EXPECT_FALSE(labels.contains("blob:none"));
  EXPECT_TRUE(actor_labels_for_keys(cache, {}).empty());
  EXPECT_TRUE(actor_labels_for_keys(cache, {std::nullopt, std::string("abc")}).empty());

  // A cache whose query cannot run gives no labels.
  f.sql("DROP TABLE renders");
  EXPECT_TRUE(actor_labels_for_keys(cache, {std::string("blob:full")}).empty());
}

}  // namespace
}  // namespace desktop
