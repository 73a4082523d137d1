// libFuzzer target: the check and the listing of tolvane-list on arbitrary
// bytes, once as they are and once with E_LINE made to agree with their
// length, so that mutations reach past the first check. Whatever the bytes,
// the verdict and the listing are made without a fault of memory, and the
// verdict agrees with the exit status, and the coverage spans the whole file.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "list/image_check.h"
#include "list/listing.h"
#include "zx81/zx81.h"

namespace {

void CheckAndList(const std::vector<uint8_t>& image, tolvane_list::Reading reading) {
  const tolvane_list::CheckResult result = tolvane_list::CheckImage(image, reading);
  const std::string verdict = tolvane_list::VerdictLine("F.P", result);
  const int status = tolvane_list::ExitStatus(result);
  const bool damaged = verdict.find(": damaged at offset ") != std::string::npos;
  if (damaged != (status == 1) || (damaged && result.FirstFault->Offset > image.size())) std::abort();
  if (result.Outcome == tolvane_list::Verdict::Sound && !(result.DisplayChecked && result.VariablesChecked)) {
    std::abort();
  }
  size_t next = 0;
  for (const tolvane_list::Span& span : result.Coverage) {
    if (span.Offset != next || span.Length == 0) std::abort();
    next += span.Length;
  }
  if (next != image.size()) std::abort();
  for (const bool reverse : {false, true}) {
    const std::string listing = tolvane_list::ListImage(image, result, {reverse, true});
    if (!listing.empty() && listing.back() != '\n') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  for (const auto reading : {tolvane_list::Reading::AsTheZx81, tolvane_list::Reading::StandardLayout}) {
    CheckAndList(image, reading);
  }
  if (size >= zx81::ProgramOffset && size <= 0xFFFF - zx81::ImageStart) {
    const auto eLine = static_cast<uint16_t>(zx81::ImageStart + size);
    image[zx81::E_LINE.Offset()] = static_cast<uint8_t>(eLine);
    image[zx81::E_LINE.Offset() + 1] = static_cast<uint8_t>(eLine >> 8);
    for (const auto reading : {tolvane_list::Reading::AsTheZx81, tolvane_list::Reading::StandardLayout}) {
      CheckAndList(image, reading);
    }
  }
  return 0;
}
