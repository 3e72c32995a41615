// Fuzzes the engine on real files: unkelving arbitrary bytes, raw or behind a
// valid header, and kelving arbitrary bytes. The first input byte picks the
// mode, the second the scrambler's block size; the rest is the file. Every
// input must leave the invariants intact, or the target aborts:
// - a failure leaves the file as it was and nothing beside it;
// - a kelve followed by an unkelve gives back exactly the bytes kelved;
// - whatever an unkelve gives kelves and unkelves back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "engine/Kelve.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kPassword = "fuzz";

// The scratch directory and the path of the file in it. The current directory stays as
// it is: libFuzzer reads its corpus by relative paths.
fs::path scratch;
std::string path;

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void Write(const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Read() {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when the directory holds the file alone.
bool Alone() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(scratch)) count += entry.path() == path ? 1 : 100;
  return count == 1;
}

// Runs a procedure as the batch run does; on failure the file must be as it was.
bool Process(Kelve::Engine& engine, bool kelve, const Bytes& before) {
  const Kelve::Outcome outcome = kelve ? engine.KelveFile(path) : engine.UnkelveFile(path);
  if (!outcome.success) {
    engine.Rollback(path);
    Check(Read() == before, "a failure changed the file");
  }
  Check(Alone(), "a side file was left");
  return outcome.success;
}

Kelve::Engine& Engine() {
  // A scratch directory on a memory file system where there is one, so that
  // the flushes cost nothing.
  static Kelve::Engine* engine = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "tessaloc-fuzz-XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr, "no scratch directory");
    scratch = pattern;
    // The fuzzer ends by exit(): the directory goes then.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch, ignored);
    });
    path = (scratch / "f").string();
    auto* made = new Kelve::Engine;
    made->SetPasswordReader([] { return kPassword; });
    return made;
  }();
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Kelve::Engine& engine = Engine();
  const unsigned mode = data[0] % 3;
  engine.SetBufferSize(data[1] % 2 == 0 ? Kelve::kDefaultBufferSize : Kelve::kDefaultBufferSize + 1);
  Bytes file(data + 2, data + size);
  if (mode == 1) {
    // Behind the header of the fixed password, so that the body is reached.
    const Kelve::CheckPair check = Kelve::CheckBytes(kPassword);
    Bytes header(Kelve::kSignature.begin(), Kelve::kSignature.end());
    header.push_back(check.p);
    header.push_back(check.q);
    file.insert(file.begin(), header.begin(), header.end());
  }
  Write(file);
  if (mode == 2) {
    if (!Process(engine, true, file)) return 0;  // already kelved, say
    Check(Process(engine, false, Read()), "a kelved file did not unkelve");
    Check(Read() == file, "a round trip changed the bytes");
  } else if (Process(engine, false, file)) {
    const Bytes plain = Read();
    if (Process(engine, true, plain)) {
      Check(Process(engine, false, Read()), "a kelved file did not unkelve");
      Check(Read() == plain, "an unkelved file did not come back");
    }
  }
  fs::remove(path);
  return 0;
}
