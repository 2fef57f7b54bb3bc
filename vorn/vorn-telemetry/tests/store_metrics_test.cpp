#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vorn-telemetry/store_metrics.hpp"

namespace vorn::telemetry {
namespace {

TEST(StoreMetrics, InstrumentNamesUnitsAndBoundaries) {
  const StoreMetrics m = new_store_metrics();
  EXPECT_EQ(m.operation_duration.name(), "hvc.store.immutable.local.operation_duration");
  EXPECT_EQ(m.operation_duration.unit(), "milliseconds");
  EXPECT_EQ(m.operation_duration.boundaries(),
            (std::vector<double>{10, 30, 50, 100, 200, 300, 400, 500, 1200, 2000, 5000, 10000,
                                 15000, 20000, 30000, 60000}));
  const std::vector<std::string> names = {
      m.compaction_target_size.name(),        m.compaction_total_size.name(),
      m.compaction_group_target_size.name(),  m.compaction_group_evicted_count.name(),
      m.compaction_group_evicted_size.name(), m.compaction_group_final_total_size.name(),
      m.compaction_final_size.name()};
  const std::vector<std::string> expected = {
      "hvc.store.immutable.local.compaction_target_size",
      "hvc.store.immutable.local.compaction_total_size",
      "hvc.store.immutable.local.compaction_group_target_size",
      "hvc.store.immutable.local.compaction_group_evicted_count",
      "hvc.store.immutable.local.compaction_group_evicted_size",
      "hvc.store.immutable.local.compaction_group_final_total_size",
      "hvc.store.immutable.local.compaction_final_size"};
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(m.compaction_final_size.unit().empty());
  EXPECT_TRUE(m.operation_duration.description().empty());
  EXPECT_EQ(store_meter().scope_name(), "hvc.store.immutable.local");
}

TEST(StoreMetrics, TwoOpensShareOneProviderAndRecordFromThreads) {
  auto provider = global_meter_provider();
  const auto before = provider->instruments_created();
  const StoreMetrics a = new_store_metrics();
  const StoreMetrics b = new_store_metrics();
  EXPECT_EQ(provider->instruments_created(), before + 16);
  EXPECT_EQ(global_meter_provider(), provider);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        Attributes attrs = duration_attributes("compact");
        attrs.push_back({"success", i % 2 == 0});
        a.operation_duration.record(12.0, attrs);
        b.compaction_group_evicted_count.add(3, {{"group", std::string("g")}});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a.operation_duration.measurements(), 400u);
  EXPECT_EQ(b.compaction_group_evicted_count.measurements(), 400u);
  EXPECT_EQ(b.operation_duration.measurements(), 0u);
}

TEST(StoreMetrics, DurationAttributesStartWithTheStoreConstant) {
  const Attributes attrs = duration_attributes("evict");
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0], (KeyValue{"store", std::string("local")}));
  EXPECT_EQ(attrs[1], (KeyValue{"context", std::string("evict")}));
}

// Values and attributes reach a recorder only while it lives, and only under the instrument
// that made them.
TEST(MeasurementRecorder, KeepsValuesPerInstrumentWhileItLives) {
  const StoreMetrics a = new_store_metrics();
  const StoreMetrics b = new_store_metrics();
  a.compaction_target_size.record(1);  // before any recorder: counted, not kept
  std::vector<MeasurementRecorder::Measurement> kept;
  {
    MeasurementRecorder recorder;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        a.compaction_group_evicted_count.add(10 + t, {{"group", std::int64_t{t}}});
      });
    }
    for (auto& t : threads) t.join();
    a.compaction_target_size.record(700);
    b.compaction_target_size.record(5);
    a.operation_duration.record(2.5, duration_attributes("compact"));
    kept = recorder.of(a.compaction_target_size);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].instrument, "hvc.store.immutable.local.compaction_target_size");
    EXPECT_EQ(kept[0].value, 700);
    EXPECT_TRUE(kept[0].attributes.empty());
    EXPECT_EQ(recorder.of(b.compaction_target_size).at(0).value, 5);
    double sum = 0;
    for (const auto& m : recorder.of(a.compaction_group_evicted_count)) sum += m.value;
    EXPECT_EQ(sum, 10 + 11 + 12 + 13);
    const auto d = recorder.of(a.operation_duration);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].value, 2.5);
    EXPECT_EQ(d[0].attributes, duration_attributes("compact"));
  }
  MeasurementRecorder later;
  a.compaction_target_size.record(9);
  EXPECT_EQ(later.of(a.compaction_target_size).size(), 1u);
  EXPECT_EQ(a.compaction_target_size.measurements(), 3u);
}

}  // namespace
}  // namespace vorn::telemetry
