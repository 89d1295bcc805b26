#include "server/io/file_work.hpp"

#include "server/io/loop_wake.hpp"
#include "server/io/memory_budget.hpp"
#include "server/io/temp_file.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace http {

namespace {

thread_local bool offLoop = false;

// The file threads' nice value: below the loops, which share their CPUs.
constexpr int kFileNice = 10;

// A job of a file thread: a write, or (without one) the close of fd.
struct Job {
  std::shared_ptr<FileWrite> write;
  int fd = -1;
  std::size_t released = 0;
};

} // namespace

// A thread that does file work, running while any loop runs: it starts with
// the first loop and ends, once it has done what it was handed, with the last.
struct FileThread {
  std::mutex m;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<Job> queue;      // guarded by m
  std::uint64_t handed = 0;   // guarded by m: jobs handed over so far
  std::uint64_t finished = 0; // guarded by m: jobs done so far
  bool running = false;       // guarded by m
  bool ending = false;        // guarded by m
  std::thread thread;

  void start() {
    std::lock_guard lock(m);
    if (running) return;
    running = true;
    ending = false;
    thread = std::thread([this] { run(); });
  }

  // Ends the thread once its queue is done.
  void end() {
    {
      std::lock_guard lock(m);
      if (!running) return;
      ending = true;
    }
    work.notify_one();
    thread.join();
    std::lock_guard lock(m);
    running = false;
  }

  // Hands job over; false when the thread does not run (the caller does it).
  bool push(Job& job) {
    {
      std::lock_guard lock(m);
      if (!running || ending) return false;
      queue.push_back(std::move(job));
      ++handed;
    }
    work.notify_one();
    return true;
  }

  // Waits until it has done all it was handed.
  void drain() {
    std::unique_lock lock(m);
    const std::uint64_t until = handed;
    idle.wait(lock, [&] { return finished >= until; });
  }

  static void perform(Job& job) {
    if (FileWrite* w = job.write.get()) {
      w->finish(writeAllAt(w->fd, std::string_view(w->data, w->size), w->offset));
    } else {
      ::close(job.fd);
      memoryBudget().release(job.released);
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "hithere-files");
    // A loop that wakes takes the CPU from it at once: the file work waits a
    // little, the answers of the loop's connections do not.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kFileNice);
    std::unique_lock lock(m);
    while (true) {
      work.wait(lock, [&] { return !queue.empty() || ending; });
      if (queue.empty()) return;
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      perform(job);
      // The write's buffer may be freed here, when its connection has ended.
      job = Job();
      lock.lock();
      ++finished;
      idle.notify_all();
    }
  }
};

namespace {

// The file threads: the work on one descriptor always goes to the same one, so
// that it is done in the order given (a close after the writes before it, and a
// new file's writes after the close of an old one of the same number).
constexpr std::size_t kFileThreads = 2;

FileThread& fileThread(int fd) {
  static FileThread* const threads = new FileThread[kFileThreads];
  return threads[static_cast<unsigned>(fd) % kFileThreads];
}

// The loops running, which the file threads run with.
std::mutex loopsMutex;
std::size_t loopsRunning = 0; // guarded by loopsMutex

// Hands job to its thread, or does it here when the thread does not run (or
// is ending), after what the thread still has.
void hand(int fd, Job job) {
  FileThread& t = fileThread(fd);
  if (t.push(job)) return;
  t.drain();
  FileThread::perform(job);
}

} // namespace

FileWrite::~FileWrite() {
  std::free(data);
  memoryBudget().release(charged);
}

void FileWrite::wakeWhenDone(int wakeFd) {
  std::lock_guard lock(wakeMutex_);
  wakeFd_ = wakeFd;
  if (wakeFd >= 0 && done()) wakeLoop(wakeFd);
}

void FileWrite::finish(int err) {
  std::lock_guard lock(wakeMutex_);
  error_ = err;
  done_.store(true, std::memory_order_release);
  wakeLoop(wakeFd_);
}

bool fileWorkOffLoop() { return offLoop; }

void beginFileWork() {
  {
    std::lock_guard lock(loopsMutex);
    if (loopsRunning++ == 0)
      for (std::size_t i = 0; i < kFileThreads; ++i) fileThread(static_cast<int>(i)).start();
  }
  offLoop = true;
}

void endFileWork() {
  offLoop = false;
  std::lock_guard lock(loopsMutex);
  // The last loop: the threads end once they have done their work, so that no
  // thread of them outlives the server.
  if (--loopsRunning == 0)
    for (std::size_t i = 0; i < kFileThreads; ++i) fileThread(static_cast<int>(i)).end();
}

void startFileWrite(std::shared_ptr<FileWrite> w) {
  w->error_ = 0;
  w->done_.store(false, std::memory_order_relaxed);
  const int fd = w->fd;
  hand(fd, Job{std::move(w), -1, 0});
}

void closeBodyFile(int fd, std::size_t released, bool afterWrites) {
  if (fd < 0) return;
  if (!offLoop && !afterWrites) {
    ::close(fd);
    memoryBudget().release(released);
    return;
  }
  hand(fd, Job{nullptr, fd, released});
}

void settleFileWork() {
  for (std::size_t i = 0; i < kFileThreads; ++i) fileThread(static_cast<int>(i)).drain();
}

} // namespace http
