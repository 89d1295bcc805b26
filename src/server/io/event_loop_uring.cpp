// The io_uring backend: one ring per worker. A connection has a receive in the
// ring only while input is wanted: its coroutine waits for input, or it is idle
// and its next request may come. Each receive is a single one, for at most what
// the reader has room for, and takes a buffer from the worker's provided-buffer
// ring only when bytes arrive, so an idle connection holds none. Whatever the
// connection does meanwhile, the socket keeps the bytes it has not been asked
// for, and TCP holds back a client that sends without reading, as on epoll.
// (A multishot receive would save the submissions, but it takes every byte the
// socket has, and the kernel does not always end one when the peer resets the
// connection while it is being served: the connection would then wait for ever.)
// Sends are queued as submissions and leave with the one io_uring_enter per turn
// that also waits.
// A connection's socket is also registered in the ring's table of files (while
// the table has room): its receives and sends then name the slot, and the
// kernel does not look the descriptor up and take a reference for each of them.

#include "server/io/connection_state.hpp"
#include "server/io/event_loop.hpp"
#include "server/io/event_loop_backends.hpp"
#include "server/io/memory_budget.hpp"

#include <liburing.h>

#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace http {

namespace {

constexpr unsigned kEntries = 1024;
constexpr unsigned kCqEntries = 16384;
constexpr unsigned kBufCount = 256;
constexpr unsigned kBufSize = 4096;
constexpr unsigned kGroup = 0;
constexpr unsigned kBatch = 256;
// What one connection may read in one turn without a receive of the ring between:
// past it, a body that arrives as fast as it is read waits for the next turn, so
// that an upload does not hold back the other connections of its worker for the
// whole of its body (its reads, and the file writes that follow them).
constexpr std::size_t kTurnReadBytes = 256 * 1024;
// The slots of the ring's table of registered files: connections past them use
// their descriptors.
constexpr unsigned kFileSlots = 8192;

enum Op : std::uint64_t { kRecv = 1, kSend = 2, kWake = 3, kIgnore = 4 };

// A connection as this backend knows it: its receive and send in the ring, and
// the stash of bytes received that its reader had no room for after all (at
// most one receive's: a head limit that started meanwhile), taken before any
// later ones, with the end of input (-1) or read failure (errno) that came
// after them.
//
// The fields are ordered smallest first, and kept small (at most one receive
// and one send refer to a connection; an end is -1 or an errno): they fill
// the tail of the connection's own fields, so that an idle connection takes a
// smaller allocation.
struct UringConnection final : Connection {
  using Connection::Connection;
  ~UringConnection() override { memoryBudget().release(stashCharged()); }

  // What the stash holds of the memory budget: its storage, once it is past
  // what the string holds inline (bytes that arrive for a full reader are held
  // memory).
  std::size_t stashCharged() const {
    return stash.capacity() > std::string().capacity() ? stash.capacity() : 0;
  }
  // Charges the change of the stash's storage since it held had.
  void stashResized(std::size_t had) {
    const std::size_t now = stashCharged();
    if (now > had) memoryBudget().charge(now - had);
    else if (now < had) memoryBudget().release(had - now);
  }
  std::size_t stashed() const { return stash.size() - stashAt; }
  // Lets go of the stash's bytes.
  void dropStash() {
    const std::size_t had = stashCharged();
    std::string().swap(stash);
    stashAt = 0;
    stashResized(had);
  }

  bool recvArmed = false;    // a receive is in the ring
  bool recvStopping = false; // and being cancelled
  bool sendArmed = false;
  bool moreQueued = false; // the last receive left bytes in the socket
  std::uint8_t ops = 0;    // ring operations that refer to it
  std::int16_t stashEnd = 0;
  std::int16_t slot = -1;    // its slot in the ring's table of files, if any
  std::uint32_t stashAt = 0; // where the stash's unread bytes start
  // The turn (its low bits) in which the connection last read without the
  // ring, and how many KiB it read so in that turn.
  std::uint16_t readTurn = 0;
  std::uint16_t readKiB = 0;
  std::string stash;
};

UringConnection& own(LoopSide& c) { return static_cast<UringConnection&>(c); }
const UringConnection& own(const LoopSide& c) { return static_cast<const UringConnection&>(c); }

std::uint64_t tag(UringConnection* c, Op op) { return reinterpret_cast<std::uintptr_t>(c) | op; }

class UringLoop final : public EventLoop {
public:
  explicit UringLoop(const RouteTable& routes) : EventLoop(routes) {}
  ~UringLoop() override {
    if (ready_) io_uring_queue_exit(&ring_);
    if (bufRing_ != nullptr) ::munmap(bufRing_, kBufCount * sizeof(io_uring_buf));
    std::free(bufs_);
  }

