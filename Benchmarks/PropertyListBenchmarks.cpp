// Reading a settings file with one large array or dictionary, from 10,000 to 1,000,000 items, as
// a binary property list: the project's reader (which also checks the nesting and converts every
// value) beside libplist's own parse and free of the same bytes. Reading must stay linear: the
// time per item ("per_item") is flat across the sizes, and so is its ratio to the baseline's.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Foundation/PropertyListSerialization.hpp"
#include "Tests/Foundation/HandMadePropertyLists.hpp"

namespace velloran {
namespace {

enum Kind : std::int64_t { array, dictionary };

// {"items": [0, 1, 2, …]} or {"items": {"0": 0, "1": 1, …}}, keys in byte order as the settings
// writer stores them. Made by hand: libplist's writer takes minutes for a million keys.
PlistValue::Data settingsFile(std::int64_t items, Kind kind) {
  const auto count = static_cast<std::uint32_t>(items);
  std::vector<std::string> objects = {handmade::dictionary(1, 2), handmade::text("items"), ""};
  std::vector<std::uint32_t> references;
  if (kind == array) {
    for (std::uint32_t item = 0; item < count; ++item) {
      references.push_back(3 + item);
      objects.push_back(handmade::integer(item));
    }
  } else {
    std::vector<std::string> keys;
    for (std::uint32_t item = 0; item < count; ++item) keys.push_back(std::to_string(item));
    std::sort(keys.begin(), keys.end());
    for (std::uint32_t item = 0; item < count; ++item) {
      references.push_back(3 + item);
      objects.push_back(handmade::text(keys[item]));
    }
    for (std::uint32_t item = 0; item < count; ++item) {
      references.push_back(3 + count + item);
      objects.push_back(handmade::integer(item));
    }
  }
  objects[2] = handmade::container(kind == array ? 0xA0 : 0xD0, count, references);
  const std::string bytes = handmade::binary(objects);
  return PlistValue::Data(bytes.begin(), bytes.end());
}

void countItems(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["per_item"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LibplistParse(benchmark::State& state) {
  const auto bytes = settingsFile(state.range(0), static_cast<Kind>(state.range(1)));
  for (auto _ : state) {
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()), &root);
    benchmark::DoNotOptimize(root);
    plist_free(root);
  }
  countItems(state);
}

void BM_PropertyListReader(benchmark::State& state) {
  const auto bytes = settingsFile(state.range(0), static_cast<Kind>(state.range(1)));
  for (auto _ : state) {
    auto value = PropertyListSerialization::propertyList(bytes);
    if (!value) state.SkipWithError("the settings file was not read");
    benchmark::DoNotOptimize(value);
  }
  countItems(state);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"items", "dictionary"})->Unit(benchmark::kMillisecond);
  for (const std::int64_t kind : {array, dictionary}) {
    for (const std::int64_t items : {10'000, 100'000, 1'000'000}) benchmark->Args({items, kind});
  }
}

BENCHMARK(BM_LibplistParse)->Apply(sizes);
BENCHMARK(BM_PropertyListReader)->Apply(sizes);

}  // namespace
}  // namespace velloran
