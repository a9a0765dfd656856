/*
 * Checks that every BridgeError case renders its payload into one fixed text, the same through
 * description() and what(), and that errors compare equal only when both case and payload match.
 * It also checks that is<> and value() expose the case and its fields. Finally it checks that
 * bridgeLog() is one shared logger that falls back to the app identifier as its subsystem and
 * formats an error argument by its description.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/BridgeLog.hpp"
#include "Platform/Foundation/LogCapture.hpp"

namespace velloran {
namespace {

// Edge payloads are included: a frame length one byte past 8 MiB and the largest 32-bit value,
// zero and negative protocol versions, and an empty host text that yields an empty description.
TEST(BridgeErrorTest, DescribesEveryCase) {
  const struct {
    BridgeError error;
    std::string description;
  } cases[] = {
      {BridgeError::system("Connecting to /run/bridge.sock", ENOENT),
       "Connecting to /run/bridge.sock failed: No such file or directory"},
      {BridgeError::system("Reading", ECONNRESET), "Reading failed: Connection reset by peer"},
      {BridgeError::socketPathTooLong("/very/long/bridge.sock"),
       "The socket path is too long: /very/long/bridge.sock"},
      {BridgeError::frameTooLong(8388609), "A frame of 8388609 bytes is too long"},
      {BridgeError::frameTooLong(4294967295), "A frame of 4294967295 bytes is too long"},
      {BridgeError::unexpectedMessage("hello"), "Unexpected message hello"},
      {BridgeError::unsupportedProtocol(0), "Protocol version 0 is no longer supported"},
      {BridgeError::unsupportedProtocol(-3), "Protocol version -3 is no longer supported"},
      {BridgeError::unknownHost("velloran-host runs outside Velloran.app"),
       "velloran-host runs outside Velloran.app"},
      {BridgeError::unknownHost(""), ""},
      {BridgeError::peerRejected(), "The peer isn't signed by the same team"},
      {BridgeError::unsigned_(), "This process isn't signed by a team"},
      {BridgeError::truncatedFrame(), "The stream ended in the middle of a frame"},
  };
  // Both accessors must give the same text, so an error caught as a std::exception reads the same
  // as one described directly.
  for (const auto& [error, description] : cases) {
    EXPECT_EQ(error.description(), description);
    EXPECT_EQ(std::string(error.what()), description);
  }
}

TEST(BridgeErrorTest, EqualsByCaseAndPayload) {
  EXPECT_EQ(BridgeError::system("Reading", EIO), BridgeError::system("Reading", EIO));
  EXPECT_NE(BridgeError::system("Reading", EIO), BridgeError::system("Reading", EBADF));
  EXPECT_NE(BridgeError::system("Reading", EIO), BridgeError::system("Writing", EIO));
  EXPECT_EQ(BridgeError::truncatedFrame(), BridgeError::truncatedFrame());
  // Two payload-free cases still differ, so equality does not rest on payloads alone.
  EXPECT_NE(BridgeError::peerRejected(), BridgeError::unsigned_());
  EXPECT_NE(BridgeError::frameTooLong(1), BridgeError::frameTooLong(2));
  EXPECT_NE(BridgeError::unexpectedMessage("x"), BridgeError::unknownHost("x"));
  // The same payload under different cases is unequal, so the case is compared as well as the
  // payload.
  EXPECT_NE(BridgeError::unsupportedProtocol(5), BridgeError::frameTooLong(5));
  // Texts are compared as the user reads them: a composed and a decomposed "é" are one text.
  EXPECT_EQ(BridgeError::unknownHost("caf\u00e9"), BridgeError::unknownHost("cafe\u0301"));
}

TEST(BridgeErrorTest, TellsItsCase) {
  const auto error = BridgeError::system("accept", EMFILE);
  EXPECT_TRUE(error.is<BridgeError::System>());
  EXPECT_FALSE(error.is<BridgeError::TruncatedFrame>());
  // std::get throws std::bad_variant_access if the case is not System; the is<> check above makes
  // that failure readable.
  const auto& system = std::get<BridgeError::System>(error.value());
  EXPECT_EQ(system.operation, "accept");
  EXPECT_EQ(system.errorNumber, EMFILE);
}

TEST(BridgeLogTest, FallsBackToTheAppIdentifierWithoutABundleIdentifier) {
  // The test program has no information dictionary, so its main bundle has no identifier.
  EXPECT_EQ(bridgeLog().subsystem(), "app.corbelwick.velloran");
  EXPECT_EQ(bridgeLog().category(), "BrowserBridge");
  // Every call returns the same logger object.
  EXPECT_EQ(&bridgeLog(), &bridgeLog());

  // Records are collected only while the capture is alive; "%@" is filled with the error's
  // description.
  LogCapture capture;
  bridgeLog().error("The host stopped: %@", BridgeError::truncatedFrame());
  EXPECT_EQ(capture.records(),
            (std::vector<LogRecord>{{"app.corbelwick.velloran", "BrowserBridge", LogLevel::error,
                                     "The host stopped: The stream ended in the middle of a "
                                     "frame"}}));
}

}  // namespace
}  // namespace velloran
