// Bodies past the spill threshold: kept in an anonymous temporary file, dumped
// with the same bytes as from memory (written from the file to a file, a file
// opened for appending and a pipe), readable by the handler afterwards, and a
// file that cannot be made or written fails the dump with the system's error.

#include "body_support.hpp"
#include "log_support.hpp"
#include "request_log/request_log.hpp"
#include "scoped_env.hpp"
#include "server/io/body.hpp"
#include "server/io/memory_budget.hpp"
#include "server/io/std_log.hpp"
#include "server/io/temp_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using unit_support::drain;
using unit_support::Drained;
using unit_support::parseInto;
using unit_support::render;
using unit_support::ScriptedBody;
using unit_support::TempFile;
using unit_support::TmpDirSetting;
using Status = http::BodyRead::Status;

constexpr std::size_t kThreshold = 100'000;
constexpr std::size_t kBlock = 32'768;
// What a spilled capture writes to its file at a time, for sizes at its edges.
constexpr std::size_t kStep = 256u << 10;

// Bytes with a period (251) that no block or step size divides, CRs, LFs and
// NULs among them, so that a range taken from the wrong offset shows.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 251) % 251);
  return s;
}

std::vector<std::string> piecesOf(const std::string& body, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
  return pieces;
}

std::string headFor(std::size_t size, bool chunked) {
  return chunked ? "POST /s HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                 : "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) +
                       "\r\n\r\n";
}

// The dump's expected bytes, formed here from the framing rules.
std::string expectedDump(const std::string& body, bool chunked) {
  std::string want = headFor(body.size(), chunked);
  if (!chunked) return want + body;
  for (std::size_t at = 0; at < body.size(); at += kBlock) {
    const std::string block = body.substr(at, kBlock);
    char line[24];
    std::snprintf(line, sizeof line, "%zx\r\n", block.size());
    want += line + block + "\r\n";
  }
  return want + "0\r\n\r\n";
}

bool readsFromFile(http::IncomingRequest& r) {
  return dynamic_cast<http::FileBody*>(&http::bodyOf(r)) != nullptr;
}

// Sets the spill threshold for one test.
class SpillTest : public ::testing::Test {
protected:
  void SetUp() override { old_ = setSpillThreshold(kThreshold); }
  void TearDown() override { setSpillThreshold(old_); }

private:
  std::size_t old_ = 0;
};

// ---------------------------------------------------------------------------
// The dump's bytes and the body the handler reads afterwards.

struct SizeCase {
  std::size_t size;
  bool chunked;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.size << (c.chunked ? " bytes chunked" : " bytes");
}

class SpilledDump : public SpillTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SpilledDump, SameBytesAsFromMemory) {
  const auto& c = GetParam();
  const std::string body = patterned(c.size);
  // Handed over in pieces that line up with neither the blocks nor the steps.
  ScriptedBody stream(piecesOf(body, 7000), std::nullopt, true);
  http::IncomingRequest r;
  parseInto(headFor(c.size, c.chunked), r);
  r.setBody(stream);

  auto [data, err] = render(r);
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(readsFromFile(r), c.size > kThreshold) << "kept in a file only past the threshold";
  const std::string want = expectedDump(body, c.chunked);
  std::string fromMemory;
  formatRequestDump(r, body, fromMemory);
  ASSERT_TRUE(fromMemory == want) << "the dump formed from memory differs from the rules";
  EXPECT_EQ(data.size(), want.size());
  EXPECT_TRUE(data == want) << "the dump of the captured body differs from the one from memory";
  EXPECT_TRUE(stream.closed);

  // The handler reads every byte of the body after the dump, from its start.
  Drained after = drain(http::bodyOf(r));
  EXPECT_EQ(after.end, Status::Eof) << after.error;
  EXPECT_EQ(after.bytes.size(), body.size());
  EXPECT_TRUE(after.bytes == body);
  http::bodyOf(r).close();
  EXPECT_EQ(drain(http::bodyOf(r)).error, http::bodyErrorText(http::BodyError::ReadAfterClose));
}

std::vector<SizeCase> sizeCases() {
  const std::size_t sizes[] = {
      kThreshold - 1,
      kThreshold,
      kThreshold + 1,
      4 * kBlock - 1,
      4 * kBlock,
      4 * kBlock + 1,
      kThreshold + kBlock - 1,
      kThreshold + kBlock,
      kThreshold + kBlock + 1,
      kThreshold + kStep - 1,
      kThreshold + kStep,
      kThreshold + kStep + 1,
      20 * kBlock,
      kThreshold + 2 * kStep + 5,
  };
  std::vector<SizeCase> out;
  for (std::size_t s : sizes)
    for (bool chunked : {false, true}) out.push_back({s, chunked});
  return out;
}

