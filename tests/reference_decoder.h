// A second, deliberately plain decoder of whole recordings, for tests to
// hold the program against: it reads one sample at a time from memory and
// follows the tape format step by step, with none of the program's
// shortcuts (blocks, bit masks, lists of bit ends).
#pragma once

#include <cstdint>
#include <vector>

struct ReferenceRun {
  int Status = 0;              // 0 decoded, 2 end of tape, 100 nothing to read
  std::vector<uint8_t> Image;  // the image the run leaves
};

// A quiet batch run with no keys pressed.
ReferenceRun ReferenceDecode(const std::vector<uint8_t>& recording, int16_t pulseThreshold = 5);
