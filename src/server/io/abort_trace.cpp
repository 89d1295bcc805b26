#include "server/io/abort_trace.hpp"

#include <backtrace.h>
#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <mutex>

#include <dlfcn.h>

namespace http {

namespace {

constexpr std::size_t kMaxTraceBytes = 65'536;

// One libbacktrace state for the whole process, made on the first abort: it
// reads the line tables of the binary (and of any library with detached debug
// information installed) once, and every event loop shares it, one at a time
// (under traceMutex). Null if the binary cannot be read; frames then show bare
// addresses.
std::mutex traceMutex;

backtrace_state* traceState() {
  static backtrace_state* const state = backtrace_create_state(
      nullptr, /*threaded=*/0, [](void*, const char*, int) {}, nullptr);
  return state;
}

struct FrameSource {
  std::string symbol;   // from the symbol table: qualified, with its parameters
  std::string function; // from the line tables: the bare name
  std::string file;
  int line = 0;
};

// "name at file:line", or "name in module" where the line tables say nothing
// about the address; the name is the address itself where nothing names it.
void appendFrame(std::string& out, const void* addr) {
  FrameSource f;
  // A return address: the call itself lies just before it.
  const auto pc = reinterpret_cast<std::uintptr_t>(addr) - 1;
  if (backtrace_state* state = traceState()) {
    // Called once per inlined level, innermost first; the last call names the
    // frame's own function and its line.
    backtrace_pcinfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
          auto& f = *static_cast<FrameSource*>(data);
          if (function != nullptr) f.function = function;
          if (file != nullptr) {
            f.file = file;
            f.line = line;
          }
          return 0;
        },
        [](void*, const char*, int) {}, &f);
    backtrace_syminfo(
        state, pc,
        [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
          if (symbol != nullptr) static_cast<FrameSource*>(data)->symbol = symbol;
        },
        [](void*, const char*, int) {}, &f);
  }
  if (!f.symbol.empty()) out += boost::core::demangle(f.symbol.c_str());
  else if (!f.function.empty()) out += boost::core::demangle(f.function.c_str());
  else out += fmt::format("0x{:016X}", pc + 1);
  if (!f.file.empty() && f.line > 0) {
    out += fmt::format(" at {}:{}", f.file, f.line);
    return;
  }
  Dl_info info{};
  if (::dladdr(addr, &info) != 0 && info.dli_fname != nullptr && *info.dli_fname != '\0') {
    out += " in ";
    out += info.dli_fname;
  }
}

} // namespace

std::string traceText(const boost::stacktrace::stacktrace& st) {
  std::string s;
  std::lock_guard lock(traceMutex);
  for (std::size_t i = 0; i < st.size() && s.size() <= kMaxTraceBytes; ++i) {
    s += fmt::format("{:2}# ", i);
    appendFrame(s, st[i].address());
    s += '\n';
  }
  if (s.size() > kMaxTraceBytes) s.resize(kMaxTraceBytes);
  return s;
}

} // namespace http
