// Files of checksummed records, as the event spool and the broker's log keep them: the few file
// calls both need (the same on Linux and Windows), little-endian integers, and the frame
//   magic (4 bytes) | body length (u32) | CRC-32 of the body (u32) | body
// with the scan that recovers a file after a crash or a power loss: every whole frame whose
// checksum holds is kept, a torn or corrupt end is cut, and a corrupt stretch followed by a valid
// frame is skipped. Nothing here keeps state; any thread may call it on its own descriptors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::record_file {

// Open flags: append (creating), read, read and write (creating), and write (creating,
// truncating).
extern const int kAppend;
extern const int kRead;
extern const int kReadWrite;
extern const int kWriteNew;

int open_file(const std::filesystem::path& path, int flags);  // -1 on failure (errno set)
bool write_all(int fd, const char* data, std::size_t size);
bool read_all_at(int fd, char* data, std::size_t size, std::uint64_t offset);
long long write_at(int fd, const char* data, std::size_t size, std::uint64_t offset);
bool flush_file(int fd);  // to the disk (data and size)
bool truncate_file(int fd, std::uint64_t size);
void close_file(int fd);
int duplicate_file(int fd);
// A new file's name is durable only once its folder is flushed (a no-op where the file system
// makes names durable with the file).
void flush_folder(const std::filesystem::path& folder);
// Makes the folder (and those above it) when missing; false with a reason.
bool make_folder(const std::filesystem::path& folder, std::string& error);
// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& path);
// Writes bytes to path + ".tmp", flushes it, renames it over path and flushes the folder: the
// file is either the old one or the new one whole, whenever the power goes.
bool replace_file(const std::filesystem::path& path, std::string_view bytes, std::string& error);

std::uint32_t crc32(std::string_view bytes);
void put_u16(std::string& out, std::uint16_t v);
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);
// The little-endian integer of `size` bytes at `at`; the caller checks the bounds.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int size);

using Magic = std::array<char, 4>;
constexpr std::size_t kFrameHeaderBytes = 12;  // magic, body length, CRC

// Appends the frame of body to out.
void append_frame(std::string& out, const Magic& magic, std::string_view body);

// The frame that starts at `at`, when it is whole, its length within [min_body, max_body] and its
// checksum holds: its whole size and its body (a view into bytes).
struct Frame {
  std::size_t size = 0;
  std::string_view body;
};
std::optional<Frame> parse_frame(std::string_view bytes, std::size_t at, const Magic& magic,
                                 std::uint32_t min_body, std::uint32_t max_body);

// What a scan found beside the valid frames.
struct ScanResult {
  std::uint64_t cut_bytes = 0;  // torn or corrupt bytes left out
  std::uint64_t skipped = 0;    // corrupt stretches with a valid frame after them
  std::size_t valid_bytes = 0;  // bytes of the valid frames
  bool changed() const { return cut_bytes > 0; }
};
// Calls each(frame bytes, body) for every valid frame in order. `accept` may refuse a frame
// whose checksum holds (its body does not read as a record); it then counts as corrupt.
ScanResult scan_frames(
    std::string_view bytes, const Magic& magic, std::uint32_t min_body, std::uint32_t max_body,
    const std::function<bool(std::string_view body)>& accept,
    const std::function<void(std::string_view frame, std::string_view body)>& each);

}  // namespace veltrane::record_file
