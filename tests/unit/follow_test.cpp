// A followed log file across its rotations, step by step: the file is written and
// rotated between two reads, and what the reads hand over is checked: every dump
// once, each generation of the file a stream of its own.

#include "dumps/follow.hpp"
#include "server/core/dump_stream.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Kind = http::DumpStreamReader::Kind;

// A complete dump with its closing separator. One-letter paths such as "/a" make dumps of equal
// length, 55 bytes, which the cases below build on.
std::string dump(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\nUser-Agent: follow-test\r\n\r\n\n\n";
}

// What the reads handed over: "stream NAME", the target of each dump, "fault AT".
struct Recorder final : dumps::SourceSink {
  void startStream(std::string shown) override { seen.push_back("stream " + shown); }
  // Drains the reader until it wants more bytes or is finished, and only the latter returns true.
  // A fault is recorded without leaving the loop, so dumps after it would show up too.
  bool take(http::DumpStreamReader& reader, std::int64_t) override {
    while (true) {
      auto e = reader.next();
      switch (e.kind) {
      case Kind::NeedMore: return false;
      case Kind::Finished: return true;
      case Kind::Head: seen.emplace_back(reader.head().target()); break;
      case Kind::Error: seen.push_back("fault " + std::to_string(e.offset)); break;
      case Kind::Body:
      case Kind::End: break;
      }
    }
  }
  // No case expects a report, so any report makes the comparison at the end fail.
  void report(std::string_view text) override { seen.push_back("report " + std::string(text)); }
  std::vector<std::string> seen;
};

enum class Step {
  Append,         // text at the end of the log
  Read,           // the follower reads what there is
  CopyTruncate,   // copies shift up, the log is copied to log.1 and emptied in place
  Truncate,       // emptied in place without a copy
  MoveAndCreate,  // moved to log.1, a new log takes its name
  WriteOtherCopy, // log.1 holds text that the log never held
};

// The text matters only to Append, MoveAndCreate and WriteOtherCopy; the other steps leave it
// empty.
struct Action {
  Step step;
  std::string text = "";
};

