// The measurement corpus: classes of impaired sides, each case drawn from
// ranges of strengths with a seed of its own, so that a second draw (other
// seeds) shows whether a result holds for the class or only for one draw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tape_impair.h"

namespace tape_impair {

struct Case {
  std::string Class;
  unsigned Index = 0;
  SidePlan Plan;
  FileFormat Format = FileFormat::Wav16;
  // "mp3-32", "mp3-v9" or "vorbis-q0": the side is to go through that lossy
  // encoding and back before it is read (the simulator writes it before).
  std::string RoundTrip;
};

// clean, good, worn, bad, worse; one class per single fault at a realistic
// strength; sides of three programs; sides with no program at all; good
// captures kept in lossy formats.
const std::vector<std::string>& CaseClasses();
bool IsCaseClass(const std::string& name);

// Case `index` of a class in draw `draw` (1 is the corpus the figures are
// quoted for), its programs picked from `pool` (which must not be empty
// unless the class holds no program).
Case DrawCase(const std::string& className, unsigned index, unsigned draw, const std::vector<Program>& pool);

// A side of about `minutes` of "good" tape holding programs from `pool`
// over and over, 44.1 kHz 16-bit stereo: the long side speed runs use.
Case DrawLongSide(double minutes, unsigned draw, const std::vector<Program>& pool);

// A sound program made of long runs of one byte, as machine code and display
// files have them: a REM holding runs of 0x00, 0xFF, 0x55 and 0xAA of 8 to
// 160 bytes, each pattern after each, a PRINT line, a full display file of
// spaces and solid blocks (2848 bytes).
std::vector<uint8_t> RunsProgram();

// A sound program of `length` bytes as one holding machine code saves it:
// a REM of pseudo-random bytes (the same every time), a PRINT line, a
// display file (collapsed, as a 1K machine keeps it, from 1024 bytes on
// full). Throws std::invalid_argument below
// ShortestMachineCodeProgram() bytes.
std::vector<uint8_t> MachineCodeProgram(size_t length);
size_t ShortestMachineCodeProgram();

// The faults of a side that differ from none, as "name=value" words.
std::string Describe(const SidePlan& plan);

}  // namespace tape_impair
