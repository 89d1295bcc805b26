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

// A job of the file thread: a write, or (without one) the close of fd.
struct Job {
  std::shared_ptr<FileWrite> write;
  int fd = -1;
  std::size_t released = 0;
};

} // namespace

// A thread that does file work, started with its first job and kept for the
// life of the process.
struct FileThread {
  std::mutex m;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<Job> queue;      // guarded by m
  std::uint64_t handed = 0;   // guarded by m: jobs handed over so far
  std::uint64_t finished = 0; // guarded by m: jobs done so far
  bool started = false;       // guarded by m

  void push(Job job) {
    {
      std::lock_guard lock(m);
      queue.push_back(std::move(job));
      ++handed;
      if (!started) {
        started = true;
        std::thread([this] { run(); }).detach();
      }
    }
    work.notify_one();
  }

  void run() {
    pthread_setname_np(pthread_self(), "hithere-files");
    // A loop that wakes takes the CPU from it at once: the file work waits a
    // little, the answers of the loop's connections do not.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kFileNice);
    std::unique_lock lock(m);
    while (true) {
      work.wait(lock, [&] { return !queue.empty(); });
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      if (FileWrite* w = job.write.get()) {
        w->finish(writeAllAt(w->fd, std::string_view(w->data, w->size), w->offset));
      } else {
        ::close(job.fd);
        memoryBudget().release(job.released);
      }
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
void beginFileWork() { offLoop = true; }
void endFileWork() { offLoop = false; }

void startFileWrite(std::shared_ptr<FileWrite> w) {
  w->error_ = 0;
  w->done_.store(false, std::memory_order_relaxed);
  FileThread& t = fileThread(w->fd);
  t.push(Job{std::move(w), -1, 0});
}

void closeBodyFile(int fd, std::size_t released, bool afterWrites) {
  if (fd < 0) return;
  if (!offLoop && !afterWrites) {
    ::close(fd);
    memoryBudget().release(released);
    return;
  }
  fileThread(fd).push(Job{nullptr, fd, released});
}

void settleFileWork() {
  for (std::size_t i = 0; i < kFileThreads; ++i) {
    FileThread& t = fileThread(static_cast<int>(i));
    std::unique_lock lock(t.m);
    const std::uint64_t until = t.handed;
    t.idle.wait(lock, [&] { return t.finished >= until; });
  }
}

} // namespace http