class Folder {
public:
  Folder() {
    // mkdtemp writes the final name over the X's in this string, so it must be writable, and dir_
    // is set only once the folder exists.
    std::string templ = (fs::temp_directory_path() / "hithere-follow-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
  }
  ~Folder() {
    // The error code overload reports a failed removal without throwing out of the destructor. An
    // empty dir_ means there is nothing to remove.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool made() const { return !dir_.empty(); }
  std::string log() const { return (dir_ / "requests.log").string(); }

private:
  fs::path dir_;
};

// Opens the file by name each time, so after a move the text goes to the new log. The temporary
// stream is flushed and closed at the end of the statement, which lets the next read see all of
// it.
void write(const std::string& path, const std::string& text, std::ios::openmode mode) {
  std::ofstream(path, std::ios::binary | mode) << text;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void copyTruncate(const std::string& log) {
  // Goes from the highest number down, so that log.2 has become log.3 before log.1 takes its name.
  // The other way round, each rename would replace a copy not yet shifted.
  for (int i = 8; i >= 1; --i) {
    const std::string from = log + "." + std::to_string(i);
    if (fs::exists(from)) fs::rename(from, log + "." + std::to_string(i + 1));
  }
  // The old log.1 has been renamed by now, so this creates a new file and leaves the older copy
  // intact. It must also come before the log is emptied.
  write(log + ".1", contents(log), std::ios::trunc);
  // Emptied in place, the log stays the same file, and a descriptor opened earlier still refers to
  // it.
  fs::resize_file(log, 0);
}

struct Case {
  const char* name;
  std::vector<Action> actions;
  std::vector<std::string> seen; // LOG stands for the log's name
};

// Each case starts with an empty log and a new follower, plays its steps in order and compares the
// whole record, so a lost, repeated or misplaced dump fails it.
TEST(FollowedFile, ReadsEveryDumpOnceAcrossRotations) {
  const std::string a = dump("/a"), b = dump("/b"), c = dump("/c"), d = dump("/d");
  // Size alone does not give a truncation away here. In the first case reading stopped at byte 55,
  // and the emptied log holds 55 bytes again once /c is written. With two rotations, /a and /b end
  // up in log.2, /c in log.1 and /d in the log, so the follower has to finish log.2 from byte 55
  // before it turns to the newer files.
  const std::vector<Case> cases = {
      {"copied and truncated: the copy's unread end, then the emptied file",
       {{Step::Append, a},
        {Step::Read},
        {Step::Append, b},
        {Step::CopyTruncate},
        {Step::Append, c},
        {Step::Read}},
       {"stream LOG", "/a", "/b", "stream LOG", "/c"}},
      {"a dump cut where reading stopped is read whole from the copy",
       {{Step::Append, a + b.substr(0, 9)},
        {Step::Read},
        {Step::Append, b.substr(9)},
        {Step::CopyTruncate},
        {Step::Append, c},
        {Step::Read}},
       {"stream LOG", "/a", "/b", "stream LOG", "/c"}},
      {"emptied and written past the point read: seen by the file's first bytes",
       {{Step::Append, a},
        {Step::Read},
        {Step::Append, b},
        {Step::CopyTruncate},
        {Step::Append, c + d + dump("/e")},
        {Step::Read}},
       {"stream LOG", "/a", "/b", "stream LOG", "/c", "/d", "/e"}},
      {"two rotations between two reads: the older copy on, then the newer whole",
       {{Step::Append, a},
        {Step::Read},
        {Step::Append, b},
        {Step::CopyTruncate},
        {Step::Append, c},
        {Step::CopyTruncate},
        {Step::Append, d},
        {Step::Read}},
       {"stream LOG", "/a", "/b", "stream LOG.1", "/c", "stream LOG", "/d"}},
      {"truncated without a copy: the emptied file from its start",
       {{Step::Append, a},
        {Step::Read},
        {Step::Append, b},
        {Step::Truncate},
        {Step::Append, c},
        {Step::Read}},
       {"stream LOG", "/a", "stream LOG", "/c"}},
      {"a copy that the log never held is not read",
       {{Step::Append, a},
        {Step::Read},
        {Step::WriteOtherCopy, dump("/other") + b},
        {Step::Truncate},
        {Step::Append, c},
        {Step::Read}},
       {"stream LOG", "/a", "stream LOG", "/c"}},
      {"a copy that ends inside a dump: its fault, then the emptied file",
       {{Step::Append, a + b.substr(0, 9)},
        {Step::Read},
        {Step::CopyTruncate},
        {Step::Append, c},
        {Step::Read}},
       {"stream LOG", "/a", "fault " + std::to_string(a.size()), "stream LOG", "/c"}},
      {"moved away and replaced: the old file to its end, then the new one",
       {{Step::Append, a},
        {Step::Read},
        {Step::Append, b},
        {Step::MoveAndCreate, c},
        {Step::Read},
        {Step::Append, d},
        {Step::Read}},
       {"stream LOG", "/a", "/b", "stream LOG", "/c", "/d"}},
      {"many reads between rotations, nothing twice",
       {{Step::Append, a},
        {Step::Read},
        {Step::Read},
        {Step::CopyTruncate},
        {Step::Read},
        {Step::Append, b},
        {Step::Read},
        {Step::Read},
        {Step::Append, c},
        {Step::CopyTruncate},
        {Step::Read},
        {Step::Read}},
       {"stream LOG", "/a", "stream LOG", "/b", "/c", "stream LOG"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Folder folder;
    ASSERT_TRUE(folder.made());
    const std::string log = folder.log();
    // The log must exist before the open below, which does not create it.
    write(log, "", std::ios::trunc);
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Declared before the follower that uses it, so it is destroyed after it.
    Recorder sink;
    dumps::FollowedFile file(log, "LOG", fd, sink);
    for (const Action& act : k.actions) {
      switch (act.step) {
      case Step::Append: write(log, act.text, std::ios::app); break;
      case Step::Read: ASSERT_TRUE(file.readAvailable()); break;
      case Step::CopyTruncate: copyTruncate(log); break;
      case Step::Truncate: fs::resize_file(log, 0); break;
      case Step::MoveAndCreate:
        // A rename keeps the file behind the open descriptor: the follower still holds the old log
        // while the name now leads to a new one.
        fs::rename(log, log + ".1");
        write(log, act.text, std::ios::trunc);
        break;
      case Step::WriteOtherCopy: write(log + ".1", act.text, std::ios::trunc); break;
      }
    }
    std::vector<std::string> want;
    for (std::string s : k.seen) {
      // The log itself is announced under its shown name LOG, but a rotated copy under its real
      // path. "stream LOG" is ten characters long, so substr(10) keeps the ".1" to put after that
      // path.
      if (s.starts_with("stream LOG.")) s = "stream " + log + s.substr(10);
      want.push_back(s);
    }
    EXPECT_EQ(sink.seen, want);
  }
}

} // namespace
