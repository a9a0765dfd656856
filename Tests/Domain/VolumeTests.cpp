/*
 * Checks the Volume value type: every way in clamps the level into [0, 1]; isUnity, effectiveLevel
 * and gain follow from level and mute; equal volumes hash alike; and nlohmann JSON encodes,
 * round-trips and decodes it, reporting failures as DecodingError kinds. The clamp and decode
 * checks run from tables, and SCOPED_TRACE names each case.
 */
#include "Domain/Volume.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "Domain/DecodingError.hpp"

namespace velloran {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct ClampCase {
  double level;
  double expected;
};

// Non-finite input, even -inf, becomes 1.0. Every negative, -0.0 included, becomes +0.0. Values in
// [0, 1], down to denorm_min, are kept exactly, and anything above 1 becomes 1.0.
const ClampCase kClampCases[] = {
    {std::numeric_limits<double>::quiet_NaN(), 1.0},
    {kInf, 1.0},
    {-kInf, 1.0},
    {-0.0, 0.0},
    {-3.0, 0.0},
    {-1e-300, 0.0},
    {-std::numeric_limits<double>::max(), 0.0},
    {0.0, 0.0},
    {1e-300, 1e-300},
    {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::denorm_min()},
    {0.999, 0.999},
    {1.0, 1.0},
    {1.0000001, 1.0},
    {7.5, 1.0},
    {std::numeric_limits<double>::max(), 1.0},
};

// For doubles -0.0 == 0.0, so only signbit catches a stored negative zero.
void expectLevel(double actual, double expected) {
  EXPECT_EQ(actual, expected);
  // The level is never negative zero.
  EXPECT_FALSE(std::signbit(actual));
}

TEST(VolumeTests, EveryWayInClampsTheLevel) {
  for (const auto& [level, expected] : kClampCases) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    for (const bool isMuted : {false, true}) {
      const Volume made(level, isMuted);
      expectLevel(made.level(), expected);
      EXPECT_EQ(made.isMuted(), isMuted);

      // Starting at 0.5 means setLevel has to overwrite a different level, so the clamp is tested
      // on assignment as well as in the constructor.
      Volume assigned(0.5, isMuted);
      assigned.setLevel(level);
      expectLevel(assigned.level(), expected);
      EXPECT_EQ(assigned.isMuted(), isMuted);
    }
  }
}

TEST(VolumeTests, UnityEffectiveLevelAndGain) {
  struct Case {
    Volume volume;
    bool isUnity;
    double effectiveLevel;
    double gain;
  };
  // gain is effectiveLevel squared, so 0.5 gives 0.25. A mute zeroes both even at level 1. Unity
  // needs exactly level 1 and no mute: 2.0 clamps to it, but 0.9999999 does not.
  const Case cases[] = {
      {Volume::unity, true, 1.0, 1.0},
      {Volume(), true, 1.0, 1.0},
      {Volume(1.0, true), false, 0.0, 0.0},
      {Volume(0.0, false), false, 0.0, 0.0},
      {Volume(0.5, false), false, 0.5, 0.25},
      {Volume(0.5, true), false, 0.0, 0.0},
      {Volume(0.9999999, false), false, 0.9999999, 0.9999999 * 0.9999999},
      {Volume(2.0, false), true, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.volume.level() << (c.volume.isMuted() ? " muted" : ""));
    EXPECT_EQ(c.volume.isUnity(), c.isUnity);
    EXPECT_EQ(c.volume == Volume::unity, c.isUnity);
    EXPECT_EQ(c.volume.effectiveLevel(), c.effectiveLevel);
    EXPECT_EQ(c.volume.gain(), c.gain);
  }
}

TEST(VolumeTests, MutingKeepsTheLevel) {
  Volume volume(0.4, false);
  volume.setMuted(true);
  EXPECT_EQ(volume.level(), 0.4);
  EXPECT_EQ(volume.gain(), 0.0);
  volume.setMuted(false);
  EXPECT_EQ(volume.gain(), 0.4 * 0.4);
}

