/* probe: the bench's minimal HTTP/1.x answerer, the lean-loop ceiling hithere is
 * measured against.
 *
 *   probe PORT ANSWER_FILE
 *
 * Listens on 127.0.0.1:PORT and answers every request head it receives with the
 * bytes of ANSWER_FILE, whatever the request says: it does no parsing, writes no
 * dump, keeps no state beyond where the last head end was in the byte stream. One
 * thread per CPU of its affinity mask (start it under `taskset -c` as the servers
 * are), each with
 *   - its own io_uring ring and its own SO_REUSEPORT listener,
 *   - one multishot accept,
 *   - one multishot receive per connection, filled from a provided-buffer ring,
 *   - per received chunk: count the head ends ("\r\n\r\n", a partial match carried
 *     over to the next chunk), give the buffer back, and send that many copies of
 *     the answer in one send from a prebuilt run of copies (no copying per request).
 * A connection has at most one send in flight; answers owed meanwhile are added up
 * and go in the next send, so their order on the wire is kept.
 *
 * bench/run builds it with `cc -O2 ... -luring -lpthread`. It is a measuring peer,
 * not part of the service. Exit status 1 on a set-up error; TERM ends it. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
  RING_ENTRIES = 1024,
  CQ_ENTRIES = 16384,
  BUF_COUNT = 1024, /* a power of two, as the buffer ring needs */
  BUF_SIZE = 4096,
  BUF_GROUP = 1,
  HEAD_MIN = 4, /* the shortest head a chunk can end: "\r\n\r\n" */
};

/* What a completion belongs to: the kind in the top byte, the descriptor below. */
enum { OP_ACCEPT = 1, OP_RECV = 2, OP_SEND = 3 };
#define UD(op, fd) (((uint64_t)(op) << 56) | (uint32_t)(fd))
#define UD_OP(ud) ((unsigned)((ud) >> 56))
#define UD_FD(ud) ((int)(uint32_t)(ud))

struct conn {
  unsigned char match;   /* bytes of "\r\n\r\n" matched at the end of the last chunk */
  unsigned char sending; /* a send is in flight */
  unsigned char closing; /* the receive has ended: close once no send is in flight */
  unsigned owed;         /* answers owed behind the send in flight */
  unsigned sent;         /* bytes of the send in flight already taken */
  unsigned len;          /* bytes of the send in flight */
};

static int port;
static const char* answers; /* max_run copies of the answer, back to back */
static size_t answer_len;
static unsigned max_run;   /* copies in `answers`: the most one chunk can ask for */
static struct conn* conns; /* by descriptor, shared: each descriptor is one thread's */
static rlim_t conns_cap;

static void die(const char* what, int err) {
  fprintf(stderr, "probe: %s: %s\n", what, strerror(err));
  exit(1);
}

struct loop {
  struct io_uring ring;
  struct io_uring_buf_ring* br;
  char* bufs;
  int lfd;
};

static struct io_uring_sqe* sqe_of(struct loop* l) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(&l->ring);
  while (sqe == NULL) {
    io_uring_submit(&l->ring);
    sqe = io_uring_get_sqe(&l->ring);
  }
  return sqe;
}

static void arm_accept(struct loop* l) {
  struct io_uring_sqe* sqe = sqe_of(l);
  io_uring_prep_multishot_accept(sqe, l->lfd, NULL, NULL, 0);
  io_uring_sqe_set_data64(sqe, UD(OP_ACCEPT, l->lfd));
}

