/*
 * Tests PropertyListSerialization's round trips through the binary and XML forms, its reading of
 * hand-written XML, and its refusal of input that libplist could not read safely. everyKind()
 * supplies one dictionary with every value kind and its edge values, written and read back in each
 * form. The handmade helpers build binary lists object by object. This places shared references,
 * cycles, NULs and deep nesting exactly where each test needs them. finishesWithin bounds how long
 * a refusal may take.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Platform/Foundation/LibplistPrecheck.hpp"
#include "Platform/Foundation/PropertyListSerialization.hpp"
#include "Tests/Foundation/FinishesWithin.hpp"
#include "Tests/Foundation/HandMadePropertyLists.hpp"

namespace velloran {
namespace {

using testsupport::finishesWithin;

using handmade::bytesOf;

// Includes the 64-bit integer extremes, fractional and negative dates, and empty text, data and
// dictionary. A round trip that narrows or drops any kind fails the comparison.
PlistValue everyKind() {
  return PlistValue::Dictionary{
      {"yes", true},
      {"no", false},
      {"negative", -42},
      {"largest", std::numeric_limits<std::int64_t>::max()},
      {"smallest", std::numeric_limits<std::int64_t>::min()},
      {"real", 0.1},
      {"text", "héllo ✓"},
      {"empty text", ""},
      {"data", PlistValue::Data{0, 1, 0x7f, 0xff}},
      {"empty data", PlistValue::Data{}},
      {"date", Date{750'000'000.25}},
      {"early date", Date{-150'000'000.5}},
      {"array", PlistValue::Array{1, "two", PlistValue::Array{true}}},
      {"dictionary", PlistValue::Dictionary{{"build", "42"}, {"date", Date{1}}}},
      {"empty dictionary", PlistValue::Dictionary{}},
  };
}

TEST(PropertyListTests, BinaryFormKeepsEveryKind) {
  const PlistValue value = everyKind();
  const auto data = PropertyListSerialization::data(value, PropertyListFormat::binary);
  ASSERT_TRUE(data.has_value());
  // A binary list starts with the eight bytes "bplist00".
  EXPECT_EQ(std::string(data->begin(), data->begin() + 8), "bplist00");
  EXPECT_EQ(PropertyListSerialization::propertyList(*data), value);
}

TEST(PropertyListTests, XMLFormKeepsEverythingButFractionsOfDates) {
  // Both fractional dates are taken out and one whole-second date is put back, since the XML form
  // keeps only whole seconds.
  PlistValue::Dictionary dictionary = *everyKind().asDictionary();
  dictionary.erase("date");
  dictionary.erase("early date");
  dictionary.insert_or_assign("date", Date{750'000'000});
  const auto data = PropertyListSerialization::data(dictionary, PropertyListFormat::xml);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(std::string(data->begin(), data->begin() + 5), "<?xml");
  EXPECT_EQ(PropertyListSerialization::propertyList(*data), PlistValue(dictionary));
}

// Dates come back within microseconds. Seconds beyond the 32-bit signed range are clamped to its
// ends, so 1e12 returns 2,147,483,647. NaN becomes 0.
TEST(PropertyListTests, DatesKeepMicrosecondsAndAreClampedToTheFormatsRange) {
  const auto roundTrip = [](double seconds) {
    const auto data = PropertyListSerialization::data(Date{seconds}, PropertyListFormat::binary);
    return PropertyListSerialization::propertyList(*data)->asDate()->timeIntervalSinceReferenceDate;
  };
  EXPECT_NEAR(roundTrip(750'000'000.123456), 750'000'000.123456, 2e-6);
  EXPECT_NEAR(roundTrip(-1'000.75), -1'000.75, 1e-9);
  EXPECT_EQ(roundTrip(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(roundTrip(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(roundTrip(std::nan("")), 0);
}

TEST(PropertyListTests, ReadsXMLWrittenElsewhere) {
  // A DOCTYPE line and indentation must be accepted. The date one minute into 2001 reads as 60
  // seconds, counted from the reference date.
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>app.corbelwick.velloran.host</string>
  <key>LSUIElement</key><true/>
  <key>CFBundleSupportedPlatforms</key><array><string>MacOSX</string></array>
  <key>count</key><integer>-3</integer>
  <key>level</key><real>0.5</real>
  <key>bytes</key><data>AAEC</data>
  <key>when</key><date>2001-01-01T00:01:00Z</date>
</dict>
</plist>)";
  EXPECT_EQ(PropertyListSerialization::propertyList(bytesOf(xml)),
            PlistValue(PlistValue::Dictionary{
                {"CFBundleIdentifier", "app.corbelwick.velloran.host"},
                {"LSUIElement", true},
                {"CFBundleSupportedPlatforms", PlistValue::Array{"MacOSX"}},
                {"count", -3},
                {"level", 0.5},
                {"bytes", PlistValue::Data{0, 1, 2}},
                {"when", Date{60}},
            }));
}

// Empty input, garbage, a bare binary header and an unterminated dictionary are refused. So are
// 600 nested arrays, beyond the 512 levels that still read below.
TEST(PropertyListTests, RejectsWhatIsNotAPropertyList) {
  std::string deep;
  for (int level = 0; level < 600; ++level) deep += "<array>";
  for (int level = 0; level < 600; ++level) deep += "</array>";
  for (const std::string& bytes :
       {std::string(), std::string("garbage"), std::string("bplist00"),
        std::string("<plist><dict><key>a</key>"), "<plist version=\"1.0\">" + deep + "</plist>"}) {
    EXPECT_FALSE(PropertyListSerialization::propertyList(bytesOf(bytes)).has_value())
        << bytes.substr(0, 40);
  }
}

// Bytes that are not UTF-8 become replacement characters in keys and values, in both forms. A cut
// sequence or a lone invalid byte gives one; the three-byte sequence after "b " gives three, one
// per byte.
TEST(PropertyListTests, TextsThatAreNotUTF8AreWrittenWithReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  const PlistValue value = PlistValue::Dictionary{{"cut", "ok\xC3"},
                                                  {"only", "\xFF"},
                                                  {"key \xFF",
                                                   "a\xFF"
                                                   "b \xED\xA0\x80"}};
  const PlistValue expected = PlistValue::Dictionary{
      {"cut", "ok" + replacement},
      {"only", replacement},
      {"key " + replacement, "a" + replacement + "b " + replacement + replacement + replacement}};
  for (const auto format : {PropertyListFormat::binary, PropertyListFormat::xml}) {
    const auto data = PropertyListSerialization::data(value, format);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(PropertyListSerialization::propertyList(*data), expected);
  }
}

// libplist reads and frees nested values recursively, so deep lists would overflow its stack;
// shared arrays would make it build values without end; its key accessor aborts on a NUL.
TEST(PropertyListTests, RefusesWhatLibplistCannotReadSafelyBeforeItReadsIt) {
  using namespace handmade;
  // [s, s]: an object shared by references is read at each of them.
  const std::string shared = binary({array({1, 1}), text("s")});
  // Each array holds the next one twice: 2^64 values from 64 objects.
  std::vector<std::string> doubling;
  // Object n holds two references to object n + 1. The 65th object pushed, at index 64, ends the
  // chain as an empty array.
  for (std::uint32_t level = 1; level <= 64; ++level) doubling.push_back(array({level, level}));
  doubling.push_back(array({}));
  // 512 levels read and 513 do not, in either form, so the depth bound lies exactly between them.
  // A self-holding array, the doubling chain and a key with a NUL, in one-byte or UTF-16 text, are
  // refused.
  const struct {
    const char* name;
    std::string bytes;
    bool read;
  } cases[] = {
      {"binary, 512 levels", binaryDictionary(512), true},
      {"XML, 512 levels", xmlDictionary(512), true},
      {"binary, a shared text", shared, true},
      {"binary, 513 levels", binaryDictionary(513), false},
      {"XML, 513 levels", xmlDictionary(513), false},
      {"binary, 200,000 levels", binaryDictionary(200'000), false},
      {"binary, 200,000 levels in a key", binaryDictionary(200'000, true), false},
      {"XML, 200,000 levels", xmlDictionary(200'000), false},
      {"binary, an array that holds itself", binary({array({0})}), false},
      {"binary, 2^64 values through shared arrays", binary(doubling), false},
      {"binary, a key with a NUL", binary({dictionary(1, 1), text(std::string("a\0b", 3))}), false},
      {"binary, a UTF-16 key with a NUL",
       binary({dictionary(1, 1), std::string("\x62\x00\x61\x00\x00", 5)}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PropertyListSerialization::propertyList(bytesOf(c.bytes)).has_value(), c.read)
        << c.name;
  }
  // The shared text is built once for each of its two references.
  EXPECT_EQ(PropertyListSerialization::propertyList(bytesOf(shared)),
            PlistValue(PlistValue::Array{"s", "s"}));
}

// libplist reads a tag name up to its first NUL, so to it "<array\0>" opens an array.
TEST(PropertyListTests, XMLWithANulByteIsRefusedBeforeLibplistReadsIt) {
  std::string deep;
  // Each level is eight bytes, the NUL included, so 200,000 levels make the 1.6 MB named below.
  for (int level = 0; level < 200'000; ++level) deep += std::string("<array\0>", 8);
  // Run apart: read by libplist, these 1.6 MB overflow its stack.
  EXPECT_EXIT(std::exit(PropertyListSerialization::propertyList(bytesOf(deep)) ? 1 : 0),
              ::testing::ExitedWithCode(0), "");
  const std::string nulInText = "<plist><dict><key>a</key><string>b\0c</string></dict></plist>";
  EXPECT_FALSE(PropertyListSerialization::propertyList(bytesOf(nulInText)).has_value());
}

// libplist copies an object's payload at every reference to it, keys included.
TEST(PropertyListTests, SharedObjectsAreChargedWhatLibplistMakesOfThemAtEachReference) {
  using namespace handmade;
  // 32 × 1,024 = 32,768 bytes, the payload of the data object that each reference points to.
  const PlistValue::Data kib32(32 * 1024, '*');
  const auto dataReferenced = [](std::size_t times) {
    return binary({array(std::vector<std::uint32_t>(times, 1)), data(32 * 1024)});
  };
  // Three references read, as three separate copies of the payload. 1,024 references would build
  // 32 MiB from a list of about 32 KiB and are refused.
  EXPECT_EQ(PropertyListSerialization::propertyList(bytesOf(dataReferenced(3))),
            PlistValue(PlistValue::Array(3, kib32)));
  EXPECT_FALSE(PropertyListSerialization::propertyList(bytesOf(dataReferenced(1024))));

  // 1,000 entries under one 1 KiB key.
  std::string entries = marker(0xD0, 1000);
  // A dictionary whose key references all point at object 1, the 1 KiB text, and whose value
  // references all point at object 2.
  for (int entry = 0; entry < 1000; ++entry) appendBigEndian(entries, 1, 4);
  for (int entry = 0; entry < 1000; ++entry) appendBigEndian(entries, 2, 4);
  // Charged at each of the 1,000 entries, the 1 KiB key comes to about 1 MB, so the list is
  // refused.
  EXPECT_FALSE(PropertyListSerialization::propertyList(
      bytesOf(binary({entries, text(std::string(1024, 'k')), integer(1)}))));
}

TEST(PropertyListTests, AKeySharedByEveryEntryIsReadOnce) {
  using namespace handmade;
  // 400,000 entries under one 1 MB key.
  std::string entries = marker(0xD0, 400'000);
  for (int entry = 0; entry < 400'000; ++entry) appendBigEndian(entries, 1, 4);
  for (int entry = 0; entry < 400'000; ++entry) appendBigEndian(entries, 2, 4);
  // Charged at each of the 400,000 entries, the 1,000,000-byte key comes to 4 × 10^11 bytes, so
  // the list is refused. The refusal must also come within finishesWithin's limit.
  const std::string bytes = binary({entries, text(std::string(1'000'000, 'k')), integer(1)});
  finishesWithin(
      [&] { EXPECT_FALSE(PropertyListSerialization::propertyList(bytesOf(bytes)).has_value()); },
      "Reading 400,000 entries under one key");
}

// libplist files an XML dictionary's keys in a table of 4,096 chains by their djb2 hash and walks
// a key's chain as it adds the key: keys that share a hash cost time quadratic in their number.
TEST(PropertyListTests, XMLDictionariesHoldAtMostTheKeysThatLibplistAddsInLinearTime) {
  using namespace handmade;
  // keysSharingOneHash(count) gives count distinct keys that all fall into one of libplist's
  // chains, the costliest case for adding them.
  const auto withKeys = [](std::size_t count) {
    return PropertyListSerialization::propertyList(
        bytesOf(xmlDictionaryOfKeys(keysSharingOneHash(count))));
  };
  // Exactly kLibplistKeysPerXMLDictionary colliding keys read, and all of them are kept. One more
  // is refused.
  const auto most = withKeys(kLibplistKeysPerXMLDictionary);
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(most->asDictionary()->size(), kLibplistKeysPerXMLDictionary);
  EXPECT_FALSE(withKeys(kLibplistKeysPerXMLDictionary + 1).has_value());
  // 52,000 colliding keys must be refused within the time limit.
  finishesWithin([&] { EXPECT_FALSE(withKeys(52'000).has_value()); },
                 "Reading 52,000 keys that share a hash");
}

// Integers compare by value across width and sign. A uint64 above the int64 range is stored as
// int64's largest, so the two are equal. An integer never equals a real or a bool of the same
// number, and text never equals data with the same byte. A date has no string, so asString gives
// null.
TEST(PropertyListTests, ValuesCompareByKindAndContents) {
  EXPECT_EQ(PlistValue(1), PlistValue(std::int64_t{1}));
  EXPECT_NE(PlistValue(1), PlistValue(1.0));
  EXPECT_NE(PlistValue(1), PlistValue(true));
  EXPECT_NE(PlistValue("1"), PlistValue(PlistValue::Data{'1'}));
  EXPECT_EQ(PlistValue(std::numeric_limits<std::uint64_t>::max()),
            PlistValue(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(PlistValue(Date{3}).kind(), PlistValue::Kind::date);
  EXPECT_EQ(PlistValue(Date{3}).asString(), nullptr);
}

}  // namespace
}  // namespace velloran
