// The log file behind the writer thread: appends lines through a write buffer and rotates by
// size. Only the writer thread touches it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace logger::detail {

class RollingFile {
 public:
  // Opens (or creates) `path` for appending; the byte count starts at the file's length.
  // `max_files` older files are kept ("{path}.1" newest ... "{path}.{max_files}" oldest);
  // 0 counts as 1. Fails with the system's description of the error.
  static base::Result<std::unique_ptr<RollingFile>> open(std::string path, std::uint64_t max_size,
                                                         std::uint8_t max_files);

  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;
  ~RollingFile();

  // Rotates first when the current file has reached the size limit, then appends `line` in full.
  // A failed rotation prints one warning to standard error and the line still goes to whatever
  // file is open or can be opened. Write errors are not reported.
  void write(std::string_view line);

  // Pushes the write buffer to the file.
  void flush();

  std::uint64_t byte_count() const { return bytes_; }

 private:
  RollingFile(std::string path, std::uint64_t max_size, unsigned max_files);

  int open_file();           // 0 or errno
  int flush_buffer();        // 0 or errno; unwritten bytes stay buffered
  void rotate();
  std::string older_name(unsigned i) const;

  std::string path_;
  std::uint64_t max_size_;
  unsigned max_files_;
  std::uint64_t bytes_ = 0;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace logger::detail