std::string sizeName(const ::testing::TestParamInfo<SizeCase>& i) {
  return std::to_string(i.param.size) + (i.param.chunked ? "_chunked" : "_length");
}

INSTANTIATE_TEST_SUITE_P(Sizes, SpilledDump, ::testing::ValuesIn(sizeCases()), sizeName);

// The default threshold: 4 MiB stay in memory, one byte more goes to a file.
struct DefaultCase {
  std::size_t size;
  bool inFile;
};

void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class DefaultThreshold : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultThreshold, SpillsPastFourMebibytes) {
  const std::string body = patterned(GetParam().size);
  ScriptedBody stream(piecesOf(body, 65536), std::nullopt, true);
  http::IncomingRequest r;
  parseInto(headFor(body.size(), true), r);
  r.setBody(stream);
  auto [data, err] = render(r);
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(readsFromFile(r), GetParam().inFile);
  EXPECT_TRUE(data == expectedDump(body, true));
  EXPECT_TRUE(drain(http::bodyOf(r)).bytes == body);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DefaultThreshold,
                         ::testing::Values(DefaultCase{4u << 20, false},
                                           DefaultCase{(4u << 20) + 1, true}));

// ---------------------------------------------------------------------------
// Written out by logRequestDebug: from the file with sendfile, or by copying where
// the descriptor refuses sendfile (opened for appending), and through a
// non-blocking pipe of one page, which takes every dump in many partial writes.

enum class Output { File, AppendingFile, SmallPipe };

