// The service's version, carried in the binary (it takes no command line to
// ask): an ELF note of owner "hithere" whose description is "hithere <version>",
// shown by `readelf -n`, and found by `strings` as that text.

#include <cstdint>

namespace {

constexpr char kVersionText[] = "hithere " HITHERE_VERSION;

// The note's description, padded to a multiple of four bytes as notes are.
constexpr std::uint32_t kDescSize = (sizeof kVersionText + 3) / 4 * 4;

struct VersionNote {
  std::uint32_t nameSize = sizeof "hithere";
  std::uint32_t descSize = kDescSize;
  std::uint32_t type = 1;
  char name[8] = "hithere";
  char desc[kDescSize] = {};
};

constexpr VersionNote makeNote() {
  VersionNote n;
  for (std::uint32_t i = 0; i < sizeof kVersionText; ++i) n.desc[i] = kVersionText[i];
  return n;
}

[[gnu::used, gnu::section(".note.hithere.version"),
  gnu::aligned(4)]] const VersionNote versionNote = makeNote();

} // namespace