// Equality uses the clamped level and the mute flag. So 0 and -0 match, as do a muted 0 and a
// muted -5, and NaN and unity.
TEST(VolumeTests, EqualVolumesHashAlike) {
  const std::hash<Volume> hash;
  const std::pair<Volume, Volume> equal[] = {
      {Volume(0.0, false), Volume(-0.0, false)},
      {Volume(0.0, true), Volume(-5.0, true)},
      {Volume(std::nan(""), false), Volume::unity},
      {Volume(0.3, true), Volume(0.3, true)},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_EQ(a, b);
    EXPECT_EQ(hash(a), hash(b));
  }
  EXPECT_NE(Volume(0.3, true), Volume(0.3, false));
  EXPECT_NE(hash(Volume(0.3, true)), hash(Volume(0.3, false)));
  // There is no tolerance: levels one ulp apart are different volumes.
  EXPECT_NE(Volume(0.3, false), Volume(0.30000000000000004, false));
}

// ordered_json keeps insertion order, so its text shows level first and writes 1 as 1.0. Plain
// json sorts its keys, so that one is compared as a parsed value instead.
TEST(VolumeTests, EncodesBothMembersLevelFirst) {
  EXPECT_EQ(nlohmann::ordered_json(Volume::unity).dump(), R"({"level":1.0,"isMuted":false})");
  EXPECT_EQ(nlohmann::ordered_json(Volume(0.5, true)).dump(), R"({"level":0.5,"isMuted":true})");
  const nlohmann::json sorted = Volume(0.0, false);
  EXPECT_EQ(sorted, nlohmann::json::parse(R"({"level":0.0,"isMuted":false})"));

  for (const Volume volume :
       {Volume::unity, Volume(0.123456789012345, true), Volume(1e-300, false)}) {
    EXPECT_EQ(nlohmann::json::parse(nlohmann::json(volume).dump()).get<Volume>(), volume);
  }
}

// When there is no expected value, decoding must throw a DecodingError of this kind.
struct DecodeCase {
  const char* json;
  std::optional<Volume> expected;
  DecodingError::Kind error = DecodingError::Kind::typeMismatch;
};

// A null or absent isMuted reads as false, and level is clamped. Key order and unknown keys don't
// matter, but keys are case-sensitive. A missing level is keyNotFound and a null level is
// valueNotFound. Other wrong types, and a top level that is not an object, are typeMismatch.
const DecodeCase kDecodeCases[] = {
    {R"({"level":0.5,"isMuted":null})", Volume(0.5, false)},
    {R"({"level":-1,"isMuted":true})", Volume(0.0, true)},
    {R"({"level":2})", Volume::unity},
    {R"({"level":0.25,"isMuted":false,"Level":"x","extra":[1]})", Volume(0.25, false)},
    {R"({"isMuted":true,"level":1})", Volume(1.0, true)},
    {R"({"isMuted":true})", std::nullopt, DecodingError::Kind::keyNotFound},
    {R"({"Level":0.5})", std::nullopt, DecodingError::Kind::keyNotFound},
    {R"({})", std::nullopt, DecodingError::Kind::keyNotFound},
    {R"({"level":null})", std::nullopt, DecodingError::Kind::valueNotFound},
    {R"({"level":"0.5"})", std::nullopt},
    {R"({"level":true})", std::nullopt},
    {R"({"level":[0.5]})", std::nullopt},
    {R"({"level":0.5,"isMuted":"true"})", std::nullopt},
    {R"({"level":0.5,"isMuted":1})", std::nullopt},
    {R"([0.5,false])", std::nullopt},
    {R"(0.5)", std::nullopt},
    {R"(null)", std::nullopt},
};

// A failed ASSERT returns only from this helper, so the loop goes on to the next case. An
// exception other than DecodingError fails the test.
template <typename Json>
void checkDecoding(const DecodeCase& c) {
  const Json json = Json::parse(c.json);
  try {
    const Volume volume = json.template get<Volume>();
    ASSERT_TRUE(c.expected.has_value()) << "decoded " << volume.level();
    EXPECT_EQ(volume, *c.expected);
    EXPECT_FALSE(std::signbit(volume.level()));
  } catch (const DecodingError& error) {
    ASSERT_FALSE(c.expected.has_value()) << error.what();
    EXPECT_EQ(error.kind(), c.error) << error.what();
    EXPECT_FALSE(error.description().empty());
  }
}

TEST(VolumeTests, DecodingTable) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.json);
    checkDecoding<nlohmann::json>(c);
    checkDecoding<nlohmann::ordered_json>(c);
  }
}

}  // namespace
}  // namespace velloran
