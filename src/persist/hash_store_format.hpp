// The hash store file, with no interpreter types: a sorted array of 16-byte
// MD5 digests behind an 8-byte header ("LVH1", then the entry count as an
// unsigned 32-bit little-endian integer). Digests come in as hex texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lvx::persist::hash_store {

inline constexpr char kMagic[4] = {'L', 'V', 'H', '1'};
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kEntrySize = 16;

using Entry = std::array<std::uint8_t, kEntrySize>;

// Reads a hex digest input: trimmed of white space, exactly 32 bytes, made of
// 16 groups that are either two hex digits or "+" and one hex digit.
bool decode_hex_digest(std::string_view s, Entry& out) noexcept;

// The file image of the valid digests among `hashes` (the others are
// skipped), in ascending byte order, duplicates kept. `valid` receives the
// number of valid digests; when the count field cannot hold it (more than
// 2^32 - 1) no image is built and the result is false.
bool build_image(const std::vector<std::string>& hashes, std::string& image, std::size_t& valid);

// The entry count of a file that starts with `header` (the first `size`
// bytes read); nothing when the header is short or the magic is wrong.
std::optional<std::uint32_t> read_header(const std::uint8_t* header, std::size_t size) noexcept;

enum class Probe { Found, Missing, Unreadable };

// Whether `target` is in the file at `path`, by binary search on disk.
// Unreadable when the file cannot be opened or read, has a wrong header or
// is shorter than its count says.
Probe probe_file(std::string_view path, const Entry& target);

}  // namespace lvx::persist::hash_store
