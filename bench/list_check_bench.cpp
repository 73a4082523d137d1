// tolvane-list's check over real programs: how many it finds sound, sound as
// far as it can be checked, and damaged (each named with its rule); then, for
// every program not damaged, a bit flipped at every byte, and the share of
// those flips the check catches in each region of the image.
// Usage: list_check_bench [--all-bits] [--standard] FOLDER|FILE...
//   one bit per byte by default (bit = offset % 8, so that every 8 bytes see
//   each bit once); --all-bits flips all eight; --standard reads the images
//   by the standard layout only, as the repair of doubtful bits does.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "list/image_check.h"
#include "zx81/zx81.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tolvane_list::CheckResult;
using tolvane_list::Area;
using tolvane_list::Verdict;

enum Region { SystemVariables, LineHeaders, LineBodies, Numbers, RemBodies, DisplayFile, Variables, OwnData, Regions };

constexpr std::array<const char*, Regions> RegionNames = {
    "system variables", "line headers",  "line bodies", "numbers (0x7E and five bytes)",
    "REM bodies",       "display file",  "variables",   "machine code and data of its own",
};

struct Tally {
  size_t Bytes = 0, Flips = 0, Caught = 0;
};

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Collect(const std::filesystem::path& path, std::vector<std::filesystem::path>& files) {
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      const std::string extension = entry.path().extension();
      if (entry.is_regular_file() && (extension == ".p" || extension == ".P")) files.push_back(entry.path());
    }
  } else {
    files.push_back(path);
  }
}

// The region of each byte LOAD reads, from the check of the image as it is;
// -1 past E_LINE, where a flip changes nothing the ZX81 sees.
std::vector<int> RegionsOf(const Bytes& image, const CheckResult& result) {
  std::vector<int> region(image.size(), -1);
  for (const tolvane_list::Span& span : result.Coverage) {
    int r = -1;
    switch (span.What) {
      case Area::SystemVariables: r = SystemVariables; break;
      case Area::LineHeader: r = LineHeaders; break;
      case Area::LineBody: r = LineBodies; break;
      case Area::RemBody: r = RemBodies; break;
      case Area::DisplayFile: r = DisplayFile; break;
      case Area::Variables: r = Variables; break;
      case Area::OwnData:
      case Area::Unreached: r = OwnData; break;
      case Area::AfterELine: break;
    }
    std::fill(region.begin() + static_cast<std::ptrdiff_t>(span.Offset),
              region.begin() + static_cast<std::ptrdiff_t>(span.Offset + span.Length), r);
  }
  // The numbers in BASIC lines: their marker and five bytes, outside strings.
  for (const tolvane_list::ProgramLine& line : result.Lines) {
    if (line.IsRem) continue;
    bool inString = false;
    const size_t end = line.Offset + 4 + line.Length - (line.NoNewline ? 0 : 1);
    for (size_t i = line.Offset + 4; i < end; ++i) {
      inString = inString != (image[i] == zx81::Quote);
      if (inString || image[i] != zx81::NumberMarker) continue;
      for (size_t k = i; k <= i + zx81::NumberBytes && k < image.size(); ++k) region[k] = Numbers;
      i += zx81::NumberBytes;
    }
  }
  return region;
}

}  // namespace

int main(int argc, char** argv) {
  bool allBits = false;
  auto reading = tolvane_list::Reading::AsTheZx81;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--all-bits") == 0) {
      allBits = true;
    } else if (std::strcmp(argv[i], "--standard") == 0) {
      reading = tolvane_list::Reading::StandardLayout;
    } else {
      Collect(argv[i], files);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "Usage: list_check_bench [--all-bits] [--standard] FOLDER|FILE...\n");
    return 2;
  }
  std::sort(files.begin(), files.end());

  std::array<size_t, 4> verdicts{};
  std::vector<std::string> damaged;
  std::array<Tally, Regions> tally{};
  for (const auto& path : files) {
    const Bytes image = ReadFile(path);
    const CheckResult result = tolvane_list::CheckImage(image, reading);
    ++verdicts[static_cast<size_t>(result.Outcome)];
    if (result.Outcome == Verdict::Damaged) {
      damaged.push_back(path.filename().string() + ": " + tolvane_list::VerdictLine("", result).substr(2));
      continue;
    }
    if (result.Outcome == Verdict::NotAnImage) continue;
    const std::vector<int> region = RegionsOf(image, result);
    Bytes faulty = image;
    for (size_t offset = 0; offset < image.size(); ++offset) {
      if (region[offset] < 0) continue;
      Tally& t = tally[static_cast<size_t>(region[offset])];
      ++t.Bytes;
      for (int bit = 0; bit < 8; ++bit) {
        if (!allBits && static_cast<size_t>(bit) != offset % 8) continue;
        faulty[offset] = static_cast<uint8_t>(image[offset] ^ (1u << bit));
        const Verdict outcome = tolvane_list::CheckImage(faulty, reading).Outcome;
        faulty[offset] = image[offset];
        ++t.Flips;
        t.Caught += outcome == Verdict::Damaged || outcome == Verdict::NotAnImage;
      }
    }
  }

  std::printf("%zu programs, read %s\n", files.size(),
              reading == tolvane_list::Reading::AsTheZx81 ? "as the ZX81 does" : "by the standard layout only");
  std::printf("  sound: %zu\n", verdicts[static_cast<size_t>(Verdict::Sound)]);
  std::printf("  sound as far as it can be checked: %zu\n", verdicts[static_cast<size_t>(Verdict::SoundAsChecked)]);
  std::printf("  damaged: %zu\n", verdicts[static_cast<size_t>(Verdict::Damaged)]);
  for (const std::string& line : damaged) std::printf("    %s\n", line.c_str());
  std::printf("  not a program image: %zu\n", verdicts[static_cast<size_t>(Verdict::NotAnImage)]);
  std::printf("\nsingle-bit flips at every byte LOAD reads of each program not damaged (%s):\n",
              allBits ? "all eight bits" : "bit = offset % 8");
  std::printf("  %-34s %9s %9s %9s %7s\n", "region", "bytes", "flips", "caught", "share");
  Tally all;
  for (size_t r = 0; r < Regions; ++r) {
    const Tally& t = tally[r];
    all.Bytes += t.Bytes;
    all.Flips += t.Flips;
    all.Caught += t.Caught;
    std::printf("  %-34s %9zu %9zu %9zu %7.3f\n", RegionNames[r], t.Bytes, t.Flips, t.Caught,
                t.Flips > 0 ? static_cast<double>(t.Caught) / static_cast<double>(t.Flips) : 0.0);
  }
  std::printf("  %-34s %9zu %9zu %9zu %7.3f\n", "all", all.Bytes, all.Flips, all.Caught,
              all.Flips > 0 ? static_cast<double>(all.Caught) / static_cast<double>(all.Flips) : 0.0);
  return 0;
}
