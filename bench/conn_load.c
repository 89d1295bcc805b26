// A keep-alive load generator that keeps each connection's own latency
// histogram, for the tail rounds of bench/run: wrk's script callbacks do not
// say which connection they serve, so bench/conn_latency.lua needs a thread per
// connection, which changes the load; this one spreads the connections over a
// few threads as wrk does (each thread its own epoll loop, each connection one
// request in flight) and still knows whose answer each one is.
//
//   conn_load PORT PATH CONNECTIONS THREADS SECONDS
//
// Sends "GET PATH HTTP/1.1" with a Host field to 127.0.0.1:PORT, takes each
// answer by its Content-Length, and prints two lines as wrk's scripts do:
// WRK_JSON (requests, rate, p50/p90/p99/max over every request) and WRK_CONNS
// (the spread of the connections' p99s, the worst connections, the spread of
// their request counts). Latencies in quarter-octave buckets of microseconds.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Drives HTTP load over loopback and reports latency per connection and overall. main cuts one
// array of connections into contiguous slices, one per thread, and run works its slice without
// locks, because no other thread touches it until main has joined that thread. In run, a
// connection's first writable event sends the first request; from then on a complete answer is
// timed, counted in a bucket and followed by the next request until the shared deadline. After the
// joins main adds the histograms together for the overall percentiles and sorts the per-connection
// summaries for the spread.
#define BUCKETS 252
// Bounds a whole answer, head and body together; answerLength gives up on a longer one, which
// could never be complete in the buffer.
#define ROOM 8192

typedef struct {
  int fd;
  // Microseconds on nowUs's clock at the latest request; 0 means none has been sent yet, which run
  // tests before the first send.
  uint64_t sentAt;
  uint64_t requests;
  // Exact, unlike the buckets, so percentile can cap its result with it.
  uint64_t worst;
  uint64_t hist[BUCKETS];
  size_t have;
  char in[ROOM];
} Conn;

typedef struct {
  Conn* conns;
  int n;
  // An absolute time shared by all workers, so a thread that starts later does not run longer.
  uint64_t until;
  uint64_t errors;
  pthread_t thread;
} Worker;

static int port;
static char request[1024];
static size_t requestLen;

static uint64_t nowUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// Values below 4 get a bucket each, which also keeps 0 away from __builtin_clzll, undefined for
// it. Above that, e is the position of the top bit and the two bits below it pick one of four
// buckets. For 1000, e is 9 and 1000 >> 7 is 7, whose low bits are 3, so the bucket is 4 + 28 + 3
// = 35. With e at 63 the last bucket is 4 + 244 + 3 = 251, hence BUCKETS.
static int bucketOf(uint64_t v) {
  if (v < 4) return (int)v;
  int e = 63 - __builtin_clzll(v);
  return 4 + (e - 2) * 4 + (int)((v >> (e - 2)) & 3);
}

// Undoes bucketOf, giving the largest value that falls in bucket b: 35 gives e = 9 and sub = 3, so
// (7 << 7) + 127 = 1023. The two must change together.
static uint64_t upperOf(int b) {
  if (b < 4) return (uint64_t)b;
  int e = (b - 4) / 4 + 2;
  uint64_t sub = (uint64_t)((b - 4) % 4);
  return ((4 + sub) << (e - 2)) + ((1ull << (e - 2)) - 1);
}

static uint64_t percentile(const uint64_t* h, uint64_t n, uint64_t max, double p) {
  if (n == 0) return 0;
  // Rounds up to a rank counted from 1: for p = 0.99, 10 samples give rank 10 and 200 give rank
  // 198.
  uint64_t rank = (uint64_t)(p * (double)n + 0.999999);
  if (rank < 1) rank = 1;
  uint64_t seen = 0;
  for (int b = 0; b < BUCKETS; ++b) {
    seen += h[b];
    // A bucket's upper bound can lie above anything measured, so the result is held to the real
    // maximum.
    if (seen >= rank) return upperOf(b) < max ? upperOf(b) : max;
  }
  return max;
}