  Backend backend() const override { return Backend::Uring; }

  void wantInput(LoopSide& c) override { armReceive(own(c)); }

  // Moves stashed bytes into the reader as far as it has room, then the end
  // that followed them.
  bool inputNow(LoopSide& conn) override {
    UringConnection& c = own(conn);
    bool changed = false;
    if (std::size_t n = c.stashed(); n > 0) {
      std::span<char> room = c.in.space();
      std::size_t k = std::min(room.size(), n);
      if (k == 0) return false;
      std::memcpy(room.data(), c.stash.data() + c.stashAt, k);
      c.in.produced(k, c.betweenRequests());
      c.stashAt += static_cast<std::uint32_t>(k);
      if (k == n) c.dropStash();
      changed = true;
    }
    if (c.stashed() == 0 && c.stashEnd != 0) {
      endInput(c, std::exchange(c.stashEnd, 0));
      changed = true;
    }
    // The last receive said the socket holds more: a body arriving fast is
    // read on without a turn of the loop per buffer (no receive is in the
    // ring, so none can take bytes before these).
    // Up to kTurnReadBytes a turn: then the connection asks the ring, and its
    // bytes come after the other connections' of the next turn.
    if (!changed && c.moreQueued && !c.recvArmed && c.fd >= 0 && c.stashed() == 0 &&
        c.stashEnd == 0) {
      if (c.readTurn != turn_) {
        c.readTurn = turn_;
        c.readKiB = 0;
      }
      if (std::size_t{c.readKiB} * 1024 >= kTurnReadBytes) return false;
      const std::size_t before = c.in.buffered();
      changed = readNow(c);
      const std::size_t got = c.in.buffered() > before ? c.in.buffered() - before : 0;
      c.readKiB = static_cast<std::uint16_t>(
          std::min<std::size_t>(kTurnReadBytes / 1024, c.readKiB + (got + 1023) / 1024));
    }
    return changed;
  }

  // The same way on, straight into out, while the reader is empty.
  std::size_t readInto(LoopSide& conn, std::span<char> out) override {
    UringConnection& c = own(conn);
    if (!c.moreQueued || c.recvArmed || c.fd < 0 || c.stashed() != 0 || c.stashEnd != 0) return 0;
    if (c.readTurn != turn_) {
      c.readTurn = turn_;
      c.readKiB = 0;
    }
    const std::size_t share = kTurnReadBytes - std::size_t{c.readKiB} * 1024;
    const std::size_t want = std::min(out.size(), share);
    if (want == 0) return 0;
    while (true) {
      const ssize_t n = ::recv(c.fd, out.data(), want, MSG_DONTWAIT);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        c.moreQueued = got == want;
        c.readKiB = static_cast<std::uint16_t>(
            std::min<std::size_t>(kTurnReadBytes / 1024, c.readKiB + (got + 1023) / 1024));
        return got;
      }
      if (n < 0 && errno == EINTR) continue;
      c.moreQueued = false;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) endInput(c, n == 0 ? -1 : errno);
      return 0;
    }
  }

