// Capture glitches: a USB or Bluetooth sound card now and then plays a block
// of 1-5 ms of samples again. Such a block is a stretch of frames equal to
// the stretch just before it, where the signal around it does not repeat at
// that lag on its own: a pulse train repeats at every multiple of its
// period, and a silent pause at every lag, but hiss never does, so the match
// of a real repeat starts and stops within a few frames of the block. Such
// blocks are taken out, before anything else sees the frames, so that the
// tape reads as it was played. A recording without one (a perfect rendering
// included) passes bit for bit. (After a lossy codec the two copies differ
// at every frame by as much as the pulses of neighbouring bits do from each
// other, so such a file is not looked at: see AudioInput::TakeOutRepeats.)
//
// It works as a stream: frames in, the same frames out a few milliseconds
// later, less the blocks taken out; it holds about 40 ms of frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct RepeatTakenOut {
  int64_t Frame;  // where the block played again began, in frames of the recording
  size_t Frames;  // its length
};

class RepeatRemover {
 public:
  RepeatRemover(double rate, int channels);
  // Takes `count` interleaved frames and appends those settled to `out`.
  void Process(const float* frames, size_t count, std::vector<float>& out);
  // The recording has ended: appends the frames still held.
  void Finish(std::vector<float>& out);
  // The blocks taken out so far, in order.
  const std::vector<RepeatTakenOut>& TakenOut() const { return Removed; }
  // Where a frame of the output lies in the recording.
  int64_t RecordingFrame(int64_t outputFrame) const;

 private:
  float Mix(int64_t frame) const { return Mono[static_cast<size_t>(frame) & Mask]; }
  bool Clipped(int64_t frame) const { return Clip[static_cast<size_t>(frame) & Mask] != 0; }
  bool Matches(int64_t frame, int lag) const;
  void Examine(int64_t anchor);
  bool Accept(int64_t from, int lag);
  void Emit(int64_t upTo, std::vector<float>& out);

  int ChannelCount;
  float Floor;                  // the mix of a frame this loud at least tells something
  int ShortestLag, LongestLag;  // the lengths of block looked for, in frames
  int Step;                     // frames between the places examined
  int Slack;                    // frames a match may stray beyond its block by chance
  int64_t Lookahead;            // frames needed after a place before it is examined
  size_t Mask;
  std::vector<float> Ring;      // the frames, interleaved
  std::vector<float> Mono;      // their mix
  std::vector<uint8_t> Clip;    // 1 where a channel is at full scale
  int64_t In = 0;               // frames taken
  int64_t NextAnchor = 0;       // the next place to examine
  int64_t Out = 0;              // the next frame to hand on
  int64_t Clear = 0;            // no block is taken out that starts before this
  float Peak = 0;               // the pulses' peak, slowly falling
  float PeakDecay;
  std::vector<RepeatTakenOut> Removed;
  size_t NextSkip = 0;          // the first block in Removed not yet passed by Out
  std::vector<int64_t> OutputAt;        // where each block taken out lies in the output
  std::vector<int64_t> RemovedThrough;  // frames taken out up to each block, its own with them
};
