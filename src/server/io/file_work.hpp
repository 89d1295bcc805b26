#pragma once
// Work on a body's temporary file that would block a loop: the writes of the
// body to its file, and the close of the file, which for a large one frees its
// pages and takes milliseconds. A loop's thread hands it to threads of their
// own, which do the work on one descriptor in the order given, so that a close
// follows the writes to its file; the loop goes on serving its other
// connections meanwhile.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace http {

// One write of a buffer to a file at an offset, done by a file thread. The
// write owns its buffer (malloc'd) and the memory budget's charge for it, so
// that the connection that handed it over may end before it is done.
class FileWrite {
public:
  FileWrite() = default;
  FileWrite(const FileWrite&) = delete;
  FileWrite& operator=(const FileWrite&) = delete;
  ~FileWrite();

  // The buffer: data[0, capacity) of which the first size bytes are written;
  // charged is what the memory budget holds for it, released with the buffer.
  char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::size_t charged = 0;
  int fd = -1;
  std::uint64_t offset = 0;

  // Whether its file thread is done with it, and the errno of its failure (0:
  // written whole); read error() only once done().
  bool done() const { return done_.load(std::memory_order_acquire); }
  int error() const { return error_; }
  // Wakes the loop that waits on wakeFd once the write is done (at once when it
  // is); -1: wakes nothing from now on (the waiter is gone).
  void wakeWhenDone(int wakeFd);

private:
  friend struct FileThread;
  friend void startFileWrite(std::shared_ptr<FileWrite> w);
  void finish(int err);

  std::atomic<bool> done_{true};
  int error_ = 0;
  std::mutex wakeMutex_;
  int wakeFd_ = -1; // guarded by wakeMutex_
};

// Whether the calling thread hands its file work to the file threads: only a
// loop's thread does, between beginFileWork and endFileWork. The threads run
// while any loop does: they start with the first and end with the last, once
// they have done what they were handed.
bool fileWorkOffLoop();
void beginFileWork();
void endFileWork();

// Hands w over: a file thread writes w->size bytes of w->data to w->fd at
// w->offset, then marks it done and wakes its waiter.
void startFileWrite(std::shared_ptr<FileWrite> w);

// Closes fd: on its file thread after the writes handed over before (on a
// loop's thread, or when afterWrites says writes to fd may still be under
// way), at once otherwise. released is released from the memory budget once fd
// is closed (a memory file's pages).
void closeBodyFile(int fd, std::size_t released, bool afterWrites = false);

// Waits until the file threads have done all that was handed to them so far.
void settleFileWork();

} // namespace http
