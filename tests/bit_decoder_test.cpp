/*
 * Feeds hand-built signals to the sample reader and checks the levels, bits and bytes that come
 * out. Load puts a signal in a memory file, resets the globals the decoder works on and starts the
 * reader; the tests then call ReadSample, DecodeBit or ReadByte on that shared state. A test that
 * loads in a loop closes the file before the next load.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "run/endings.h"
#include "run/files.h"
#include "tape/bit_decoder.h"
#include "tape/sample_reader.h"
#include "test_support.h"
#include "tolvane.h"

namespace {

// Puts the signal where the sample reader reads, as the only open file.
class BitDecoderTest : public ::testing::Test {
 protected:
  void Load(const Signal& signal, int16_t threshold = 5) {
    SampleFile = memfd_create("recording", 0);
    ASSERT_EQ(write(SampleFile, signal.Samples.data(), signal.Samples.size()),
              static_cast<ssize_t>(signal.Samples.size()));
    // The write left the offset at the end of the file, and reading has to start at the first
    // sample.
    lseek(SampleFile, 0, SEEK_SET);
    Settings = RunSettings{};
    Settings.Quiet = true;
    Settings.Batch = true;
    Settings.PulseThreshold = threshold;
    Decoder = DecoderState{};
    SliceLevel = 160;
    StartSampleReader();
  }
  void SetUp() override { OpenTestConsole(); }
  void TearDown() override {
    CloseFilesQuietly(false);
    CloseTestConsole();
  }

  // One ReadBit: the bit, or -1 when the recording ended first.
  int DecodeBit() {
    try {
      ReadBit(1);
      return Decoder.BitValues[1];
    } catch (const RunEnded& ended) {
      EXPECT_EQ(ended.Status, StatusEndOfTape);
      return -1;
    }
  }
};

TEST_F(BitDecoderTest, SamplesAreSlicedAt160AndTheLastIsNeverActedOn) {
  Load(Signal{{159, 160, 255, 0, 128, 200}});
  for (int expected : {0, 1, 1, 0, 0}) {
    ReadSample();
    EXPECT_EQ(Decoder.Level, expected);
  }
  EXPECT_THROW(ReadSample(), RunEnded);
}

TEST_F(BitDecoderTest, PulsesAndPauses) {
  struct Case {
    const char* What;
    Signal Given;
    int16_t Threshold;
    int Bit;
    size_t Consumed;  // samples read by the bit (0: not checked)
  };
  // A bit is 1 when its pulses exceed the threshold: 5 are not more than 5, but 6 are. The count
  // of 37 is 5 low, two pulses of 6 samples, 3 high, 16 low and the lost one. The 18 samples after
  // the last pulse are 16 of pause, the one lost after it and the last of the recording, which is
  // not acted on.
  const std::vector<Case> cases = {
      {"5 pulses are a 0", Signal{}.Low(7).Pulses(5).Low(40), 5, 0, 0},
      {"6 pulses are a 1", Signal{}.Low(7).Pulses(6).Low(40), 5, 1, 0},
      {"4 pulses with -p are a 0", Signal{}.Low(7).Pulses(4).Low(40), 4, 0, 0},
      {"5 pulses with -p are a 1", Signal{}.Low(7).Pulses(5).Low(40), 4, 1, 0},
      {"a pause of 15 does not end the bit",
       Signal{}.Low(5).Pulses(2).High(3).Low(15).Pulses(3).Low(40), 5, 1, 0},
      {"a pause of 16 ends it and the sample after is lost",
       Signal{}.Low(5).Pulses(2).High(3).Low(16).Pulses(3).Low(40), 5, 0, 37},
      {"one-sample pulses and gaps", Signal{}.Low(3).Pulses(6, 1, 1).Low(40), 5, 1, 0},
      {"a burst that never pauses is one bit", Signal{}.Low(3).Pulses(300, 2, 2).Low(40), 5, 1, 0},
      {"the pause ends 16 samples after the pulse", Signal{}.Low(2).Pulses(1).High(2).Low(30), 5, 0, 2 + 6 + 2 + 17},
      {"the last pulse needs 18 samples after it", Signal{}.Low(5).Pulses(3).High(3).Low(18), 5, 0, 0},
      {"17 are not enough", Signal{}.Low(5).Pulses(3).High(3).Low(17), 5, -1, 0},
      {"silence", Signal{}.Low(1000), 5, -1, 0},
  };
  for (const Case& c : cases) {
    Load(c.Given, c.Threshold);
    EXPECT_EQ(DecodeBit(), c.Bit) << c.What;
    if (c.Consumed != 0) {
      EXPECT_EQ(SamplesRead(), c.Consumed) << c.What;
    }
    CloseFilesQuietly(false);
  }
}

TEST_F(BitDecoderTest, ALeftoverHighSampleIsNotCounted) {
  // The first bit ends on a high sample (a pause of exactly 16); the second
  // waits for the next high one, so that pulse counts once, not twice.
  Load(Signal{}.Low(2).Pulses(5).High(3).Low(16).High(1).Low(1).Pulses(5).Low(40));
  EXPECT_EQ(DecodeBit(), 1);
  // Had the leftover high sample counted, this bit would have six pulses and read as 1.
  EXPECT_EQ(DecodeBit(), 0);
}

TEST_F(BitDecoderTest, BytesArriveMostSignificantBitFirst) {
  Signal signal;
  signal.Low(10);
  // Read in the other order these bits would be 10001101, so a reversed byte cannot pass.
  for (int bit : {1, 0, 1, 1, 0, 0, 0, 1}) signal.Pulses(bit != 0 ? 9 : 4).Low(26);
  signal.Low(20);
  Load(signal);
  ReadByte();
  EXPECT_EQ(Decoder.ByteValue, 0b10110001);
  EXPECT_EQ(Decoder.BitValues[8], 1);
  EXPECT_EQ(Decoder.BitValues[1], 1);
}

TEST_F(BitDecoderTest, RunsAcrossBlockBoundariesGiveTheSameBits) {
  // Long enough to need several blocks, with bits falling across their edges.
  Signal signal;
  // The first pulse starts five samples before the edge of the first block.
  signal.Low(SampleBlock - 5);
  std::vector<int> bits;
  // Each group of three bits holds one 1, and its place shifts from group to group: 100, 001, 010.
  for (int i = 0; i < 6000; ++i) bits.push_back((i * 7 + i / 3) % 3 == 0);
  for (int bit : bits) signal.Pulses(bit != 0 ? 9 : 4, 3 + static_cast<size_t>(bit), 3).Low(26);
  signal.Low(40);
  Load(signal);
  for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(DecodeBit(), bits[i]) << i;
  EXPECT_EQ(DecodeBit(), -1);
}

}  // namespace
