// The background writer: a bounded, lossy queue of finished lines and the one thread that
// writes them. Memory follows the lines actually waiting; nothing is reserved up front.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace logger::detail {

class AsyncWriter {
 public:
  using WriteFn = std::function<void(std::string_view line)>;
  using FlushFn = std::function<void()>;

  // Starts the writer thread. `write` gets every line in order; `flush` runs whenever the
  // queue has run empty. Woken by a line, the thread first lets more gather for a moment, so a
  // run of records goes out in one write.
  AsyncWriter(std::size_t capacity, WriteFn write, FlushFn flush);
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;
  // Stops the thread after the lines already queued (used by tests; the program's writer
  // lives until the process ends).
  ~AsyncWriter();

  // Copies a line into the queue without waiting; a line that finds `capacity` lines waiting
  // is dropped and false returned.
  bool try_push(std::string_view line);

  // Waits until every line accepted before the call has been written and flushed.
  void wait_written();

  // For the crash handler: copies `line` into one of a few fixed slots (no heap, no lock held
  // while waiting) and wakes the thread. Returns false when the slots are used up.
  bool push_from_signal(const char* line, std::size_t size);

  // For the crash handler: waits (sleeping, at most `timeout_ms`) until the lines given to
  // `push_from_signal` have been written and flushed.
  bool wait_signal_lines(int timeout_ms);

  static constexpr std::size_t kSignalSlots = 8;
  static constexpr std::size_t kSignalLineSize = 2048;

 private:
  enum SlotState : int { kSlotFree, kSlotFilling, kSlotReady, kSlotWritten, kSlotFlushed };
  struct SignalSlot {
    std::atomic<int> state{kSlotFree};
    std::size_t size = 0;
    char text[kSignalLineSize];
  };

  // Waiting lines packed back to back, with the end offset of each: one buffer for the whole
  // queue rather than one allocation per line.
  struct Lines {
    std::string bytes;
    std::vector<std::size_t> ends;
    void clear();
  };

  void run();
  void write_signal_lines();

  const std::size_t capacity_;
  WriteFn write_;
  FlushFn flush_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  Lines queue_;
  std::uint64_t accepted_ = 0;  // lines accepted so far
  std::uint64_t flushed_ = 0;   // lines written and flushed so far
  bool stop_ = false;
  bool sleeping_ = false;  // the thread waits for lines: a push must wake it
  int flush_waiters_ = 0;  // callers in `wait_written`: the thread must not gather for them

  std::atomic<std::size_t> next_signal_slot_{0};
  std::atomic<bool> signal_pending_{false};
  std::array<SignalSlot, kSignalSlots> signal_slots_;

  std::thread thread_;
};

}  // namespace logger::detail
