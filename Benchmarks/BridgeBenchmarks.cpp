// The message decoders' cost per byte at two sizes a hostile or careless peer can send, beside a
// plain parse of the same bytes. Decoding must stay linear: the time per byte of a 5 MiB message
// may be at most twice that of a 50 KiB one.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Bridge/Messages.hpp"

namespace velloran {
namespace {

constexpr std::size_t kSmall = 50 * 1024;
constexpr std::size_t kLarge = 5 * 1024 * 1024;

std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Appends comma-separated copies of `element` inside the text's last "[]" until the whole text
// is about `size` bytes long.
std::vector<std::uint8_t> grown(const std::string& head, const std::string& element,
                                const std::string& tail, std::size_t size) {
  std::string text = head;
  for (bool first = true; text.size() + tail.size() < size; first = false) {
    if (!first) text += ',';
    text += element;
  }
  return bytesOf(text + tail);
}

// A tabs message of many small tabs: the shape the extension sends, only larger.
std::vector<std::uint8_t> tabsMessage(std::size_t size) {
  return grown(R"({"type":"tabs","tabs":[)",
               R"({"id":1,"windowId":2,"title":"A tab","audible":true})", "]}", size);
}

// Empty objects: the shape that costs the most per byte.
std::vector<std::uint8_t> emptyObjectsHello(std::size_t size) {
  return grown(R"({"type":"host","protocol":1,"browser":"com.google.Chrome","x":[)", "{}", "]}",
               size);
}

std::vector<std::uint8_t> gainsMessage(std::size_t size) {
  return grown(R"({"type":"gains","gains":[)", R"({"tab":12,"gain":0.25})", "]}", size);
}

template <class Decode>
void measure(benchmark::State& state, const std::vector<std::uint8_t>& bytes, Decode decode) {
  for (auto _ : state) {
    auto decoded = decode(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * bytes.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Baseline: the JSON library's own parse of the same bytes, no checks, no decoding.
void plainParse(benchmark::State& state, std::vector<std::uint8_t> (*make)(std::size_t)) {
  const auto bytes = make(static_cast<std::size_t>(state.range(0)));
  measure(state, bytes, [](const std::vector<std::uint8_t>& data) {
    return nlohmann::json::parse(data.begin(), data.end());
  });
}

void decodeTabs(benchmark::State& state) {
  measure(state, tabsMessage(static_cast<std::size_t>(state.range(0))),
          [](const std::vector<std::uint8_t>& data) { return ExtensionMessage::decode(data); });
}

void decodeHello(benchmark::State& state) {
  measure(state, emptyObjectsHello(static_cast<std::size_t>(state.range(0))),
          [](const std::vector<std::uint8_t>& data) { return HostHello::decode(data); });
}

void decodeGains(benchmark::State& state) {
  measure(state, gainsMessage(static_cast<std::size_t>(state.range(0))),
          [](const std::vector<std::uint8_t>& data) { return AppMessage::decode(data); });
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(plainParse, tabs, tabsMessage)->Apply(sizes);
BENCHMARK(decodeTabs)->Apply(sizes);
BENCHMARK_CAPTURE(plainParse, emptyObjects, emptyObjectsHello)->Apply(sizes);
BENCHMARK(decodeHello)->Apply(sizes);
BENCHMARK_CAPTURE(plainParse, gains, gainsMessage)->Apply(sizes);
BENCHMARK(decodeGains)->Apply(sizes);

}  // namespace
}  // namespace velloran
