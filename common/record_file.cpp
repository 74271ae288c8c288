// Record files: the file calls on Linux and Windows, the frame, and the recovering scan. Runs on
// whichever thread calls it.
#include "common/record_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include <boost/crc.hpp>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace veltrane::record_file {

namespace fs = std::filesystem;

#ifdef _WIN32
const int kAppend = _O_WRONLY | _O_CREAT | _O_APPEND;
const int kRead = _O_RDONLY;
const int kReadWrite = _O_RDWR | _O_CREAT;
const int kWriteNew = _O_WRONLY | _O_CREAT | _O_TRUNC;

// _O_BINARY keeps the C runtime from translating line ends, which would change frame bytes; fd
// starts at -1, so a failed open returns -1 as on Linux.
int open_file(const fs::path& path, int flags) {
  int fd = -1;
  _wsopen_s(&fd, path.c_str(), flags | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  return fd;
}
namespace {
long long write_some(int fd, const char* data, std::size_t size) {
  return _write(fd, data, static_cast<unsigned>(size));
}
// Seeks and then reads, so unlike pread it moves the descriptor's file position; write_at does the
// same.
long long read_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
  if (_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  return _read(fd, data, static_cast<unsigned>(size));
}
}  // namespace
long long write_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  if (_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return -1;
  return _write(fd, data, static_cast<unsigned>(size));
}
bool flush_file(int fd) {
  return _commit(fd) == 0;
}
bool truncate_file(int fd, std::uint64_t size) {
  return _chsize_s(fd, static_cast<long long>(size)) == 0;
}
void close_file(int fd) {
  _close(fd);
}
int duplicate_file(int fd) {
  return _dup(fd);
}
// NTFS makes a new file's name durable with the file itself.
void flush_folder(const fs::path&) {}
#else
const int kAppend = O_WRONLY | O_CREAT | O_APPEND;
const int kRead = O_RDONLY;
const int kReadWrite = O_RDWR | O_CREAT;
const int kWriteNew = O_WRONLY | O_CREAT | O_TRUNC;

// O_CLOEXEC keeps the descriptor out of programs this process starts; mode 0600, less the umask,
// gives a created file to its owner alone.
int open_file(const fs::path& path, int flags) {
  return ::open(path.c_str(), flags | O_CLOEXEC, 0600);
}
namespace {
long long write_some(int fd, const char* data, std::size_t size) {
  return ::write(fd, data, size);
}
long long read_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, data, size, static_cast<off_t>(offset));
}
}  // namespace
long long write_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}
// fdatasync flushes the data and the metadata needed to read it back, such as the size, but not
// times.
bool flush_file(int fd) {
  return ::fdatasync(fd) == 0;
}
bool truncate_file(int fd, std::uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}
void close_file(int fd) {
  ::close(fd);
}
int duplicate_file(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
// Syncing the folder makes names created or renamed in it durable; a folder that cannot be opened
// is passed over silently.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
#endif

// One write may take fewer bytes than asked, so it loops: 100 bytes written as 60 then 40 return
// true. An interrupted call is retried; a failure or a zero-byte write returns false.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const long long n = write_some(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A read of 0 means the file ended early, so a short file gives false rather than a partial
// buffer.
bool read_all_at(int fd, char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const long long n = read_at(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// create_directories reports no error for a folder that already exists, so that case returns true.
bool make_folder(const fs::path& folder, std::string& error) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) error = "cannot make " + folder.string() + ": " + ec.message();
  return !ec;
}

std::optional<std::string> read_whole(const fs::path& path) {
  const int fd = open_file(path, kRead);
  if (fd < 0) return std::nullopt;
  std::error_code ec;
  // When the size cannot be had, the buffer is empty and the result is an empty string, not
  // nullopt; a file that shrank since makes the read fail.
  const auto size = fs::file_size(path, ec);
  std::string bytes(ec ? 0 : size, '\0');
  const bool ok = bytes.empty() || read_all_at(fd, bytes.data(), bytes.size(), 0);
  close_file(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

bool replace_file(const fs::path& path, std::string_view bytes, std::string& error) {
  const fs::path temporary = path.string() + ".tmp";
  // The temporary is flushed before the rename, so the rename never installs a name whose bytes
  // are not on disk, and the folder is flushed after it, so the rename itself survives.
  const int out = open_file(temporary, kWriteNew);
  const bool written = out >= 0 && write_all(out, bytes.data(), bytes.size()) && flush_file(out);
  if (out >= 0) close_file(out);
  if (!written) {
    error = "cannot write " + temporary.string() + ": " + std::strerror(errno);
    return false;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    error = "cannot rename " + temporary.string() + ": " + ec.message();
    return false;
  }
  flush_folder(path.parent_path());
  return true;
}

std::uint32_t crc32(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

// Least significant byte first: put_u32 of 0x01020304 appends 04 03 02 01.
void put_u16(std::string& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Walks from the last byte back, shifting each in: 04 03 02 01 with size 4 gives 0x01020304.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int size) {
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

void append_frame(std::string& out, const Magic& magic, std::string_view body) {
  out.append(magic.data(), magic.size());
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  put_u32(out, crc32(body));
  out.append(body);
}

std::optional<Frame> parse_frame(std::string_view bytes, std::size_t at, const Magic& magic,
                                 std::uint32_t min_body, std::uint32_t max_body) {
  // at is checked against the size before bytes.size() - at is taken, so that subtraction cannot
  // wrap.
  if (at > bytes.size() || bytes.size() - at < kFrameHeaderBytes ||
      bytes.substr(at, magic.size()) != std::string_view(magic.data(), magic.size())) {
    return std::nullopt;
  }
  const auto length = static_cast<std::uint32_t>(get_le(bytes, at + 4, 4));
  // Compares what remains with the length instead of adding it to at, so nothing overflows: 20
  // bytes, at 0 and length 10 leave 8 body bytes, a torn frame.
  if (length < min_body || length > max_body || bytes.size() - at - kFrameHeaderBytes < length) {
    return std::nullopt;
  }
  const std::string_view body = bytes.substr(at + kFrameHeaderBytes, length);
  if (crc32(body) != static_cast<std::uint32_t>(get_le(bytes, at + 8, 4))) return std::nullopt;
  return Frame{kFrameHeaderBytes + length, body};
}

ScanResult scan_frames(
    std::string_view bytes, const Magic& magic, std::uint32_t min_body, std::uint32_t max_body,
    const std::function<bool(std::string_view body)>& accept,
    const std::function<void(std::string_view frame, std::string_view body)>& each) {
  ScanResult result;
  const auto valid_at = [&](std::size_t at) -> std::optional<Frame> {
    auto frame = parse_frame(bytes, at, magic, min_body, max_body);
    if (frame && accept && !accept(frame->body)) return std::nullopt;
    return frame;
  };
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto frame = valid_at(at);
    if (!frame) {
      // Look for the next valid frame: a corrupt stretch is skipped, a torn end is cut.
      std::size_t next = at + 1;
      while (next < bytes.size() && !valid_at(next)) ++next;
      // Only a stretch with a valid frame after it counts as skipped; bad bytes running to the end
      // are cut uncounted. A 30-byte frame, 5 bad bytes and a 40-byte frame give skipped 1,
      // cut_bytes 5, valid_bytes 70.
      if (next < bytes.size()) ++result.skipped;
      result.cut_bytes += next - at;
      at = next;
      continue;
    }
    // each gets the whole frame, header included, so a caller can copy valid frames out as they
    // are.
    each(bytes.substr(at, frame->size), frame->body);
    result.valid_bytes += frame->size;
    at += frame->size;
  }
  return result;
}

}  // namespace veltrane::record_file
