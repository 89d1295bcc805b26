// hithere-dumps: reads the request dumps hithere writes and shows them one line
// per request, as JSON Lines or as they are; follows a growing log, replays
// requests elsewhere, or serves a live web view of them.

#include "dumps/body_store.hpp"
#include "dumps/dump_json.hpp"
#include "dumps/follow.hpp"
#include "dumps/options.hpp"
#include "dumps/output.hpp"
#include "dumps/replay.hpp"
#include "dumps/text.hpp"
#include "dumps/web_view.hpp"
#include "server/core/ascii.hpp"
#include "server/core/dump_stream.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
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

// What happens to each dump: filtered, then shown in the chosen way.
class Processor {
public:
  Processor(const Options& o, dumps::Output& out, dumps::WebView* view,
            const dumps::ReplayTarget* replayTo)
      : o_(o), out_(out), view_(view), replayTo_(replayTo) {}

  // Where sequence numbers of the next source start (they go on across files and
  // across rotations of a followed file).
  // file is false for standard input.
  void startSource(std::string name, bool file) {
    name_ = std::move(name);
    file_ = file;
    seqBase_ = seq_;
    current_ = nullptr;
  }

  // When the bytes about to be handed over were read (kNoTime when not known).
  void readAt(std::int64_t received) { readAt_ = received; }

  void head(const DumpHead& h, std::string_view raw) {
    seq_ = seqBase_ + h.sequence;
    current_ = &h;
    received_ = readAt_;
    selected_ = passes(h);
    if (!selected_) return;
    body_.clear();
    viewBody_.clear();
    viewWire_.clear();
    viewWireSize_ = 0;
    viewChunked_ = h.framing == http::DumpFraming::Chunked;
    bodySize_ = 0;
    if (o_.mode == Mode::Raw) {
      out_.text().append(raw);
      out_.spill();
    }
  }

  void body(const http::DumpStreamReader::Event& e) {
    if (!selected_) return;
    bodySize_ += e.data.size();
    if (o_.mode == Mode::Raw) {
      out_.text().append(e.raw);
      out_.spill();
    } else if (view_ != nullptr) {
      if (viewBody_.size() < dumps::WebView::kBodyKept)
        viewBody_.append(e.data.substr(0, dumps::WebView::kBodyKept - viewBody_.size()));
      if (viewChunked_) keepWire(e.raw);
    } else if (o_.mode == Mode::Json || replayTo_ != nullptr) {
      if (!e.data.empty() && !storeFailed_)
        if (auto err = body_.append(e.data)) {
          complain(fmt::format("{}: {}", name_, *err));
          storeFailed_ = true;
          ioFailed_ = true;
        }
    }
  }

  void end(const DumpHead& h, std::string_view raw) {
    current_ = nullptr;
    if (!selected_) return;
    selected_ = false;
    if (storeFailed_) {
      storeFailed_ = false;
      return;
    }
    if (view_ != nullptr) {
      if (viewChunked_) keepWire(raw);
      view_->add(h, seq_, viewBody_, bodySize_, viewWire_, viewWireSize_, origin());
      return;
    }
    if (replayTo_ != nullptr) {
      std::vector<std::string> leftOut;
      auto answer = dumps::replay(*replayTo_, h, body_, replayFields_, &leftOut);
      if (!leftOut.empty() && !warnedLeftOut_) {
        warnedLeftOut_ = true;
        out_.flush();
        complain(leftOutWarning());
      }
      std::string& t = out_.text();
      fmt::format_to(std::back_inserter(t), "{} {} ", seq_, answer.ok ? "" : "error:");
      if (answer.ok) t.erase(t.size() - 1);
      dumps::appendLogText(answer.text, t);
      t += '\n';
      out_.flush();
      if (!answer.ok) replayFailed_ = true;
      return;
    }
    switch (o_.mode) {
    case Mode::Raw:
      out_.text().append(raw);
      out_.text().append(http::kDumpSeparator);
      break;
    case Mode::Json:
      if (auto err = dumps::writeDumpJson(h, seq_, origin(), body_, out_)) {
        complain(fmt::format("{}: {}", name_, *err));
        ioFailed_ = true;
      }
      break;
    case Mode::Lines: line(h); break;
    }
    out_.spill();
  }

  void fault(std::uint64_t offset, std::string_view reason) {
    faults_ = true;
    // A dump whose body ends short still has its number: it is shown, marked cut.
    if (selected_ && current_ != nullptr && !storeFailed_) {
      if (o_.mode == Mode::Lines && view_ == nullptr && replayTo_ == nullptr) {
        line(*current_, true);
      } else if (o_.mode == Mode::Json && view_ == nullptr && replayTo_ == nullptr) {
        if (auto err = dumps::writeDumpJson(*current_, seq_, origin(), body_, out_, true)) {
          complain(fmt::format("{}: {}", name_, *err));
          ioFailed_ = true;
        }
      }
    }
    storeFailed_ = false;
    current_ = nullptr;
    selected_ = false;
    out_.flush();
    complain(fmt::format("{}: offset {}: {}", name_, offset, reason));
  }