static int connectOne(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket does not block, so EINPROGRESS is the normal case; epoll reports later how the
  // connection came out.
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

static int sendRequest(Conn* c) {
  // Taken before send, so the measured latency includes the call itself.
  c->sentAt = nowUs();
  ssize_t n = send(c->fd, request, requestLen, MSG_NOSIGNAL);
  return n == (ssize_t)requestLen ? 0 : -1;
}

// The length of the whole answer at the start of c->in, or 0 while it is not
// all there, -1 when it cannot be read.
static long answerLength(const Conn* c) {
  const char* end = memmem(c->in, c->have, "\r\n\r\n", 4);
  if (end == NULL) return c->have >= ROOM ? -1 : 0;
  size_t head = (size_t)(end - c->in) + 4;
  // Searches the head only, so the same text in a body is not taken for the field.
  const char* cl = memmem(c->in, head, "\r\nContent-Length:", 17);
  if (cl == NULL) cl = memmem(c->in, head, "\r\ncontent-length:", 17);
  if (cl == NULL) return -1;
  long body = strtol(cl + 17, NULL, 10);
  // Together with the check for a full buffer without a head end, this means 0 is returned only
  // while c->have is below ROOM, so recv in run is never asked for zero bytes.
  if (body < 0 || head + (size_t)body > ROOM) return -1;
  return head + (size_t)body <= c->have ? (long)(head + (size_t)body) : 0;
}

static void* run(void* arg) {
  Worker* w = arg;
  int ep = epoll_create1(0);
  for (int i = 0; i < w->n; ++i) {
    Conn* c = &w->conns[i];
    c->fd = connectOne();
    if (c->fd < 0) {
      ++w->errors;
      continue;
    }
    // Edge-triggered: readiness is reported on a change, so the receive loop below must read until
    // EAGAIN or an answer could sit unnoticed.
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    c->sentAt = 0;
  }
  struct epoll_event evs[256];
  while (nowUs() < w->until) {
    // The 10 ms timeout lets the loop see the deadline even when no connection has an event.
    int n = epoll_wait(ep, evs, 256, 10);
    for (int i = 0; i < n; ++i) {
      Conn* c = evs[i].data.ptr;
      if (c->fd < 0) continue;
      // EPOLLOUT can be reported again later; these tests let it start only the first request, and
      // the answers start the others.
      if ((evs[i].events & EPOLLOUT) && c->sentAt == 0 && c->requests == 0 && c->have == 0) {
        if (sendRequest(c) != 0) ++w->errors;
      }
      if (!(evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))) continue;
      for (;;) {
        ssize_t got = recv(c->fd, c->in + c->have, ROOM - c->have, 0);
        if (got < 0 && errno == EAGAIN) break;
        // An orderly close by the server (0) counts as an error too, as does a failed connect,
        // which shows up here.
        if (got <= 0) {
          ++w->errors;
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
          close(c->fd);
          c->fd = -1;
          break;
        }
        c->have += (size_t)got;
        long len;
        while ((len = answerLength(c)) > 0) {
          // Must be read before sendRequest below overwrites sentAt for the next request.
          uint64_t d = nowUs() - c->sentAt;
          ++c->hist[bucketOf(d)];
          ++c->requests;
          if (d > c->worst) c->worst = d;
          memmove(c->in, c->in + len, c->have - (size_t)len);
          c->have -= (size_t)len;
          if (nowUs() < w->until && sendRequest(c) != 0) ++w->errors;
        }
        if (len < 0) {
          ++w->errors;
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
          close(c->fd);
          // Marks the connection as gone, so that the closing loop at the end does not close the
          // descriptor again.
          c->fd = -1;
          break;
        }
      }
    }
  }
  for (int i = 0; i < w->n; ++i)
    if (w->conns[i].fd >= 0) close(w->conns[i].fd);
  close(ep);
  return NULL;
}

typedef struct {
  int id;
  uint64_t n, p50, p99, max;
} Summary;

