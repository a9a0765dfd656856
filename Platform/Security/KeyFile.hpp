#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace velloran::keyfile {

// Reads a small regular file whole. Throws CodeSigningError when it is missing, not a regular
// file, larger than `limit`, unreadable or, with `mustBePrivate`, open to the group or others.
std::vector<std::uint8_t> read(const std::filesystem::path& path, std::size_t limit,
                               bool mustBePrivate);

// Creates a new file with the given mode and contents. Never replaces an existing file; on any
// failure nothing is left behind. Throws CodeSigningError.
void create(const std::filesystem::path& path, std::span<const std::uint8_t> contents, mode_t mode);

// The bytes of a text key file: the text itself, one optional line break after it.
std::span<const std::uint8_t> withoutLineBreak(std::span<const std::uint8_t> contents);

}  // namespace velloran::keyfile