  void ioFailure() { ioFailed_ = true; }

  int status() const {
    if (out_.failed() || ioFailed_) return dumps::kExitIo;
    if (replayFailed_) return dumps::kExitReplay;
    if (faults_) return dumps::kExitFaultyInput;
    return dumps::kExitOk;
  }

private:
  bool passes(const DumpHead& h) const {
    if (seq_ < o_.since) return false;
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

  // Where the current dump came from and when it was read.
  dumps::DumpOrigin origin() const {
    return {file_ ? std::string_view(name_) : std::string_view(), name_, received_};
  }

  // A chunked body's bytes as the dump holds them, with their framing, for the
  // web view's exact dump.
  void keepWire(std::string_view raw) {
    viewWireSize_ += raw.size();
    if (viewWire_.size() < dumps::WebView::kBodyKept)
      viewWire_.append(raw.substr(0, dumps::WebView::kBodyKept - viewWire_.size()));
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

  // SEQ METHOD TARGET VERSION HOST BODY-BYTES "CONTENT-TYPE" FRAMING RECEIVED [cut]
  void line(const DumpHead& h, bool cut = false) {
    std::string& t = out_.text();
    fmt::format_to(std::back_inserter(t), FMT_COMPILE("{} "), seq_);
    dumps::appendLogText(h.method(), t);
    t += ' ';
    dumps::appendLogText(h.target(), t);
    t += ' ';
    dumps::appendLogText(h.version(), t);
    t += ' ';
    if (auto host = h.header("Host"); host && !host->empty()) dumps::appendLogText(*host, t);
    else t += '-';
    fmt::format_to(std::back_inserter(t), FMT_COMPILE(" {} "), bodySize_);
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
    if (received_ == dumps::kNoTime) t += '-';
    else dumps::appendRfc3339(received_, t);
    t += cut ? " cut\n" : "\n";
  }

  const Options& o_;
  dumps::Output& out_;
  dumps::WebView* view_;
  const dumps::ReplayTarget* replayTo_;
  const dumps::ReplayFields replayFields_{o_.keepHost, o_.setHeaders};
  bool warnedLeftOut_ = false;
  // The head of the dump being read, between its head and its end.
  const DumpHead* current_ = nullptr;
  std::string name_;
  bool file_ = false;
  std::int64_t readAt_ = dumps::kNoTime;
  std::int64_t received_ = dumps::kNoTime; // of the current dump
  std::uint64_t seq_ = 0;
  std::uint64_t seqBase_ = 0;
  bool selected_ = false;
  dumps::BodyStore body_;
  std::string viewBody_;
  std::string viewWire_;
  std::uint64_t viewWireSize_ = 0;
  bool viewChunked_ = false;
  std::uint64_t bodySize_ = 0;
  bool storeFailed_ = false;
  bool faults_ = false;
  bool ioFailed_ = false;
  bool replayFailed_ = false;
};

// Hands every event the reader has to the processor, until it needs more bytes or
// is finished; true when finished.
bool drain(http::DumpStreamReader& reader, Processor& p) {
  while (true) {
    auto e = reader.next();
    switch (e.kind) {
    case Kind::NeedMore: return false;
    case Kind::Finished: return true;
    case Kind::Head: p.head(reader.head(), e.raw); break;
    case Kind::Body: p.body(e); break;
    case Kind::End: p.end(reader.head(), e.raw); break;
    case Kind::Error: p.fault(e.offset, e.reason); break;
    }
  }
}

// Reads one source to its end, or follows it (see dumps/follow.hpp); false when
// it cannot be opened or read.
bool readSource(const std::string& name, bool follow, Processor& p, dumps::Output& out) {
  struct Sink final : dumps::SourceSink {
    Sink(Processor& p, bool file) : p(p), file(file) {}
    void startStream(std::string shown) override { p.startSource(std::move(shown), file); }
    bool take(http::DumpStreamReader& reader, std::int64_t received) override {
      p.readAt(received);
      return drain(reader, p);
    }
    void report(std::string_view text) override { complain(text); }
    Processor& p;
    bool file;
  } sink(p, name != "-");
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
  Processor p(o, out, view.get(), o.replay ? &replayTo : nullptr);
  bool ioOk = true;
  // The last file is followed (the web view always follows its file); those
  // before it are read to their end. Standard input is read to its end either way.
  const bool follow = o.follow || view != nullptr;
  for (std::size_t i = 0; i < o.files.size(); ++i)
    ioOk = readSource(o.files[i], follow && i + 1 == o.files.size(), p, out) && ioOk;
  out.flush();
  if (!ioOk) p.ioFailure();
  if (view) {
    // The page stays up with what was read until the process is stopped.
    view->wait();
  }
  return p.status();
}
