#pragma once
// Reading one source of dumps: a file or standard input to its end, or a log file
// followed under its name as it grows. A followed file is read as soon as it
// changes (inotify on the file and on its folder, with a bounded poll besides, so
// that nothing waits on inotify alone), and on across its rotations:
// - copied away and truncated in place (copytruncate): what was not read yet is
//   read from the rotated copy (NAME.1, or an older NAME.N when rotations came
//   faster than the reading), the copy whose first bytes are those read from the
//   file, then the emptied file from its start;
// - moved away and replaced by a new file: the old file is read to its end, then
//   the new one from its start.
// Every generation of the file is a dump stream of its own, read in bounded memory.

#include "dumps/output.hpp"
#include "server/core/dump_stream.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace dumps {

// Where the dumps of a source go.
class SourceSink {
public:
  // A new dump stream begins, shown under this name in reports.
  virtual void startStream(std::string shown) = 0;
  // Takes every event the reader holds; true once the reader has finished.
  // received is when the read() that gave the bytes just pushed returned, in
  // microseconds since the Unix epoch: the time of reading of every dump whose
  // head they complete; kNoTime (dumps/dump_json.hpp) for a file read after the
  // fact, and when nothing was read.
  virtual bool take(http::DumpStreamReader& reader, std::int64_t received) = 0;
  // The bytes just read, before the reader gets them: a sink that reads them in
  // a form of its own takes them here and answers true (the reader then gets
  // none, and take() only says when the stream ends).
  virtual bool takeBytes(std::string_view bytes, std::int64_t received) {
    (void)bytes;
    (void)received;
    return false;
  }
  // A line for standard error.
  virtual void report(std::string_view text) = 0;

protected:
  ~SourceSink() = default;
};

// A regular file read under its name across its rotations.
class FollowedFile {
public:
  // The first bytes of each generation kept to recognise its rotated copy.
  static constexpr std::size_t kStartKept = 4096;
  // The rotated copies looked at: NAME.1 to NAME.kCopiesSearched.
  static constexpr int kCopiesSearched = 8;

  // fd is open on name, at its start; it is closed here. Starts the first stream.
  FollowedFile(std::string name, std::string shown, int fd, SourceSink& sink);
  ~FollowedFile();
  FollowedFile(const FollowedFile&) = delete;
  FollowedFile& operator=(const FollowedFile&) = delete;

  // Reads everything there is now, through every rotation seen since the last
  // call; false when the file cannot be read.
  bool readAvailable();
  // How often another file under the name took over (for watching it).
  std::uint64_t replacements() const { return replacements_; }

private:
  // Whether the file no longer holds what was read from it: shorter than that,
  // or with other first bytes (emptied and written past that point again).
  bool rewrittenInPlace();
  // Reads on in the rotated copy that continues what was read, then in any newer
  // copies; then starts again at the file's beginning.
  void continueInCopies();
  // Whether the file on fd starts with the first bytes read of this generation.
  bool startsAsRead(int fd);
  // Reads fd from offset to its end into the current stream; false on a read error.
  bool readCopy(int fd, std::uint64_t offset, const std::string& shown);
  // Another file under the name, once this one is read to its end: -1 or its descriptor.
  int replacement();
  void take(std::size_t n);
  // Ends the current stream and begins the next one, from the start of a file.
  void nextStream(std::string shown);

  std::string name_;
  std::string shown_;
  int fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  SourceSink& sink_;
  std::unique_ptr<http::DumpStreamReader> reader_;
  std::string buf_;
  std::uint64_t read_ = 0; // bytes of this generation read
  std::string start_;      // its first bytes, up to kStartKept
  std::string startNow_;   // the file's first bytes as they are now
  std::uint64_t replacements_ = 0;
};

// Reads the source (a file, or standard input for "-") to its end; follows it
// instead when follow is set and it is a regular file. Dumps of a followed file,
// a pipe, a socket or a terminal get their time of reading; those of a file read
// to its end once do not. False when it cannot be opened or read.
bool readSource(const std::string& name, bool follow, SourceSink& sink, Output& out);

} // namespace dumps
