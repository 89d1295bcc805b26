// hithere-dumps: reads the request dumps hithere writes and shows them one line
// per request, as JSON Lines, as an HTTP Archive or as they are; follows a growing log, replays
// requests elsewhere, or serves a live web view of them.

#include "dumps/body_store.hpp"
#include "dumps/dump_har.hpp"
#include "dumps/dump_json.hpp"
#include "dumps/follow.hpp"
#include "dumps/kubectl.hpp"
#include "dumps/options.hpp"
#include "dumps/output.hpp"
#include "dumps/replay.hpp"
#include "dumps/sources.hpp"
#include "dumps/text.hpp"
#include "dumps/web_view.hpp"
#include "server/core/ascii.hpp"
#include "server/core/dump_stream.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#ifndef HITHERE_VERSION
#define HITHERE_VERSION "unknown"
#endif

namespace {

using dumps::Mode;
using dumps::Options;
using http::DumpHead;
using Kind = http::DumpStreamReader::Kind;

// A message on standard error; what it carries from the input or the command
// line reaches the terminal escaped.
void complain(std::string_view text) {
  std::string line = fmt::format("hithere-dumps: {}\n", dumps::terminalText(text));
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

// One dump stream as it is read: a file or standard input, a generation of a
// followed file, or the lines of one container in kubectl's output; and the dump
// being read in it.
struct Stream {
  std::string source; // labels its dumps
  std::string file;   // the file it is read from; empty for standard input
  std::string shown;  // names it in reports
  std::int64_t readAt = dumps::kNoTime;
  std::uint64_t seqBase = 0;
  // The head of the dump being read, between its head and its end.
  const DumpHead* current = nullptr;
  std::uint64_t seq = 0;
  std::int64_t received = dumps::kNoTime; // of the current dump
  bool selected = false;
  dumps::BodyStore body;
  // --raw with dumps of several streams merged: the dump's bytes until it ends.
  dumps::BodyStore rawKept;
  std::string viewBody;
  std::string viewWire;
  std::uint64_t viewWireSize = 0;
  bool viewChunked = false;
  std::uint64_t bodySize = 0;
  bool storeFailed = false;
};

// What happens to each dump: filtered, then shown in the chosen way. With merged
// set, the dumps of several streams come interleaved: each is shown when it ends,
// numbered in that order, and labelled with its source.
class Processor {
public:
  Processor(const Options& o, dumps::Output& out, dumps::WebView* view,
            const dumps::ReplayTarget* replayTo, bool merged)
      : o_(o), out_(out), view_(view), replayTo_(replayTo), merged_(merged) {}

  // A stream begins. Sequence numbers of one stream after another go on from
  // those before (across files and across rotations of a followed file).
  void startSource(Stream& s, std::string source, std::string file, std::string shown) {
    s.source = std::move(source);
    s.file = std::move(file);
    s.shown = std::move(shown);
    s.seqBase = seq_;
    s.current = nullptr;
    s.selected = false;
  }

  void head(Stream& s, const DumpHead& h, std::string_view raw) {
    if (!merged_) {
      s.seq = s.seqBase + h.sequence;
      seq_ = s.seq;
    }
    s.current = &h;
    s.received = s.readAt;
    s.selected = passes(h, s) && (merged_ || s.seq >= o_.since);
    if (!s.selected) return;
    s.body.clear();
    s.viewBody.clear();
    s.viewWire.clear();
    s.viewWireSize = 0;
    s.viewChunked = h.framing == http::DumpFraming::Chunked;
    s.bodySize = 0;
    if (o_.mode == Mode::Raw) {
      if (merged_) {
        s.rawKept.clear();
        keepRaw(s, raw);
      } else {
        out_.text().append(raw);
        out_.spill();
      }
    }
  }

  void body(Stream& s, const http::DumpStreamReader::Event& e) {
    if (!s.selected) return;
    s.bodySize += e.data.size();
    if (o_.mode == Mode::Raw) {
      if (merged_) {
        keepRaw(s, e.raw);
      } else {
        out_.text().append(e.raw);
        out_.spill();
      }
    } else if (view_ != nullptr) {
      if (s.viewBody.size() < dumps::WebView::kBodyKept)
        s.viewBody.append(e.data.substr(0, dumps::WebView::kBodyKept - s.viewBody.size()));
      if (s.viewChunked) keepWire(s, e.raw);
    } else if (o_.mode == Mode::Json || o_.mode == Mode::Har || replayTo_ != nullptr) {
      if (!e.data.empty() && !s.storeFailed)
        if (auto err = s.body.append(e.data)) storeFailure(s, *err);
    }
  }

  void end(Stream& s, const DumpHead& h, std::string_view raw) {
    s.current = nullptr;
    if (merged_) s.seq = ++seq_;
    if (!s.selected) return;
    s.selected = false;
    if (s.storeFailed) {
      s.storeFailed = false;
      return;
    }
    if (merged_ && s.seq < o_.since) return;
    if (view_ != nullptr) {
      if (s.viewChunked) keepWire(s, raw);
      view_->add(h, s.seq, s.viewBody, s.bodySize, s.viewWire, s.viewWireSize, origin(s));
      return;
    }
    if (replayTo_ != nullptr) {
      std::vector<std::string> leftOut;
      auto answer = dumps::replay(*replayTo_, h, s.body, replayFields_, &leftOut);
      if (!leftOut.empty() && !warnedLeftOut_) {
        warnedLeftOut_ = true;
        out_.flush();
        complain(leftOutWarning());
      }
      std::string& t = out_.text();
      fmt::format_to(std::back_inserter(t), "{} {} ", s.seq, answer.ok ? "" : "error:");
      if (answer.ok) t.erase(t.size() - 1);
      dumps::appendLogText(answer.text, t);
      t += '\n';
      out_.flush();
      if (!answer.ok) replayFailed_ = true;
      return;
    }
    switch (o_.mode) {
    case Mode::Raw:
      if (merged_) writeKept(s);
      out_.text().append(raw);
      out_.text().append(http::kDumpSeparator);
      break;
    case Mode::Json:
      if (auto err = dumps::writeDumpJson(h, s.seq, origin(s), s.body, out_)) storeFailure(s, *err);
      break;
    case Mode::Har: harEntry(s, h, false); break;
    case Mode::Lines: line(s, h); break;
    }
    out_.spill();
  }

  void fault(Stream& s, std::uint64_t offset, std::string_view reason) {
    faults_ = true;
    if (merged_ && s.current != nullptr) s.seq = ++seq_;
    // A dump whose body ends short still has its number: it is shown, marked cut.
    if (s.selected && s.current != nullptr && !s.storeFailed && (!merged_ || s.seq >= o_.since)) {
      if (o_.mode == Mode::Lines && view_ == nullptr && replayTo_ == nullptr) {
        line(s, *s.current, true);
      } else if (o_.mode == Mode::Json && view_ == nullptr && replayTo_ == nullptr) {
        if (auto err = dumps::writeDumpJson(*s.current, s.seq, origin(s), s.body, out_, true))
          storeFailure(s, *err);
      } else if (o_.mode == Mode::Har && view_ == nullptr && replayTo_ == nullptr) {
        harEntry(s, *s.current, true);
      } else if (o_.mode == Mode::Raw && merged_) {
        writeKept(s);
      }
    }
    s.storeFailed = false;
    s.current = nullptr;
    s.selected = false;
    out_.flush();
    complain(fmt::format("{}: offset {}: {}", s.shown, offset, reason));
  }

  // A line of kubectl's output that is none of a container's.
  void lineFault(std::string_view shown, std::uint64_t line, std::string_view reason) {
    faults_ = true;
    out_.flush();
    complain(fmt::format("{}: line {}: {}", shown, line, reason));
  }

  void flush() { out_.flush(); }
  void ioFailure() { ioFailed_ = true; }

  // The head of the HAR document, before the first dump, and its tail after the
  // last.
  void harBegin() {
    har_.begin(out_.text());
    out_.spill();
  }
  void harEnd() { har_.end(out_.text()); }

  int status() const {
    if (out_.failed() || ioFailed_) return dumps::kExitIo;
    if (replayFailed_) return dumps::kExitReplay;
    if (faults_) return dumps::kExitFaultyInput;
    return dumps::kExitOk;
  }

private:
  void storeFailure(Stream& s, std::string_view err) {
    complain(fmt::format("{}: {}", s.shown, err));
    s.storeFailed = true;
    ioFailed_ = true;
  }

  void keepRaw(Stream& s, std::string_view raw) {
    if (!s.storeFailed && !raw.empty())
      if (auto err = s.rawKept.append(raw)) storeFailure(s, *err);
  }

  // The bytes kept of a dump, to the output.
  void writeKept(Stream& s) {
    auto err = s.rawKept.forEach([&](std::string_view piece) {
      out_.text().append(piece);
      out_.spill();
    });
    if (err) storeFailure(s, *err);
    s.rawKept.clear();
  }

  bool passes(const DumpHead& h, const Stream& s) const {
    if (!o_.sources.empty() &&
        std::none_of(o_.sources.begin(), o_.sources.end(),
                     [&](const std::string& p) { return dumps::sourceMatches(p, s.source); }))
      return false;
    if (std::any_of(o_.notSources.begin(), o_.notSources.end(),
                    [&](const std::string& p) { return dumps::sourceMatches(p, s.source); }))
      return false;
    // A method typed as a filter means the method whatever its case.
    if (!o_.methods.empty() &&
        std::none_of(o_.methods.begin(), o_.methods.end(), [&](const std::string& m) {
          return http::ascii::equalsIgnoreCase(m, h.method());
        }))
      return false;
    if (std::any_of(o_.notMethods.begin(), o_.notMethods.end(), [&](const std::string& m) {
          return http::ascii::equalsIgnoreCase(m, h.method());
        }))
      return false;
    if (o_.pathPrefix || !o_.notPathPrefixes.empty()) {
      const std::string_view path = targetPath(h.target());
      if (o_.pathPrefix && !path.starts_with(*o_.pathPrefix)) return false;
      for (const std::string& p : o_.notPathPrefixes)
        if (path.starts_with(p)) return false;
    }
    for (const dumps::HeaderFilter& f : o_.headers)
      if (!holds(h, f)) return false;
    for (const dumps::HeaderFilter& f : o_.notHeaders)
      if (holds(h, f)) return false;
    return true;
  }

  // Whether the head has a field the filter names.
  static bool holds(const DumpHead& h, const dumps::HeaderFilter& f) {
    return std::any_of(h.fields.begin(), h.fields.end(),
                       [&](const http::DumpField& d) { return f.matches(h.name(d), h.value(d)); });
  }

  // One entry of the HAR document, its body streamed from the store.
  void harEntry(Stream& s, const DumpHead& h, bool cut) {
    if (auto err = har_.entry(
            h, s.seq, origin(s), dumps::harBody(s.body), out_.text(), [this] { out_.spill(); },
            cut)) {
      complain(fmt::format("{}: {}", s.shown, *err));
      ioFailed_ = true;
    }
  }

  // Where the current dump came from and when it was read.
  static dumps::DumpOrigin origin(const Stream& s) { return {s.file, s.source, s.received}; }

  // A chunked body's bytes as the dump holds them, with their framing, for the
  // web view's exact dump.
  static void keepWire(Stream& s, std::string_view raw) {
    s.viewWireSize += raw.size();
    if (s.viewWire.size() < dumps::WebView::kBodyKept)
      s.viewWire.append(raw.substr(0, dumps::WebView::kBodyKept - s.viewWire.size()));
  }

  // The path of a target: up to its query, after the scheme and authority of an
  // absolute-form one ("/" when it has none).
  static std::string_view targetPath(std::string_view t) {
    const std::string_view path = dumps::splitTarget(t).path;
    return path.empty() && !t.empty() && !t.starts_with("?") ? std::string_view("/") : path;
  }

  // The one line said once when replay leaves out redacted fields: those it
  // leaves out wherever they are, as --set-header does not supply them.
  std::string leftOutWarning() const {
    std::string names;
    for (std::string_view n : http::kRedactedFields) {
      const bool supplied =
          std::any_of(o_.setHeaders.begin(), o_.setHeaders.end(),
                      [&](const auto& f) { return http::ascii::equalsIgnoreCase(f.first, n); });
      if (supplied) continue;
      if (!names.empty()) names += ", ";
      names += n;
    }
    return fmt::format("--replay leaves out the fields the dumps redact ({}): the dumps do not "
                       "hold their values; give --set-header NAME=VALUE to send one",
                       names);
  }

  // SEQ METHOD TARGET VERSION HOST BODY-BYTES "CONTENT-TYPE" FRAMING RECEIVED
  // [SOURCE] [cut], SOURCE when the dumps of several streams are merged.
  void line(const Stream& s, const DumpHead& h, bool cut = false) {
    std::string& t = out_.text();
    fmt::format_to(std::back_inserter(t), FMT_COMPILE("{} "), s.seq);
    dumps::appendLogText(h.method(), t);
    t += ' ';
    dumps::appendLogText(h.target(), t);
    t += ' ';
    dumps::appendLogText(h.version(), t);
    t += ' ';
    if (auto host = h.header("Host"); host && !host->empty()) dumps::appendLogText(*host, t);
    else t += '-';
    fmt::format_to(std::back_inserter(t), FMT_COMPILE(" {} "), s.bodySize);
    if (auto type = h.header("Content-Type")) {
      t += '"';
      dumps::appendLogText(*type, t);
      t += '"';
    } else {
      t += '-';
    }
    t += ' ';
    t += http::dumpFramingName(h.framing);
    t += ' ';
    if (s.received == dumps::kNoTime) t += '-';
    else dumps::appendRfc3339(s.received, t);
    if (merged_) {
      t += ' ';
      dumps::appendLogText(s.source, t);
    }
    t += cut ? " cut\n" : "\n";
  }

  const Options& o_;
  dumps::Output& out_;
  dumps::WebView* view_;
  const dumps::ReplayTarget* replayTo_;
  const bool merged_;
  const dumps::ReplayFields replayFields_{o_.keepHost, o_.setHeaders};
  bool warnedLeftOut_ = false;
  std::uint64_t seq_ = 0; // the last sequence number given
  dumps::HarWriter har_;
  bool faults_ = false;
  bool ioFailed_ = false;
  bool replayFailed_ = false;
};

// Hands every event the reader has to the processor, until it needs more bytes or
// is finished; true when finished.
bool drain(http::DumpStreamReader& reader, Processor& p, Stream& s) {
  while (true) {
    auto e = reader.next();
    switch (e.kind) {
    case Kind::NeedMore: return false;
    case Kind::Finished: return true;
    case Kind::Head: p.head(s, reader.head(), e.raw); break;
    case Kind::Body: p.body(s, e); break;
    case Kind::End: p.end(s, reader.head(), e.raw); break;
    case Kind::Error: p.fault(s, e.offset, e.reason); break;
    }
  }
}

// The dumps of one FILE (or standard input) to the processor. Every call holds
// the lock the readers of all FILEs share; with flushEach the output is written
// after every read (the FILEs are read at once).
class FileSink final : public dumps::SourceSink {
public:
  FileSink(Processor& p, std::mutex& mu, bool file, bool flushEach)
      : p_(p), mu_(mu), file_(file), flushEach_(flushEach) {}
  void startStream(std::string shown) override {
    std::lock_guard lock(mu_);
    std::string file = file_ ? shown : std::string();
    p_.startSource(stream_, shown, std::move(file), shown);
  }
  bool take(http::DumpStreamReader& reader, std::int64_t received) override {
    std::lock_guard lock(mu_);
    stream_.readAt = received;
    const bool done = drain(reader, p_, stream_);
    if (flushEach_) p_.flush();
    return done;
  }
  void report(std::string_view text) override {
    std::lock_guard lock(mu_);
    complain(text);
  }

private:
  Processor& p_;
  std::mutex& mu_;
  const bool file_;
  const bool flushEach_;
  Stream stream_;
};

// kubectl's output in one FILE (or standard input): every container's lines a
// stream of their own, labelled with the container.
class KubectlSink final : public dumps::SourceSink, public dumps::KubectlStreams::Sink {
public:
  KubectlSink(Processor& p, std::mutex& mu, bool file, bool flushEach)
      : p_(p), mu_(mu), file_(file), flushEach_(flushEach) {}
  void startStream(std::string shown) override {
    std::lock_guard lock(mu_);
    shown_ = std::move(shown);
    streams_ = std::make_unique<dumps::KubectlStreams>(*this);
  }
  bool takeBytes(std::string_view bytes, std::int64_t received) override {
    std::lock_guard lock(mu_);
    streams_->push(bytes, received);
    if (flushEach_) p_.flush();
    return true;
  }
  bool take(http::DumpStreamReader& reader, std::int64_t) override {
    // The bytes go to the containers' streams: this reader gets none, and says
    // only when the input has ended.
    if (reader.next().kind != Kind::Finished) return false;
    std::lock_guard lock(mu_);
    streams_->finish();
    p_.flush();
    return true;
  }
  void report(std::string_view text) override {
    std::lock_guard lock(mu_);
    complain(text);
  }

private:
  void streamStarts(std::uint64_t id, std::string_view source) override {
    auto& s = pods_[id];
    s = std::make_unique<Stream>();
    p_.startSource(*s, std::string(source), file_ ? shown_ : std::string(),
                   fmt::format("{}: {}", shown_, source));
  }
  void event(std::uint64_t id, const http::DumpStreamReader& reader,
             const http::DumpStreamReader::Event& e, std::int64_t received) override {
    Stream& s = *pods_.at(id);
    switch (e.kind) {
    case Kind::Head:
      s.readAt = received;
      p_.head(s, reader.head(), e.raw);
      break;
    case Kind::Body: p_.body(s, e); break;
    case Kind::End: p_.end(s, reader.head(), e.raw); break;
    case Kind::Error: p_.fault(s, e.offset, e.reason); break;
    case Kind::NeedMore:
    case Kind::Finished: break;
    }
  }
  void streamEnds(std::uint64_t id) override { pods_.erase(id); }
  void lineFault(std::uint64_t line, std::string_view reason) override {
    p_.lineFault(shown_, line, reason);
  }

  Processor& p_;
  std::mutex& mu_;
  const bool file_;
  const bool flushEach_;
  std::string shown_;
  std::unique_ptr<dumps::KubectlStreams> streams_;
  std::map<std::uint64_t, std::unique_ptr<Stream>> pods_;
};

// Reads one source to its end, or follows it (see dumps/follow.hpp); false when
// it cannot be opened or read.
bool readSource(const Options& o, const std::string& name, bool follow, bool flushEach,
                Processor& p, std::mutex& mu, dumps::Output& out) {
  if (o.fromKubectl) {
    KubectlSink sink(p, mu, name != "-", flushEach);
    return dumps::readSource(name, follow, sink, out);
  }
  FileSink sink(p, mu, name != "-", flushEach);
  return dumps::readSource(name, follow, sink, out);
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto err = dumps::parseOptions(args, o)) {
    complain(*err);
    complain("try 'hithere-dumps --help'");
    return dumps::kExitUsage;
  }
  if (o.help) {
    std::fputs(dumps::usageText(), stdout);
    return dumps::kExitOk;
  }
  if (o.version) {
    std::printf("hithere-dumps %s\n", HITHERE_VERSION);
    return dumps::kExitOk;
  }
  dumps::ReplayTarget replayTo;
  if (o.replay)
    if (auto err = dumps::parseReplayUrl(*o.replay, replayTo)) {
      complain(*err);
      return dumps::kExitUsage;
    }
  if (o.files.empty()) o.files.emplace_back("-");
  if (o.mode == Mode::Raw && ::isatty(1)) {
    complain("--raw writes the dumps byte for byte, control bytes included: send it to a file "
             "or a pipe, not to a terminal");
    return dumps::kExitUsage;
  }
  // Dumps are rarely typed: a terminal as the input most often means that a FILE
  // was left out, or taken as an option's value.
  if (std::find(o.files.begin(), o.files.end(), "-") != o.files.end() && ::isatty(0))
    complain("reading dumps from standard input, a terminal (end it with Ctrl-D; give a FILE, "
             "or pipe hithere's output in)");

  dumps::Output out(1);
  std::unique_ptr<dumps::WebView> view;
  if (o.serve) {
    view = std::make_unique<dumps::WebView>();
    if (auto err = view->start(*o.serve, o.allowHosts)) {
      complain(*err);
      return dumps::kExitServe;
    }
    complain(view->banner());
  }
  // Several FILEs that go on past what they hold now are read at once, each on a
  // thread of its own, their dumps merged as they end; others one after the
  // other. Every FILE is followed with -f (the web view always follows).
  const bool follow = o.follow || view != nullptr;
  const bool atOnce = dumps::readAtOnce(o.files, follow);
  Processor p(o, out, view.get(), o.replay ? &replayTo : nullptr, atOnce || o.fromKubectl);
  std::mutex mu;
  bool ioOk = true;
  if (o.mode == Mode::Har) p.harBegin();
  if (atOnce) {
    ioOk = dumps::onThreads(o.files.size(), [&](std::size_t i) {
      // Each reader's own flushes are for its own output, which stays empty: the
      // processor's is written after each read.
      dumps::Output unused(-1);
      return readSource(o, o.files[i], follow, true, p, mu, unused);
    });
  } else {
    for (const std::string& f : o.files) ioOk = readSource(o, f, follow, false, p, mu, out) && ioOk;
  }
  if (o.mode == Mode::Har) p.harEnd();
  out.flush();
  if (!ioOk) p.ioFailure();
  if (view) {
    // The page stays up with what was read until the process is stopped.
    view->wait();
  }
  return p.status();
}
