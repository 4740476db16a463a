#include "logger/async_writer.h"

#include <time.h>

#include <chrono>
#include <cstring>

namespace logger::detail {
namespace {

// How long the thread lets lines gather once the first one has woken it. Records come in runs
// (one incident alone writes about ten); without the pause every line costs a wake-up of the
// thread and a write to the file of its own. A flush request, a crash line or the stop ends the
// pause at once, so only an unannounced end of the process can find lines of the last
// millisecond unwritten (lines still queued at the end were never guaranteed to reach the file).
constexpr std::chrono::milliseconds kGatherPause{1};

void sleep_ms(int ms) {
  timespec ts{0, static_cast<long>(ms) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

AsyncWriter::AsyncWriter(std::size_t capacity, WriteFn write, FlushFn flush)
    : capacity_(capacity), write_(std::move(write)), flush_(std::move(flush)) {
  thread_ = std::thread([this] { run(); });
}

AsyncWriter::~AsyncWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool AsyncWriter::try_push(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.ends.size() >= capacity_) return false;
    queue_.bytes.append(line);
    queue_.ends.push_back(queue_.bytes.size());
    ++accepted_;
    wake = sleeping_;
  }
  // While the thread is busy it finds the line on its next round without a wake-up call.
  if (wake) wake_.notify_one();
  return true;
}

void AsyncWriter::Lines::clear() {
  // Keep a modest buffer for the next round; give back what a burst made it grow to.
  constexpr std::size_t kKeepBytes = 256 * 1024;
  bytes.clear();
  ends.clear();
  if (bytes.capacity() > kKeepBytes) {
    bytes.shrink_to_fit();
    ends.shrink_to_fit();
  }
}

void AsyncWriter::wait_written() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = accepted_;
  if (flushed_ >= target || stop_) return;
  ++flush_waiters_;
  wake_.notify_one();  // ends a gathering pause
  written_.wait(lock, [&] { return flushed_ >= target || stop_; });
  --flush_waiters_;
}

void AsyncWriter::run() {
  Lines batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    sleeping_ = true;
    wake_.wait(lock, [&] { return !queue_.ends.empty() || stop_ || signal_pending_.load(); });
    sleeping_ = false;
    // Pushers do not wake the thread while it gathers (it is not sleeping for them).
    wake_.wait_for(lock, kGatherPause,
                   [&] { return stop_ || signal_pending_.load() || flush_waiters_ > 0; });
    const bool stopping = stop_;
    std::swap(batch, queue_);
    const std::uint64_t taken = accepted_;  // every line accepted so far is in `batch` or done
    lock.unlock();
    std::size_t start = 0;
    for (std::size_t end : batch.ends) {
      write_(std::string_view(batch.bytes).substr(start, end - start));
      start = end;
    }
    batch.clear();
    if (signal_pending_.exchange(false)) write_signal_lines();
    lock.lock();
    if (queue_.ends.empty()) {
      lock.unlock();
      flush_();
      lock.lock();
      if (taken > flushed_) flushed_ = taken;
      written_.notify_all();
      if (stopping) break;
    }
  }
}

void AsyncWriter::write_signal_lines() {
  // A slot is marked as it is written, so one that becomes ready meanwhile waits for the next
  // round (the pusher sets the pending flag again) instead of being skipped.
  bool wrote = false;
  for (auto& slot : signal_slots_) {
    if (slot.state.load(std::memory_order_acquire) != kSlotReady) continue;
    write_(std::string_view(slot.text, slot.size));
    slot.state.store(kSlotWritten, std::memory_order_release);
    wrote = true;
  }
  if (!wrote) return;
  flush_();
  for (auto& slot : signal_slots_) {
    int written = kSlotWritten;
    slot.state.compare_exchange_strong(written, kSlotFlushed, std::memory_order_acq_rel);
  }
}

bool AsyncWriter::push_from_signal(const char* line, std::size_t size) {
  // Slots are handed out once and never reused, so their index order is the order of the lines.
  std::size_t index = next_signal_slot_.fetch_add(1);
  if (index >= kSignalSlots) return false;
  SignalSlot& slot = signal_slots_[index];
  slot.state.store(kSlotFilling, std::memory_order_relaxed);
  slot.size = size < kSignalLineSize ? size : kSignalLineSize;
  std::memcpy(slot.text, line, slot.size);
  slot.state.store(kSlotReady, std::memory_order_release);
  signal_pending_.store(true);
  // Wake the thread without ever blocking: the faulting thread may itself hold the lock.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (mutex_.try_lock()) {
      mutex_.unlock();
      wake_.notify_one();
      return true;
    }
    sleep_ms(1);
  }
  return true;
}

bool AsyncWriter::wait_signal_lines(int timeout_ms) {
  for (int waited = 0;; ++waited) {
    bool all_written = true;
    for (auto& slot : signal_slots_) {
      int state = slot.state.load(std::memory_order_acquire);
      if (state != kSlotFree && state != kSlotFlushed) all_written = false;
    }
    if (all_written) return true;
    if (waited >= timeout_ms) return false;
    sleep_ms(1);
  }
}

}  // namespace logger::detail
