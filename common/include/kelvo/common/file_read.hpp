// Whole small files read into memory: configuration and manifests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo {

// Far above any real configuration or manifest: a file without end (a
// device, a pipe) is refused there instead of filling memory.
inline constexpr std::size_t MAX_SMALL_FILE_BYTES = 16 * 1024 * 1024;

// Every byte of the file at `path`. What keeps it from being opened or read
// is told in the system's words (Error::from_errno); past `limit` bytes it
// fails with "the {what} exceeds {limit} bytes".
std::string read_small_file(const std::filesystem::path& path, std::string_view what,
                            std::size_t limit = MAX_SMALL_FILE_BYTES);

}  // namespace kelvo