static void arm_recv(struct loop* l, int fd) {
  struct io_uring_sqe* sqe = sqe_of(l);
  io_uring_prep_recv_multishot(sqe, fd, NULL, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = BUF_GROUP;
  io_uring_sqe_set_data64(sqe, UD(OP_RECV, fd));
}

static void send_run(struct loop* l, int fd, struct conn* c, unsigned copies) {
  c->sending = 1;
  c->sent = 0;
  c->len = (unsigned)(copies * answer_len);
  struct io_uring_sqe* sqe = sqe_of(l);
  io_uring_prep_send(sqe, fd, answers, c->len, MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, UD(OP_SEND, fd));
}

static void send_rest(struct loop* l, int fd, struct conn* c) {
  struct io_uring_sqe* sqe = sqe_of(l);
  io_uring_prep_send(sqe, fd, answers + c->sent, c->len - c->sent, MSG_NOSIGNAL);
  io_uring_sqe_set_data64(sqe, UD(OP_SEND, fd));
}

static void finish(int fd, struct conn* c) {
  memset(c, 0, sizeof *c);
  close(fd);
}

/* Head ends in one chunk, carrying the partial match from the chunk before. */
static unsigned count_heads(struct conn* c, const char* p, size_t n) {
  static const char end[4] = {'\r', '\n', '\r', '\n'};
  unsigned heads = 0, m = c->match;
  for (size_t i = 0; i < n; ++i) {
    char ch = p[i];
    if (ch == end[m]) {
      if (++m == 4) {
        ++heads;
        m = 0;
      }
    } else {
      m = ch == '\r' ? 1 : 0;
    }
  }
  c->match = (unsigned char)m;
  return heads;
}

static void on_recv(struct loop* l, struct io_uring_cqe* cqe) {
  int fd = UD_FD(cqe->user_data);
  struct conn* c = &conns[fd];
  int more = (cqe->flags & IORING_CQE_F_MORE) != 0;
  if (cqe->res > 0) {
    unsigned bid = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
    char* buf = l->bufs + (size_t)bid * BUF_SIZE;
    unsigned heads = count_heads(c, buf, (size_t)cqe->res);
    io_uring_buf_ring_add(l->br, buf, BUF_SIZE, (unsigned short)bid,
                          io_uring_buf_ring_mask(BUF_COUNT), 0);
    io_uring_buf_ring_advance(l->br, 1);
    if (heads > 0) {
      if (c->sending) c->owed += heads;
      else send_run(l, fd, c, heads);
    }
    if (!more && !c->closing) arm_recv(l, fd); /* out of buffers for a moment */
    return;
  }
  if (cqe->res == -ENOBUFS && !c->closing) {
    arm_recv(l, fd);
    return;
  }
  if (more) return;
  c->closing = 1;
  if (!c->sending) finish(fd, c);
}

static void on_send(struct loop* l, struct io_uring_cqe* cqe) {
  int fd = UD_FD(cqe->user_data);
  struct conn* c = &conns[fd];
  if (cqe->res < 0) {
    /* The peer went away: its receive ends too, and then the descriptor closes. */
    c->sending = 0;
    c->owed = 0;
    if (c->closing) finish(fd, c);
    return;
  }
  c->sent += (unsigned)cqe->res;
  if (c->sent < c->len && !c->closing) {
    send_rest(l, fd, c);
    return;
  }
  c->sending = 0;
  if (c->closing) {
    finish(fd, c);
    return;
  }
  if (c->owed > 0) {
    /* The rest, past one run of copies, goes when this send completes. */
    unsigned copies = c->owed < max_run ? c->owed : max_run;
    c->owed -= copies;
    send_run(l, fd, c, copies);
  }
}

static void on_accept(struct loop* l, struct io_uring_cqe* cqe) {
  if (cqe->res >= 0) {
    int fd = cqe->res;
    if ((rlim_t)fd >= conns_cap) {
      close(fd);
    } else {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      memset(&conns[fd], 0, sizeof conns[fd]);
      arm_recv(l, fd);
    }
  }
  if (!(cqe->flags & IORING_CQE_F_MORE)) arm_accept(l);
}

static int listener(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket", errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0) die("SO_REUSEPORT", errno);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0) die("bind", errno);
  if (listen(fd, 4096) < 0) die("listen", errno);
  return fd;
}

static void set_up(struct loop* l) {
  struct io_uring_params p;
  memset(&p, 0, sizeof p);
  p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  p.cq_entries = CQ_ENTRIES;
  int r = io_uring_queue_init_params(RING_ENTRIES, &l->ring, &p);
  if (r < 0) {
    memset(&p, 0, sizeof p);
    p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN;
    p.cq_entries = CQ_ENTRIES;
    r = io_uring_queue_init_params(RING_ENTRIES, &l->ring, &p);
  }
  if (r < 0) die("io_uring_queue_init_params", -r);
  io_uring_register_ring_fd(&l->ring);

  void* mem = mmap(NULL, BUF_COUNT * sizeof(struct io_uring_buf), PROT_READ | PROT_WRITE,
                   MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (mem == MAP_FAILED) die("mmap", errno);
  l->br = mem;
  io_uring_buf_ring_init(l->br);
  struct io_uring_buf_reg reg;
  memset(&reg, 0, sizeof reg);
  reg.ring_addr = (uintptr_t)mem;
  reg.ring_entries = BUF_COUNT;
  reg.bgid = BUF_GROUP;
  r = io_uring_register_buf_ring(&l->ring, &reg, 0);
  if (r < 0) die("io_uring_register_buf_ring", -r);
  l->bufs = aligned_alloc(4096, (size_t)BUF_COUNT * BUF_SIZE);
  if (l->bufs == NULL) die("aligned_alloc", ENOMEM);
  for (unsigned i = 0; i < BUF_COUNT; ++i)
    io_uring_buf_ring_add(l->br, l->bufs + (size_t)i * BUF_SIZE, BUF_SIZE, (unsigned short)i,
                          io_uring_buf_ring_mask(BUF_COUNT), (int)i);
  io_uring_buf_ring_advance(l->br, BUF_COUNT);
  l->lfd = listener();
}

static pthread_barrier_t ready;

/* Each ring is set up on the thread that submits to it (a single issuer). */
static void* thread_main(void* arg) {
  struct loop* l = arg;
  set_up(l);
  pthread_barrier_wait(&ready);
  arm_accept(l);
  for (;;) {
    int r = io_uring_submit_and_wait(&l->ring, 1);
    if (r < 0 && r != -EINTR && r != -EAGAIN && r != -EBUSY) die("io_uring_submit_and_wait", -r);
    struct io_uring_cqe* cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&l->ring, head, cqe) {
      ++seen;
      switch (UD_OP(cqe->user_data)) {
      case OP_ACCEPT: on_accept(l, cqe); break;
      case OP_RECV: on_recv(l, cqe); break;
      case OP_SEND: on_send(l, cqe); break;
      }
    }
    io_uring_cq_advance(&l->ring, seen);
  }
  return NULL;
}

static void load_answer(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) die(path, errno);
  static char one[65536];
  answer_len = fread(one, 1, sizeof one, f);
  if (ferror(f) || answer_len == 0 || !feof(f)) {
    fprintf(stderr, "probe: %s: empty, unreadable or over %zu bytes\n", path, sizeof one);
    exit(1);
  }
  fclose(f);
  /* A chunk of BUF_SIZE bytes holds at most BUF_SIZE / HEAD_MIN head ends, plus
   * one completing a head begun in the chunk before. */
  max_run = BUF_SIZE / HEAD_MIN + 1;
  char* run_of = malloc(max_run * answer_len);
  if (run_of == NULL) die("malloc", ENOMEM);
  for (unsigned i = 0; i < max_run; ++i) memcpy(run_of + i * answer_len, one, answer_len);
  answers = run_of;
}

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[1]) <= 0 || atoi(argv[1]) > 65535) {
    fprintf(stderr, "usage: probe PORT ANSWER_FILE\n");
    return 2;
  }
  port = atoi(argv[1]);
  load_answer(argv[2]);

  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) < 0) die("getrlimit", errno);
  conns_cap =
      lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (1u << 20) ? (1u << 20) : lim.rlim_cur;
  conns = calloc(conns_cap, sizeof *conns);
  if (conns == NULL) die("calloc", ENOMEM);

  cpu_set_t set;
  CPU_ZERO(&set);
  int threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  if (threads < 1) threads = 1;
  struct loop* loops = calloc((size_t)threads, sizeof *loops);
  pthread_t* tids = calloc((size_t)threads, sizeof *tids);
  if (loops == NULL || tids == NULL) die("calloc", ENOMEM);
  pthread_barrier_init(&ready, NULL, (unsigned)threads + 1);
  for (int i = 0; i < threads; ++i) {
    int r = pthread_create(&tids[i], NULL, thread_main, &loops[i]);
    if (r != 0) die("pthread_create", r);
  }
  pthread_barrier_wait(&ready);
  fprintf(stderr, "probe: %d threads on 127.0.0.1:%d, a %zu-byte answer\n", threads, port,
          answer_len);
  for (int i = 0; i < threads; ++i) pthread_join(tids[i], NULL);
  return 0;
}