struct WriteCase {
  const char* name;
  Output output;
  std::size_t size;
  bool chunked;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class SpilledDumpWrite : public SpillTest, public ::testing::WithParamInterface<WriteCase> {
protected:
  void TearDown() override {
    setDumpDescriptor(oldDump_);
    SpillTest::TearDown();
  }
  int oldDump_ = 1;
};

// Reads a pipe to its end on a thread of its own.
class PipeDrain {
public:
  PipeDrain() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    readFd_ = fds[0];
    writeFd = fds[1];
    ::fcntl(writeFd, F_SETPIPE_SZ, 4096);
    ::fcntl(writeFd, F_SETFL, ::fcntl(writeFd, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(readFd_, buf, sizeof buf)) > 0)
        got_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~PipeDrain() { finish(); }
  // Closes the writing end and waits for the reader; what it read.
  const std::string& finish() {
    if (writeFd >= 0) ::close(writeFd);
    writeFd = -1;
    if (reader_.joinable()) reader_.join();
    if (readFd_ >= 0) ::close(readFd_);
    readFd_ = -1;
    return got_;
  }
  int writeFd = -1;

private:
  int readFd_ = -1;
  std::thread reader_;
  std::string got_;
};

TEST_P(SpilledDumpWrite, WholeOnTheDescriptor) {
  const auto& c = GetParam();
  const std::string body = patterned(c.size);
  ScriptedBody stream(piecesOf(body, 30000), std::nullopt, false);
  http::IncomingRequest r;
  parseInto(headFor(c.size, c.chunked), r);
  r.setBody(stream);
  auto [data, err] = render(r);
  ASSERT_EQ(err, std::nullopt);
  ASSERT_TRUE(readsFromFile(r));
  const std::string want = expectedDump(body, c.chunked) + "\n\n";

  TempFile file;
  std::optional<PipeDrain> pipe;
  int fd = file.fd();
  if (c.output == Output::AppendingFile) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND);
  if (c.output == Output::SmallPipe) {
    pipe.emplace();
    fd = pipe->writeFd;
  }
  ASSERT_GE(fd, 0);
  oldDump_ = setDumpDescriptor(fd);
  // Another dump before and after: the file's bytes go out in their place.
  logRequestDebug("GET /before HTTP/1.1\r\n\r\n", std::nullopt);
  logRequestDebug(std::move(data), std::nullopt);
  logRequestDebug("GET /after HTTP/1.1\r\n\r\n", std::nullopt);
  const std::string got = pipe ? pipe->finish() : file.contents();
  const std::string all =
      "GET /before HTTP/1.1\r\n\r\n\n\n" + want + "GET /after HTTP/1.1\r\n\r\n\n\n";
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SpilledDumpWrite,
    ::testing::Values(
        WriteCase{"file_length", Output::File, kThreshold + kStep + 1, false},
        WriteCase{"file_chunked", Output::File, kThreshold + kStep + 1, true},
        WriteCase{"appending_file_length", Output::AppendingFile, kThreshold + kStep + 1, false},
        WriteCase{"appending_file_chunked", Output::AppendingFile, 4 * kBlock + 1, true},
        WriteCase{"small_pipe_length", Output::SmallPipe, kThreshold + kStep + 1, false},
        WriteCase{"small_pipe_chunked", Output::SmallPipe, 4 * kBlock + 1, true}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Where the file is made: an unnamed file in $TMPDIR (/tmp when unset or empty),
// a memory file where that folder refuses one. The file closes with the last of
// the dump and the request's body.

// The descriptors open in this process, with what each names.
std::set<std::pair<int, std::string>> openFiles() {
  std::set<std::pair<int, std::string>> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out.insert({fd, n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string()});
  }
  ::closedir(d);
  return out;
}

enum class Dir { Unset, Empty, Fresh, Missing, NotADirectory };

struct DirCase {
  const char* name;
  Dir dir;
  bool memoryFile;
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class SpillFilePlace : public SpillTest, public ::testing::WithParamInterface<DirCase> {};

TEST_P(SpillFilePlace, NamedNowhere) {
  const auto& c = GetParam();
  char fresh[] = "/tmp/hithere-spill-XXXXXX";
  ASSERT_NE(::mkdtemp(fresh), nullptr);
  std::string value;
  switch (c.dir) {
  case Dir::Unset: break;
  case Dir::Empty: value = ""; break;
  case Dir::Fresh: value = fresh; break;
  case Dir::Missing: value = std::string(fresh) + "/missing"; break;
  case Dir::NotADirectory: value = "/proc/self/status"; break;
  }
  std::optional<TmpDirSetting> setting;
  setting.emplace(c.dir == Dir::Unset ? nullptr : value.c_str());

  const std::string body = patterned(kThreshold + 1);
  const auto before = openFiles();
  std::optional<DumpResult> result;
  {
    ScriptedBody stream({body}, std::nullopt, true);
    http::IncomingRequest r;
    parseInto(headFor(body.size(), false), r);
    r.setBody(stream);
    result = render(r);
    ASSERT_EQ(result->second, std::nullopt);
    EXPECT_TRUE(result->first == expectedDump(body, false));

    std::vector<std::string> added;
    for (const auto& f : openFiles())
      if (!before.contains(f)) added.push_back(f.second);
    ASSERT_EQ(added.size(), 1u);
    const std::string dir = c.dir == Dir::Fresh ? std::string(fresh) : std::string("/tmp");
    if (c.memoryFile) EXPECT_TRUE(added[0].starts_with("/memfd:hithere-body")) << added[0];
    else EXPECT_TRUE(added[0].starts_with(dir + "/#")) << added[0];
    EXPECT_TRUE(added[0].ends_with(" (deleted)")) << "the file has no name: " << added[0];
    // The folder holds no name of it.
    struct stat st {};
    ASSERT_EQ(::stat(fresh, &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    // The dump goes out from this file too.
    TempFile out;
    const int old = setDumpDescriptor(out.fd());
    logRequestDebug(result->first, std::nullopt);
    setDumpDescriptor(old);
    EXPECT_TRUE(out.contents() == expectedDump(body, false) + "\n\n");
  }
  // The request is gone: the dump alone keeps the file open.
  EXPECT_NE(openFiles(), before);
  result.reset();
  EXPECT_EQ(openFiles(), before);
  ::rmdir(fresh);
}

INSTANTIATE_TEST_SUITE_P(Places, SpillFilePlace,
                         ::testing::Values(DirCase{"unset", Dir::Unset, false},
                                           DirCase{"empty", Dir::Empty, false},
                                           DirCase{"fresh_folder", Dir::Fresh, false},
                                           DirCase{"missing_folder", Dir::Missing, true},
                                           DirCase{"not_a_folder", Dir::NotADirectory, true}),
                         [](const ::testing::TestParamInfo<DirCase>& i) {
                           return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------
// A file that cannot be written (here: past the process's file-size limit, with
// SIGXFSZ ignored as the service does) or made (out of descriptors): the dump
// fails with the system's error, and the request keeps the server layer's
// stream, partly read and open, for the server layer to settle.

struct FailCase {
  const char* name;
  std::size_t bodySize;
  rlim_t fileSizeLimit; // 0: none; out of descriptors instead
  std::string error;
  bool restUnread; // the failure came before the body's end
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SpillFailure : public SpillTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SpillFailure, DumpFailsWithTheError) {
  const auto& c = GetParam();
  const std::string body = patterned(c.bodySize);
  ScriptedBody stream(piecesOf(body, 10000), std::nullopt, true);
  http::IncomingRequest r;
  parseInto(headFor(body.size(), false), r);
  r.setBody(stream);

  rlimit oldFsize{};
  rlimit oldFiles{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldFsize), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &oldFiles), 0);
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  if (c.fileSizeLimit > 0) {
    rlimit small = oldFsize;
    small.rlim_cur = c.fileSizeLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  } else {
    // UBSan's check of a virtual call needs a free descriptor the first time it
    // meets a type: one spilled capture beforehand shows it every type involved.
    {
      ScriptedBody warm({body}, std::nullopt, true);
      http::IncomingRequest w;
      parseInto(headFor(body.size(), false), w);
      w.setBody(warm);
      ASSERT_EQ(render(w).second, std::nullopt);
      ASSERT_EQ(fmt::format("{}: {}", "a", "b"), "a: b"); // as the error is formed
    }
    // Every descriptor below the lowest free one is taken: the limit is that one.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit few = oldFiles;
    few.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  }
  auto [data, err] = render(r);
  ::setrlimit(RLIMIT_FSIZE, &oldFsize);
  ::setrlimit(RLIMIT_NOFILE, &oldFiles);
  std::signal(SIGXFSZ, oldSignal);

  EXPECT_EQ(err, std::optional<std::string>(c.error));
  EXPECT_EQ(data.size(), 0u);
  EXPECT_EQ(&http::bodyOf(r), static_cast<http::BodyReader*>(&stream));
  EXPECT_FALSE(stream.closed);
  // The rest of the body is still there to read.
  Drained rest = drain(http::bodyOf(r));
  EXPECT_EQ(rest.end, Status::Eof);
  EXPECT_EQ(rest.bytes.empty(), !c.restUnread);
  EXPECT_TRUE(body.ends_with(rest.bytes));
}

const std::string kTooLarge = "write request body to temporary file: file too large";

INSTANTIATE_TEST_SUITE_P(
    Failures, SpillFailure,
    ::testing::Values(
        // The memory's bytes do not fit when the body moves to the file.
        FailCase{"limit_below_threshold", kThreshold + kStep, 10'000, kTooLarge, true},
        // A later step does not fit.
        FailCase{"limit_past_first_step", kThreshold + 2 * kStep, kThreshold + kStep / 2, kTooLarge,
                 true},
        // The last bytes, written once the body has ended, do not fit.
        FailCase{"limit_before_last_bytes", kThreshold + kStep + 50'000,
                 kThreshold + kStep + 20'000, kTooLarge, false},
        FailCase{"out_of_descriptors", kThreshold + kStep, 0,
                 "create temporary file for request body: too many open files", true}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The memory budget: bodies kept in memory take at most half of it, past half a
// new body goes to its file from the first byte, a memory file counts against
// it whole and fails the dump when the body would pass it, and everything a
// capture took is given back when the request and its dump are gone.

constexpr std::size_t kBudget = 1u << 20;

// Runs one test with a budget of kBudget, of which `held` is taken already (by
// others: heads, other bodies).
class BudgetTest : public SpillTest {
protected:
  void SetUp() override {
    SpillTest::SetUp();
    oldLimit_ = http::memoryBudget().setLimit(kBudget);
    before_ = http::memoryBudget().used();
  }
  void TearDown() override {
    http::memoryBudget().release(held_);
    EXPECT_EQ(http::memoryBudget().used(), before_) << "a capture kept part of the budget";
    http::memoryBudget().setLimit(oldLimit_);
    SpillTest::TearDown();
  }
  void hold(std::size_t n) {
    http::memoryBudget().charge(n);
    held_ += n;
  }

private:
  std::size_t oldLimit_ = 0;
  std::size_t before_ = 0;
  std::size_t held_ = 0;
};

struct BudgetCase {
  const char* name;
  std::size_t held;     // taken before the body comes
  std::size_t bodySize; // below the spill threshold unless said
  bool chunked;
  bool inFile;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class BudgetedCapture : public BudgetTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetedCapture, InFileWhenMemoryIsShort) {
  const auto& c = GetParam();
  hold(c.held);
  const std::string body = patterned(c.bodySize);
  {
    ScriptedBody stream(piecesOf(body, 7000), std::nullopt, true);
    http::IncomingRequest r;
    parseInto(headFor(body.size(), c.chunked), r);
    r.setBody(stream);
    auto [data, err] = render(r);
    ASSERT_EQ(err, std::nullopt);
    EXPECT_EQ(readsFromFile(r), c.inFile);
    EXPECT_TRUE(data == expectedDump(body, c.chunked)) << "the dump differs";
    Drained after = drain(http::bodyOf(r));
    EXPECT_EQ(after.end, Status::Eof) << after.error;
    EXPECT_TRUE(after.bytes == body) << "the handler's body differs";
    // A body in memory holds its share of the budget while the request lasts.
    if (!c.inFile) {
      EXPECT_GE(http::memoryBudget().used(), c.held + body.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BudgetedCapture,
    ::testing::Values(
        BudgetCase{"room_left", 0, kThreshold - 1, false, false},
        BudgetCase{"below_half", kBudget / 2 - kThreshold, kThreshold - 1, false, false},
        // Past half before the body comes: in the file from its first byte, even
        // the smallest.
        BudgetCase{"past_half", kBudget / 2 + 1, 1, false, true},
        BudgetCase{"past_half_chunked", kBudget / 2 + 1, 3 * kBlock + 7, true, true},
        BudgetCase{"near_the_limit", kBudget - 10, kThreshold - 1, false, true},
        // Below half when it starts, but growing past it: moved to the file.
        BudgetCase{"grows_past_half", kBudget / 2 - 70'000, kThreshold - 1, false, true},
        BudgetCase{"grows_past_half_chunked", kBudget / 2 - 70'000, kThreshold - 1, true, true}),
    [](const ::testing::TestParamInfo<BudgetCase>& i) { return std::string(i.param.name); });

// Without a folder for files, bodies go to memory files, which count against the
// whole budget: a body that fits is dumped as ever, one that would pass the
// budget fails with the entry of a file that cannot be made, out of room.
struct MemoryFileCase {
  const char* name;
  std::size_t held;
  std::size_t bodySize;
  bool fails;
};

void PrintTo(const MemoryFileCase& c, std::ostream* os) { *os << c.name; }

class MemoryFileBudget : public BudgetTest, public ::testing::WithParamInterface<MemoryFileCase> {};

TEST_P(MemoryFileBudget, CountedWhole) {
  const auto& c = GetParam();
  char fresh[] = "/tmp/hithere-budget-XXXXXX";
  ASSERT_NE(::mkdtemp(fresh), nullptr);
  const std::string missing = std::string(fresh) + "/missing";
  TmpDirSetting setting(missing.c_str());
  hold(c.held);
  const std::string body = patterned(c.bodySize);
  {
    ScriptedBody stream(piecesOf(body, 10000), std::nullopt, true);
    http::IncomingRequest r;
    parseInto(headFor(body.size(), false), r);
    r.setBody(stream);
    auto [data, err] = render(r);
    if (c.fails) {
      EXPECT_EQ(err, std::optional<std::string>(
                         "create temporary file for request body: no space left on device"));
      EXPECT_EQ(data.size(), 0u);
    } else {
      ASSERT_EQ(err, std::nullopt);
      EXPECT_TRUE(readsFromFile(r));
      EXPECT_TRUE(data == expectedDump(body, false)) << "the dump differs";
      EXPECT_TRUE(drain(http::bodyOf(r)).bytes == body);
      // The file's bytes are held while the request lasts.
      EXPECT_GE(http::memoryBudget().used(), c.held + body.size());
    }
  }
  ::rmdir(fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryFileBudget,
    ::testing::Values(MemoryFileCase{"fits", 0, kThreshold + kStep + 1, false},
                      MemoryFileCase{"past_half_fits", kBudget / 2 + 1, kBudget / 4, false},
                      MemoryFileCase{"passes_the_budget", 0, kBudget + 1, true},
                      MemoryFileCase{"passes_what_is_left", kBudget / 2 + 1, kBudget / 2, true}),
    [](const ::testing::TestParamInfo<MemoryFileCase>& i) { return std::string(i.param.name); });

} // namespace