// Compares instead of subtracting, since a 64-bit difference would not fit the int result.
static int byP99(const void* a, const void* b) {
  const Summary *x = a, *y = b;
  return x->p99 < y->p99 ? -1 : x->p99 > y->p99;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s PORT PATH CONNECTIONS THREADS SECONDS\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  int conns = atoi(argv[3]), threads = atoi(argv[4]), secs = atoi(argv[5]);
  if (port <= 0 || conns <= 0 || threads <= 0 || threads > conns || secs <= 0) {
    fprintf(stderr, "conn_load: bad arguments\n");
    return 2;
  }
  requestLen = (size_t)snprintf(request, sizeof request,
                                "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", argv[2], port);
  // Zeroed memory is relied on: the counts, histograms and have must start at 0.
  Conn* all = calloc((size_t)conns, sizeof(Conn));
  Worker* ws = calloc((size_t)threads, sizeof(Worker));
  if (all == NULL || ws == NULL) return 1;
  uint64_t start = nowUs(), until = start + (uint64_t)secs * 1000000u;
  for (int t = 0, at = 0; t < threads; ++t) {
    // The first conns % threads workers take one more: 10 connections on 4 threads give 3, 3, 2,
    // 2. As threads may not exceed conns, no worker is left empty.
    int n = conns / threads + (t < conns % threads);
    ws[t] = (Worker){.conns = all + at, .n = n, .until = until};
    at += n;
    pthread_create(&ws[t].thread, NULL, run, &ws[t]);
  }
  uint64_t errors = 0;
  for (int t = 0; t < threads; ++t) {
    pthread_join(ws[t].thread, NULL);
    errors += ws[t].errors;
  }
  // Measured rather than taken from secs, as the workers stop a little after the deadline.
  uint64_t elapsed = nowUs() - start;
  // Overall percentiles need the summed buckets; they cannot be had from the connections' own
  // percentiles.
  static uint64_t merged[BUCKETS];
  uint64_t total = 0, worst = 0;
  Summary* s = calloc((size_t)conns, sizeof(Summary));
  for (int i = 0; i < conns; ++i) {
    const Conn* c = &all[i];
    for (int b = 0; b < BUCKETS; ++b) merged[b] += c->hist[b];
    total += c->requests;
    if (c->worst > worst) worst = c->worst;
    s[i] = (Summary){i + 1, c->requests, percentile(c->hist, c->requests, c->worst, 0.5),
                     percentile(c->hist, c->requests, c->worst, 0.99), c->worst};
  }
  uint64_t least = s[0].n, most = s[0].n;
  for (int i = 0; i < conns; ++i) {
    if (s[i].n < least) least = s[i].n;
    if (s[i].n > most) most = s[i].n;
  }
  // Sorted ascending, so the report below can index by rank; the id was stored beforehand and
  // still names the connection. One without any answer has a p99 of 0 and comes first.
  qsort(s, (size_t)conns, sizeof *s, byP99);
  // Errors of all kinds are summed in err_read; the fields written as 0 are constants, not
  // measurements.
  printf(
      "WRK_JSON {\"requests\":%llu,\"duration_us\":%llu,\"bytes\":0,\"rps\":%.1f,\"p50_us\":%llu,"
      "\"p90_us\":%llu,\"p99_us\":%llu,\"mean_us\":0,\"max_us\":%llu,\"err_connect\":0,"
      "\"err_read\":%llu,\"err_write\":0,\"err_status\":0,\"err_timeout\":0}\n",
      (unsigned long long)total, (unsigned long long)elapsed, (double)total * 1e6 / (double)elapsed,
      (unsigned long long)percentile(merged, total, worst, 0.5),
      (unsigned long long)percentile(merged, total, worst, 0.9),
      (unsigned long long)percentile(merged, total, worst, 0.99), (unsigned long long)worst,
      (unsigned long long)errors);
  // The p90 index is the rank rounded up, less one: 10 connections give 99 / 10 - 1 = 8, and a
  // single one gives 0.
  printf(
      "WRK_CONNS {\"conns\":%d,\"samples\":%llu,\"p50_us\":%llu,\"p99_us\":%llu,\"max_us\":%llu,"
      "\"conn_p99_min_us\":%llu,\"conn_p99_median_us\":%llu,\"conn_p99_p90_us\":%llu,"
      "\"conn_p99_max_us\":%llu,\"conn_requests_min\":%llu,\"conn_requests_max\":%llu,\"worst\":[",
      conns, (unsigned long long)total, (unsigned long long)percentile(merged, total, worst, 0.5),
      (unsigned long long)percentile(merged, total, worst, 0.99), (unsigned long long)worst,
      (unsigned long long)s[0].p99, (unsigned long long)s[(conns - 1) / 2].p99,
      (unsigned long long)s[(conns * 9 + 9) / 10 - 1].p99, (unsigned long long)s[conns - 1].p99,
      (unsigned long long)least, (unsigned long long)most);
  // Walks back from the highest p99 and lists at most five connections.
  for (int k = conns - 1, shown = 0; k >= 0 && shown < 5; --k, ++shown)
    printf("%s{\"conn\":%d,\"requests\":%llu,\"p50_us\":%llu,\"p99_us\":%llu,\"max_us\":%llu}",
           shown ? "," : "", s[k].id, (unsigned long long)s[k].n, (unsigned long long)s[k].p50,
           (unsigned long long)s[k].p99, (unsigned long long)s[k].max);
  printf("]}\n");
  return 0;
}