protected:
  std::string setUp() override {
    io_uring_params p{};
    p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    p.cq_entries = kCqEntries;
    int r = io_uring_queue_init_params(kEntries, &ring_, &p);
    if (r < 0) {
      p = {};
      p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN;
      p.cq_entries = kCqEntries;
      r = io_uring_queue_init_params(kEntries, &ring_, &p);
    }
    if (r < 0) return std::string("io_uring_setup: ") + std::strerror(-r);
    ready_ = true;
    if (!(p.features & IORING_FEAT_EXT_ARG)) return "io_uring: no timed waits on this kernel";
    io_uring_register_ring_fd(&ring_);
    // Without a table of files (an older kernel) every operation names the
    // descriptor.
    if (io_uring_register_files_sparse(&ring_, kFileSlots) == 0) {
      freeSlots_.reserve(kFileSlots);
      for (unsigned i = kFileSlots; i-- > 0;) freeSlots_.push_back(static_cast<std::int16_t>(i));
    }

    void* mem = ::mmap(nullptr, kBufCount * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                       MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mem == MAP_FAILED) return std::string("mmap: ") + std::strerror(errno);
    bufRing_ = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_ring_init(bufRing_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<std::uintptr_t>(mem);
    reg.ring_entries = kBufCount;
    reg.bgid = kGroup;
    r = io_uring_register_buf_ring(&ring_, &reg, 0);
    if (r < 0) return std::string("io_uring_register_buf_ring: ") + std::strerror(-r);
    bufs_ = static_cast<char*>(std::aligned_alloc(4096, std::size_t{kBufCount} * kBufSize));
    if (bufs_ == nullptr) return "out of memory";
    for (unsigned i = 0; i < kBufCount; ++i)
      io_uring_buf_ring_add(bufRing_, bufs_ + std::size_t{i} * kBufSize, kBufSize,
                            static_cast<unsigned short>(i), io_uring_buf_ring_mask(kBufCount),
                            static_cast<int>(i));
    io_uring_buf_ring_advance(bufRing_, kBufCount);
    return {};
  }

  // A new connection takes a slot in the table of files, if one is free, and
  // waits for its first request.
  void attach(Connection& conn) override {
    UringConnection& c = own(conn);
    if (!freeSlots_.empty() && c.fd >= 0) {
      const std::int16_t slot = freeSlots_.back();
      int fd = c.fd;
      if (io_uring_register_files_update(&ring_, static_cast<unsigned>(slot), &fd, 1) == 1) {
        freeSlots_.pop_back();
        c.slot = slot;
      }
    }
    armReceive(c);
  }

  std::unique_ptr<Connection> newConnection(int fd, std::string remoteAddr) override {
    return std::make_unique<UringConnection>(*this, fd, std::move(remoteAddr));
  }

  std::size_t inputCharged(const Connection& c) const override {
    return c.in.charged() + own(c).stashCharged();
  }

  void dropInput(Connection& c) override {
    c.in.dropAll();
    own(c).dropStash();
  }

  void send(Connection& conn) override {
    UringConnection& c = own(conn);
    if (c.sendArmed || c.fd < 0 || holdSend(c)) return;
    std::string_view data = c.out.nextToSend();
    if (data.empty()) {
      outputDone(c);
      return;
    }
    io_uring_sqe* sqe = sqeFor();
    io_uring_prep_send(sqe, c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    target(sqe, c);
    io_uring_sqe_set_data64(sqe, tag(&c, kSend));
    ++c.ops;
    c.sendArmed = true;
  }

  void wait(int timeoutMs) override {
    ++turn_;
    for (UringConnection* c : rearm_)
      if (!c->buried && c->fd >= 0 && (!c->task || c->inputWaiter)) wantInput(*c);
    rearm_.clear();
    io_uring_cqe* cqe = nullptr;
    if (timeoutMs < 0) {
      io_uring_submit_and_wait(&ring_, 1);
    } else {
      __kernel_timespec ts{timeoutMs / 1000, (timeoutMs % 1000) * 1'000'000LL};
      io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
    }
    // Whatever named the slots given up before this submission has gone in:
    // they may serve other connections now.
    if (!releasedSlots_.empty()) {
      freeSlots_.insert(freeSlots_.end(), releasedSlots_.begin(), releasedSlots_.end());
      releasedSlots_.clear();
    }
    woke();
    while (true) {
      io_uring_cqe* got[kBatch];
      unsigned n = io_uring_peek_batch_cqe(&ring_, got, kBatch);
      if (n == 0) break;
      if (stats_) stats_->completionsHandled(n);
      struct Done {
        std::uint64_t data;
        int res;
        unsigned flags;
      } done[kBatch];
      for (unsigned i = 0; i < n; ++i) done[i] = {got[i]->user_data, got[i]->res, got[i]->flags};
      io_uring_cq_advance(&ring_, n);
      for (unsigned i = 0; i < n; ++i) handle(done[i].data, done[i].res, done[i].flags);
      io_uring_buf_ring_advance(bufRing_, static_cast<int>(recycled_));
      recycled_ = 0;
      if (n < kBatch) break;
    }
  }

  void closeSocket(Connection& conn) override {
    UringConnection& c = own(conn);
    stopReceiving(c);
    // The slot is emptied at once (an operation still queued that names it
    // fails; those under way hold the socket until they end), and serves
    // another connection only after the next submission.
    if (c.slot >= 0) {
      int none = -1;
      io_uring_register_files_update(&ring_, static_cast<unsigned>(c.slot), &none, 1);
      releasedSlots_.push_back(std::exchange(c.slot, std::int16_t{-1}));
    } else if (c.fd >= 0 && io_uring_sq_ready(&ring_) != 0) {
      // Operations still queued may name the descriptor itself: they go in
      // before it is closed, since the accepting thread may give its number to
      // a new connection at once, which they would then read from or send to.
      io_uring_submit(&ring_);
    }
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    // A connection waiting to ask again for input may be freed at the end of
    // this turn: the next wait must not find it.
    if (!rearm_.empty()) std::erase(rearm_, &c);
    if (c.ops == 0) bury(c);
  }

  // The receive buffers' pages go back to the system once a second has passed
  // without a receive (they come back, zeroed, on the next one).
  void trimIdle() override {
    const bool quiet = receives_ == 0;
    receives_ = 0;
    if (quiet && !trimmed_) {
      ::madvise(bufs_, std::size_t{kBufCount} * kBufSize, MADV_DONTNEED);
      trimmed_ = true;
    }
  }

  void armWake() override {
    io_uring_sqe* sqe = sqeFor();
    io_uring_prep_read(sqe, wakeFd_, &wakeCount_, sizeof wakeCount_, 0);
    io_uring_sqe_set_data64(sqe, kWake);
  }

private:
  // Puts a receive in the ring for the connection, unless one is there or
  // input must wait (bytes or an end already taken that the reader has not).
  // A busy connection's asks for at most what its reader has room for, so
  // that whatever it brings fits; an idle one's for one buffer, which its
  // reader takes once the bytes are there.
  void armReceive(UringConnection& c) {
    if (c.recvArmed || c.fd < 0 || c.stashed() > 0 || c.stashEnd != 0) return;
    std::size_t want = kBufSize;
    if (c.task) {
      want = std::min<std::size_t>(c.in.space().size(), kBufSize);
      if (want == 0) return;
    }
    io_uring_sqe* sqe = sqeFor();
    io_uring_prep_recv(sqe, c.fd, nullptr, want, 0);
    target(sqe, c);
    // A connection whose answer has not left yet has a peer that waits for it:
    // the next request's bytes are not there yet (a pipeliner's were read on
    // while the socket said it held more), and a first attempt to receive
    // would be wasted. The receive then waits for them at once; bytes that
    // came meanwhile after all are found as it starts to wait.
    if (c.betweenRequests() && !c.fresh && c.in.buffered() == 0 && !c.out.idle())
      sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = kGroup;
    io_uring_sqe_set_data64(sqe, tag(&c, kRecv));
    ++c.ops;
    c.recvArmed = true;
  }

  // Makes the operation name the connection's slot, where it has one.
  static void target(io_uring_sqe* sqe, const UringConnection& c) {
    if (c.slot < 0) return;
    sqe->fd = c.slot;
    sqe->flags |= IOSQE_FIXED_FILE;
  }

  io_uring_sqe* sqeFor() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    return sqe;
  }

  void recycle(unsigned bid) {
    io_uring_buf_ring_add(bufRing_, bufs_ + std::size_t{bid} * kBufSize, kBufSize,
                          static_cast<unsigned short>(bid), io_uring_buf_ring_mask(kBufCount),
                          static_cast<int>(recycled_));
    ++recycled_;
  }

  void handle(std::uint64_t data, int res, unsigned flags) {
    auto op = static_cast<Op>(data & 7);
    auto* c = reinterpret_cast<UringConnection*>(data & ~std::uint64_t{7});
    switch (op) {
    case kWake:
      takeAdopted();
      armWake();
      return;
    case kRecv: onRecv(*c, res, flags); return;
    case kSend: onSend(*c, res); return;
    default: return;
    }
  }

  // Reads what the socket holds into the reader, as far as it has room, without
  // waiting; false when nothing changed.
  static bool readNow(UringConnection& c) {
    std::span<char> room = c.in.space();
    if (room.empty()) return false;
    while (true) {
      const ssize_t n = ::recv(c.fd, room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) {
        c.in.produced(static_cast<std::size_t>(n), c.betweenRequests());
        c.moreQueued = static_cast<std::size_t>(n) == room.size();
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      c.moreQueued = false;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      endInput(c, n == 0 ? -1 : errno);
      return true;
    }
  }

  static void endInput(UringConnection& c, int end) {
    if (end < 0) c.in.setEof();
    else c.in.setError(end);
  }

  // Takes received bytes: into the reader as far as it has room (an idle
  // connection's grows), the rest into the stash, behind what is there.
  void take(UringConnection& c, const char* p, std::size_t n) {
    if (c.stashed() == 0) {
      std::span<char> room = c.in.space();
      if (c.betweenRequests() && room.size() < n) {
        c.in.reserve(c.in.buffered() + n);
        room = c.in.space();
      }
      if (std::size_t k = std::min(room.size(), n); k > 0) {
        std::memcpy(room.data(), p, k);
        c.in.produced(k, c.betweenRequests());
        p += k;
        n -= k;
      }
    }
    if (n == 0) return;
    const std::size_t had = c.stashCharged();
    c.stash.append(p, n);
    c.stashResized(had);
  }

  // Cancels the connection's receive, once; its completion says when it has
  // stopped.
  void stopReceiving(UringConnection& c) {
    if (!c.recvArmed || c.recvStopping) return;
    io_uring_sqe* sqe = sqeFor();
    io_uring_prep_cancel64(sqe, tag(&c, kRecv), 0);
    io_uring_sqe_set_data64(sqe, kIgnore);
    c.recvStopping = true;
  }

  void onRecv(UringConnection& c, int res, unsigned flags) {
    ++receives_;
    trimmed_ = false;
    --c.ops;
    c.recvArmed = c.recvStopping = false;
    c.moreQueued = res > 0 && (flags & IORING_CQE_F_SOCK_NONEMPTY);
    // A completion that took a buffer gives it back, whatever it read: an end of
    // stream or a failure can hold one too, and a buffer not given back is lost
    // to the ring for good.
    const std::size_t before = c.in.buffered();
    if (flags & IORING_CQE_F_BUFFER) {
      unsigned bid = flags >> IORING_CQE_BUFFER_SHIFT;
      if (res > 0 && c.fd >= 0)
        take(c, bufs_ + std::size_t{bid} * kBufSize, static_cast<std::size_t>(res));
      recycle(bid);
    }
    if (c.fd < 0) {
      if (c.ops == 0) bury(c);
      return;
    }
    bool ended = false;
    if (res == 0 || (res < 0 && res != -ENOBUFS && res != -ECANCELED)) {
      // The end of input, or a failure. It reaches the reader at once only when
      // that changes nothing yet: the coroutine waits for input, or the
      // connection is idle with nothing left to send. Otherwise it waits behind
      // the stash and any request still being served, and the coroutine takes
      // it when it next looks for input (it then closes once its answers have
      // left).
      const int end = res == 0 ? -1 : -res;
      if (c.stashed() == 0 && (c.inputWaiter || (!c.task && c.out.idle()))) {
        endInput(c, end);
        ended = true;
      } else {
        c.stashEnd = static_cast<std::int16_t>(end);
      }
    } else if (res == -ENOBUFS || res == -ECANCELED) {
      // Out of buffers (or cancelled): the receive is put in again next turn
      // if input is wanted by then.
      if (res == -ENOBUFS && stats_) ++stats_->noBuffers;
      rearm_.push_back(&c);
    }
    // An idle connection with nothing to serve: the peer closed it, or the
    // completion brought nothing. Otherwise bytes, or an end behind an answer
    // still leaving.
    if (!c.task && c.in.buffered() == 0 && c.stashEnd == 0) {
      if (ended) detach(c);
      return;
    }
    inputArrived(c, ended || c.in.buffered() != before);
  }

  void onSend(UringConnection& c, int res) {
    --c.ops;
    c.sendArmed = false;
    if (c.fd < 0) {
      if (c.ops == 0) bury(c);
      return;
    }
    if (res < 0) c.out.fail();
    else c.out.sent(static_cast<std::size_t>(res));
    if (!c.out.failed() && !c.out.nextToSend().empty()) {
      send(c);
      return;
    }
    outputDone(c);
  }

  io_uring ring_{};
  bool ready_ = false;
  io_uring_buf_ring* bufRing_ = nullptr;
  char* bufs_ = nullptr;
  unsigned recycled_ = 0;
  std::size_t receives_ = 0; // since the last trim
  std::uint16_t turn_ = 1;   // counts the turns, wrapping
  bool trimmed_ = false;
  std::uint64_t wakeCount_ = 0;
  std::vector<UringConnection*> rearm_;
  // The free slots of the table of files, and those given up this turn.
  std::vector<std::int16_t> freeSlots_;
  std::vector<std::int16_t> releasedSlots_;
};

} // namespace

std::unique_ptr<EventLoop> newUringLoop(const RouteTable& routes) {
  return std::make_unique<UringLoop>(routes);
}

} // namespace http
