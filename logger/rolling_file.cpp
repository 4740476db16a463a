#include "logger/rolling_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "logger/format.h"

namespace logger::detail {
namespace {

// Bursts go out in writes of this size; the buffer never grows past it plus one line.
constexpr std::size_t kBufferSize = 8 * 1024;

int write_all(int fd, const char* data, std::size_t size, std::size_t* written) {
  *written = 0;
  while (*written < size) {
    ssize_t n = ::write(fd, data + *written, size - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    *written += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

RollingFile::RollingFile(std::string path, std::uint64_t max_size, unsigned max_files)
    : path_(std::move(path)), max_size_(max_size), max_files_(max_files == 0 ? 1 : max_files) {
  buffer_.reserve(kBufferSize);
}

RollingFile::~RollingFile() {
  flush_buffer();
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<RollingFile>> RollingFile::open(std::string path,
                                                              std::uint64_t max_size,
                                                              std::uint8_t max_files) {
  std::unique_ptr<RollingFile> file(new RollingFile(std::move(path), max_size, max_files));
  if (int err = file->open_file(); err != 0) return base::Error(error_text(err));
  return file;
}

int RollingFile::open_file() {
  // The log may hold user names and paths: readable by others, writable only by its owner.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = ::open(path_.c_str(), kFlags, 0644);
  if (fd < 0) {
    // The folder may have been removed under us: make it again and retry once.
    if (auto parent = parent_of(path_); parent && !parent->empty()) create_dir_all(*parent);
    fd = ::open(path_.c_str(), kFlags, 0644);
    if (fd < 0) return errno;
  }
  fd_ = fd;
  struct stat st{};
  bytes_ = fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return 0;
}

int RollingFile::flush_buffer() {
  if (buffer_.empty() || fd_ < 0) return 0;
  std::size_t written = 0;
  int err = write_all(fd_, buffer_.data(), buffer_.size(), &written);
  buffer_.erase(0, written);
  return err;
}

std::string RollingFile::older_name(unsigned i) const {
  return i == 0 ? path_ : fmt::format("{}.{}", path_, i);
}

void RollingFile::rotate() {
  int err = flush_buffer();
  if (err == 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    bytes_ = 0;
    ::unlink(older_name(max_files_).c_str());
    for (unsigned i = max_files_; i >= 1; --i) {
      if (::rename(older_name(i - 1).c_str(), older_name(i).c_str()) != 0 && errno != ENOENT) {
        err = errno;  // a later failure replaces an earlier one; the shift goes on
      }
    }
    if (err == 0) err = open_file();
  }
  if (err != 0) {
    std::string warning =
        fmt::format("WARNING: Failed to rotate logfile {}: {}\n", path_, error_text(err));
    std::fwrite(warning.data(), 1, warning.size(), stderr);
    std::fflush(stderr);
  }
}

void RollingFile::write(std::string_view line) {
  if (bytes_ >= max_size_) rotate();
  if (fd_ < 0 && open_file() != 0) return;  // no file to write into: the line is lost
  if (buffer_.size() + line.size() > kBufferSize) {
    flush_buffer();
    if (!buffer_.empty()) {
      // The disk refuses bytes: keep memory bounded and drop what cannot be kept.
      if (buffer_.size() + line.size() > kBufferSize) buffer_.clear();
    }
  }
  if (buffer_.empty() && line.size() > kBufferSize) {
    std::size_t written = 0;
    write_all(fd_, line.data(), line.size(), &written);
  } else {
    buffer_.append(line);
  }
  bytes_ += line.size();
}

void RollingFile::flush() { flush_buffer(); }

}  // namespace logger::detail
