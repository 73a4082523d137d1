// The sample reader: the only reader of the recording. It turns it into
// levels, one per sample (1 for SliceLevel and above, else 0), and ends the
// run through FinishEndOfTape when the sample just read is the recording's
// last, so the last sample is read and sliced but never acted on.
//
// ReadSample is the rule itself. The reader takes the recording a block at
// a time, and PulsesOfBitsInBlock reads whole bits off the block at once:
// the one place where the decoder goes faster than a sample at a time.
#pragma once

#include <cstddef>
#include <cstdint>

extern uint8_t SliceLevel;          // samples at or above it are high
constexpr uint16_t GapLength = 16;  // low samples that end a bit

// The recording is taken this many samples at a time. The fuzzer uses small
// blocks, so that its inputs cross their edges often.
#ifndef SAMPLE_BLOCK_BITS
#define SAMPLE_BLOCK_BITS 16
#endif
constexpr size_t SampleBlock = size_t{1} << SAMPLE_BLOCK_BITS;

// False: every recording is read with read(), as a pipe is, even a file
// that could be mapped (for tests).
extern bool MapRecordings;

// Starts reading SampleFile from its beginning.
void StartSampleReader();
// Lets go of the recording; SampleFile itself is closed by the run.
void StopSampleReader();

// Reads the next sample into Decoder.Level.
void ReadSample();

// Passes over the low samples ahead, at most `most` of them, as far as the
// block read so far holds them (the held-back sample is left to
// ReadSample): consumes the same samples and leaves the same Level as that
// many ReadSample calls would. Returns how many it has passed.
size_t PassLowSamples(size_t most);

// Reads the next bits, at most `most` of them, as far as they lie wholly
// inside the block read so far (each from the wait for its first pulse to
// the end of the pause after its last), consuming the same samples and
// leaving the same Level as ReadBit's loop of ReadSample calls would. Puts
// their pulse counts in `pulses` and returns how many bits it has read.
int PulsesOfBitsInBlock(int16_t* pulses, int most);

// Samples read since the recording's start.
size_t SamplesRead();
