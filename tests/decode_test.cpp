/*
 * Runs the whole program on synthesised recordings and checks the image, the status and the screen
 * log it leaves. Most tests build an image with MakeImage, turn it into samples and pass them to
 * DecodeRecording, which runs the program in a scratch folder and collects the results. Others
 * compare the program with a decoder that goes sample by sample, or disturb a run with keys or a
 * shrinking file. MapRecordings is a global shared with the program, so the tests that change it
 * set it back to true.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reference_decoder.h"
#include "run/endings.h"
#include "run/files.h"
#include "tape/sample_reader.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The base for most signals here: a short leader and trailer keep the runs quick, and a test
// changes just the fields it is about.
SynthOptions Quick() {
  SynthOptions options;
  options.LeaderMs = 50;
  options.TrailerMs = 50;
  return options;
}

// What a run left behind, copied out because the scratch folder goes away with DecodeRecording.
// ImageExists tells an image that was created but stayed empty from one that was not created.
struct Decoded {
  RunOutcome Run;
  Bytes Image;
  bool ImageExists;
};

// Decodes a recording as T.RAW in a scratch folder, in quiet batch mode unless told otherwise.
Decoded DecodeRecording(const Bytes& recording, std::vector<std::string> options = {"-b", "-q"},
                        const std::string& keys = "") {
  ScratchFolder folder;
  WriteBytes("T.RAW", recording);
  // The first parameter is taken as the file name, so it has to come before the options.
  options.insert(options.begin(), "T.RAW");
  // The values in braces are evaluated from left to right, so the run is over before FileExists
  // looks for its image.
  Decoded result{RunTolvane(options, keys), {}, FileExists("T.P")};
  result.Image = ReadBytes("T.P");
  // EXPECT rather than ASSERT, since ASSERT can be used only in functions that return void.
  EXPECT_EQ(ReadBytes("T.RAW"), recording) << "the recording must stay as it was";
  return result;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Decode, RoundTripsOfSeveralSizesAndSignals) {
  struct Case {
    const char* What;
    size_t Length;
    SynthOptions Options;
  };
  // Silence is at 128, so these pulses peak at 128 + 45 = 173, just 13 above the slice level of
  // 160, with noise of 12 on top.
  SynthOptions weak = Quick();
  weak.Amplitude = 45;
  weak.Noise = 12;
  // The offset pulls the whole signal down, but the peaks still reach 128 - 25 + 80 = 183.
  SynthOptions shifted = Quick();
  shifted.Offset = -25;
  shifted.Amplitude = 80;
  SynthOptions fast = Quick();
  fast.Speed = 1.1;
  SynthOptions slow = Quick();
  slow.Speed = 0.85;
  SynthOptions eightPulses = Quick();
  eightPulses.OnePulses = 8;
  const std::vector<Case> cases = {
      {"smallest with every system variable", 46, Quick()},
      {"1 KB", 1024, Quick()},
      {"16 KB", 16384, Quick()},
      {"weak and noisy", 700, weak},
      {"DC offset", 700, shifted},
      {"fast tape", 700, fast},
      {"slow tape", 700, slow},
      {"8 pulses for a 1", 700, eightPulses},
  };
  for (const Case& c : cases) {
    // E_LINE is the address just after the image, so 1024 bytes give 16393 + 1024 = 17417, and the
    // program has to get back to 1024 from it.
    const Bytes image = MakeImage({.ELine = static_cast<uint16_t>(16393 + c.Length)});
    const Decoded result = DecodeRecording(SynthesiseRecording(image, "ROUND TRIP", c.Options));
    EXPECT_EQ(result.Run.Status, StatusDecoded) << c.What;
    EXPECT_EQ(result.Image, image) << c.What;
    EXPECT_TRUE(Contains(result.Run.Log, "Expected file size: [" + std::to_string(c.Length) + "]")) << c.What;
  }
}

// Sample values around the slice level and pulse trains whose pauses sit on
// either side of the 16 that end a bit, lone high samples just after a
// pause, bursts that never pause and stretches of silence: the cases where
// a decoder that works on runs of samples could part from one that reads
// them one at a time.
Bytes AwkwardSignal(uint32_t seed, size_t length) {
  // A fixed seed gives the same signal on each run, so a case that fails can be repeated from its
  // number.
  std::mt19937 random(seed);
  const auto pick = [&](unsigned below) { return static_cast<unsigned>(random() % below); };
  // A quarter of the samples sit right at the slice level, 160 for high and 159 for low, where an
  // off-by-one comparison would show. The others spread over 160 to 255 or 0 to 159.
  const auto level = [&](bool high) {
    const unsigned edge = pick(4);
    if (high) return static_cast<uint8_t>(edge == 0 ? 160 : 160 + pick(96));
    return static_cast<uint8_t>(edge == 0 ? 159 : pick(160));
  };
  Bytes samples;
  while (samples.size() < length) {
    // Usually 1 to 4 high samples, but one time in eight the run may be as long as 12.
    for (unsigned i = 1 + pick(pick(8) == 0 ? 12 : 4); i > 0; --i) samples.push_back(level(true));
    unsigned low = 0;
    switch (pick(10)) {
      case 0: low = 14 + pick(5); break;     // 14 to 18: the end of a bit, or not
      case 1: low = 16; break;               // exactly the pause that ends a bit
      case 2: low = 20 + pick(60); break;    // an ordinary pause
      // One gap in ten comes here, and one in fifty of those is a silence of 3000 to 72999
      // samples; the others are a single low sample.
      case 3: low = pick(50) == 0 ? 3000 + pick(70000) : 1; break;
      default: low = 1 + pick(5); break;     // between the pulses of a bit
    }
    for (; low > 0; --low) samples.push_back(level(false));
  }
  // The last run may overshoot the length. Cutting it off also lets the recording end in the
  // middle of a pulse or a pause.
  samples.resize(length);
  return samples;
}

// The expected results come from ReferenceDecode rather than from a known image, so signals that
// decode to nonsense are just as useful. What counts is that both decoders end with the same
// status and the same bytes.
TEST(Decode, AgreesWithASampleBySampleDecoder) {
  struct Case {
    std::string What;
    Bytes Recording;
    int16_t Threshold = 5;
  };
  // The peaks are at 168 and the noise of 30 can push them below 160, so misread bits are likely
  // and both decoders must misread them alike.
  SynthOptions noisy = Quick();
  noisy.Amplitude = 40;
  noisy.Noise = 30;
  SynthOptions edgy = Quick();
  edgy.GapUs = 700;  // pauses of 15 to 16 samples
  edgy.PulseHighUs = 45;
  edgy.PulseLowUs = 45;
  edgy.Seed = 3;
  std::vector<Case> cases = {
      {"a program on a very noisy tape", SynthesiseRecording(MakeImage({}), "NOISY", noisy)},
      {"a program with pauses on the edge", SynthesiseRecording(MakeImage({}), "EDGE", edgy)},
      {"a program with pauses on the edge, -p", SynthesiseRecording(MakeImage({}), "EDGE", edgy), 4},
  };
  // Seeds 1 to 4 give long signals of 307777 to 331108 samples, the others short ones of 5685 to
  // 12244. Every third seed runs with the threshold of 4.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    const size_t length = seed <= 4 ? 300'000 + seed * 7'777 : 1'000 + seed * 937;
    cases.push_back({"awkward signal " + std::to_string(seed), AwkwardSignal(seed, length),
                     static_cast<int16_t>(seed % 3 == 0 ? 4 : 5)});
  }
  std::mt19937 random(99);
  Bytes noise(200'000);
  for (uint8_t& sample : noise) sample = static_cast<uint8_t>(random());
  cases.push_back({"random bytes", noise});

  // Mapped, as files are read, and read a block at a time, as pipes are.
  for (const bool mapped : {true, false}) {
    MapRecordings = mapped;
    for (const Case& c : cases) {
      const ReferenceRun expected = ReferenceDecode(c.Recording, c.Threshold);
      std::vector<std::string> options = {"-b", "-q"};
      // "-p" is how a run is given the threshold of 4; without it the threshold is 5.
      if (c.Threshold == 4) options.push_back("-p");
      const Decoded result = DecodeRecording(c.Recording, options);
      EXPECT_EQ(result.Run.Status, expected.Status) << c.What << (mapped ? ", mapped" : ", read");
      EXPECT_EQ(result.Image, expected.Image) << c.What << (mapped ? ", mapped" : ", read");
    }
  }
  MapRecordings = true;
}

// A second thread cuts the recording short while the program is decoding it, once for each way of
// reading.
TEST(Decode, ARecordingThatShrinksWhileItIsReadIsAReadError) {
  // The mapped pages of a file that is cut short vanish, and read() finds its
  // end early; either way the run must report a failed read instead of
  // crashing or going on with what is not there.
  for (const bool mapped : {true, false}) {
    MapRecordings = mapped;
    ScratchFolder folder;
    // With 1 ms tones, 2000 bytes take many seconds: the cut comes long before the end.
    WriteBytes("T.RAW", SynthesiseRecording(MakeImage({.ELine = 16393 + 2000}), "CUT", Quick()));
    std::thread cutter([] {
      // Once the run has started (its image is there), and a little into the data.
      while (!FileExists("T.P")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Leaves the first 1000 samples, a point the decoder has long passed by then.
      std::filesystem::resize_file("T.RAW", 1000);
    });
    // Without "-q" the tones are on, and "-s" makes each bit wait 1 ms. The 2000 bytes are 16000
    // bits, so the whole recording would take at least 16 seconds.
    const RunOutcome run = RunTolvane({"T.RAW", "-b", "-s"});
    // The thread has to be joined before it goes out of scope, or the program would be terminated,
    // and before the scratch folder it works in is gone.
    cutter.join();
    EXPECT_EQ(run.Status, ReadErrorCode) << (mapped ? "mapped" : "read");
    EXPECT_TRUE(Contains(run.Log, "Runtime error 100 at ReadSample.")) << run.Log;
  }
  MapRecordings = true;
}

// Uses programs from a folder that may be absent, in which case the test is skipped rather than
// failed.
TEST(Decode, RealProgramsComeBackByteForByte) {
  const auto folder = RealProgramsFolder();
  if (!folder) GTEST_SKIP() << "the folder of real ZX81 programs is not beside the project";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*folder)) {
    // The comparison is case-sensitive, so a file ending in ".P" is passed over.
    if (entry.path().extension() != ".p") continue;
    ++seen;
    const Bytes image = ReadBytes(entry.path().string());
    const Decoded result = DecodeRecording(SynthesiseRecording(image, "REAL", Quick()));
    EXPECT_EQ(result.Run.Status, StatusDecoded) << entry.path().filename();
    EXPECT_EQ(result.Image, image) << entry.path().filename();
  }
  // A folder without a single ".p" file would otherwise pass with nothing tested.
  EXPECT_GT(seen, 0);
}

TEST(Decode, TheDecodingScreenInFull) {
  // Each variable has its own value, so two shown in each other's place would be noticed. They are
  // only displayed: VARS may lie beyond E_LINE without harm to the decoding. FRAMES shows 0xF234
  // as 62004, which also proves it is treated as unsigned.
  const Bytes image = MakeImage({.DFile = 16600, .Vars = 17000, .ELine = 16393 + 60, .StkBot = 17100,
                                 .StkEnd = 17101, .Frames = 0xF234});
  const Decoded result = DecodeRecording(SynthesiseRecording(image, "MY GAME", Quick()));
  EXPECT_EQ(result.Run.Status, StatusDecoded);
  // The space in the name is code 0, which has no sign in the display and comes out as "?". The
  // expected size is E_LINE less the start address: 16453 - 16393 = 60.
  EXPECT_EQ(result.Run.Log,
            "*** TOLVANE ***\n"
            "Turns ZX81 cassette recordings into .P program images.\n"
            "       Version 3.0\n"
            "Decoding 'T.RAW' and writing 'T.P' - ready for Xtender.\n"
            "ZX81 Tape Name: [MY?GAME]\n"
            "Status: [Decoded]\n"
            "Expected file size: [60]\n"
            "Bytes written: [60]\n"
            "ZX81 SYSTEM VARIABLES:\n"
            "D_FILE = 16600                         STKBOT = 17100\n"
            "VARS   = 17000                         STKEND = 17101\n"
            "E_LINE = 16453                         FRAMES = 62004\n"
            "End Of Tape.\n");
  // The run leaves a cleared screen in light grey on black.
  EXPECT_EQ(result.Run.Screen.Foreground, 7);
  EXPECT_EQ(result.Run.Screen.Background, 0);
  // The screen is empty by now; the log still holds the text that was on it before it was cleared.
  EXPECT_EQ(ModelPlainText(result.Run.Screen), "");
}

// The last character of a name is marked by its top bit, which is taken off before the character
// is shown: 38 with the mark is 166 and appears as "A".
TEST(Decode, TapeNameCharacters) {
  struct Case {
    Bytes Codes;
    std::string Shown;
  };
  const std::vector<Case> cases = {
      {{0, 5, 10, 11, 12, 13, 27, 28, 37, 63, 64, 100, 38 | 0x80}, "???\"\u00a3$.09Z??A"},
      {{12 | 0x80}, "\u00a3"},
      {{38 | 0x80}, "A"},
      {{0x7F | 0x80}, "?"},
      {Bytes(70, 39), std::string(70, 'B').replace(69, 1, "?")},  // runs on to row 10; last is code 39-128
  };
  // Taken by value because the next line changes the codes of the long name.
  for (Case c : cases) {
    if (c.Codes.size() == 70) c.Codes.back() = 0x80;  // code 0 with the end mark: "?"
    const Bytes image = MakeImage({.ELine = 16393 + 50});
    // The codes are put before the image by hand, since several of them have no letter that a name
    // given as text could use.
    Bytes bytes = c.Codes;
    bytes.insert(bytes.end(), image.begin(), image.end());
    const Decoded result = DecodeRecording(SynthesiseBytes(bytes, Quick()));
    EXPECT_EQ(result.Run.Status, StatusDecoded);
    EXPECT_EQ(result.Image, image);
    std::string expected = "ZX81 Tape Name: [" + c.Shown + "]";
    // The screen is 80 columns wide. The label takes 17, the name 70 and the bracket 1, so 88
    // characters break after the 80th and the last 8 go on the next row.
    if (expected.size() > 80) expected.insert(80, "\n");
    EXPECT_TRUE(Contains(result.Run.Log, expected + "\n")) << result.Run.Log;
  }
}

// The size is E_LINE - 16393 in 16 bits, so 16392 gives 65535 and 100 gives 49243. It is known
// once byte 13 is in, and the run is complete when the bytes written equal it. A size of 5 has
// been passed by then, so the count cannot meet it and the run keeps all 40 bytes up to the end of
// the tape.
TEST(Decode, ExpectedSizeFromELine) {
  struct Case {
    const char* What;
    uint16_t ELine;
    size_t BytesOnTape;
    int Status;
    size_t ImageLength;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"complete right after byte 13", 16393 + 13, 40, StatusDecoded, 13, "13"},
      {"a program followed by more signal gains no byte", 16393 + 50, 80, StatusDecoded, 50, "50"},
      {"already passed: runs on to the end", 16393 + 5, 40, StatusEndOfTape, 40, "5"},
      {"one below the start wraps", 16392, 40, StatusEndOfTape, 40, "65535"},
      {"far below wraps", 100, 40, StatusEndOfTape, 40, "49243"},
  };
  for (const Case& c : cases) {
    // Length sets how many bytes are on the tape, independently of what E_LINE claims.
    const Bytes tape = MakeImage({.ELine = c.ELine, .Length = c.BytesOnTape});
    const Decoded result = DecodeRecording(SynthesiseRecording(tape, "E", Quick()));
    EXPECT_EQ(result.Run.Status, c.Status) << c.What;
    EXPECT_EQ(result.Image, Bytes(tape.begin(), tape.begin() + static_cast<long>(c.ImageLength))) << c.What;
    EXPECT_TRUE(Contains(result.Run.Log, "Expected file size: [" + c.Expected + "]\n")) << c.What;
  }
}

// A byte is kept only when its last bit has been ended by a full pause, and the bytes kept before
// the tape ends stay in the image.
TEST(Decode, RecordingsThatEndEarly) {
  const Bytes image = MakeImage({.ELine = 16393 + 100});
  // The samples of the name and the first n bytes, up to the end of the last bit's pause.
  auto prefix = [&](size_t bytes) {
    // Without the trailer the size is exactly the position where the next byte would start.
    SynthOptions options = Quick();
    options.TrailerMs = 0;
    return SynthesiseRecording(Bytes(image.begin(), image.begin() + static_cast<long>(bytes)), "CUT", options)
        .size();
  };
  const Bytes whole = SynthesiseRecording(image, "CUT", Quick());
  struct Case {
    const char* What;
    Bytes Recording;
    size_t Kept;
    std::string Status;
  };
  // Going 30 samples past a byte reaches only into the first bit of the next one, so the count
  // stays at 20 or 8. Stopping 20 samples short cuts the pause of byte 20, which is then lost and
  // leaves 19. After 8 bytes E_LINE has not been read yet, so the status is still "Scanning File".
  const std::vector<Case> cases = {
      {"cut after byte 20", Bytes(whole.begin(), whole.begin() + static_cast<long>(prefix(20) + 30)), 20,
       "Status: [Processing]"},
      {"cut after byte 8", Bytes(whole.begin(), whole.begin() + static_cast<long>(prefix(8) + 30)), 8,
       "Status: [Scanning File]"},
      {"cut inside the last bit's pause", Bytes(whole.begin(), whole.begin() + static_cast<long>(prefix(20) - 20)),
       19, "Status: [Processing]"},
      {"silence only", Bytes(22050, 128), 0, "Status: [Scanning File]"},
      {"one sample", Bytes{200}, 0, "Status: [Scanning File]"},
  };
  for (const Case& c : cases) {
    const Decoded result = DecodeRecording(c.Recording);
    EXPECT_EQ(result.Run.Status, StatusEndOfTape) << c.What;
    // The image is created before the first bit is found, so even silence leaves an empty file.
    EXPECT_TRUE(result.ImageExists) << c.What;
    EXPECT_EQ(result.Image, Bytes(image.begin(), image.begin() + static_cast<long>(c.Kept))) << c.What;
    EXPECT_TRUE(Contains(result.Run.Log, c.Status + "\n")) << c.What << result.Run.Log;
    EXPECT_TRUE(Contains(result.Run.Log, "End Of Tape.\n")) << c.What;
    EXPECT_EQ(ModelPlainText(result.Run.Screen), "") << c.What;
  }
}

// Unlike a recording of one sample, which counts as an ended tape, one with no samples fails at
// the first read.
TEST(Decode, AnEmptyRecordingIsAReadError) {
  const Decoded result = DecodeRecording({});
  EXPECT_EQ(result.Run.Status, 100);
  const std::string ending = "Runtime error 100 at ReadSample.\n";
  // Stops the test here if the log is too short; the subtraction below would otherwise wrap around
  // and substr would throw.
  ASSERT_GE(result.Run.Log.size(), ending.size());
  EXPECT_EQ(result.Run.Log.substr(result.Run.Log.size() - ending.size()), ending);
  EXPECT_TRUE(result.Image.empty());
}

TEST(Decode, SliceLevelAndPulseThreshold) {
  const Bytes image = MakeImage({.ELine = 16393 + 46});
  struct Case {
    const char* What;
    int Amplitude;
    unsigned ZeroPulses, OnePulses;
    bool ProblemTapes;
    bool Decodes;
  };
  // The peak is 128 plus the amplitude, so 32 just reaches the slice level of 160 and 31 misses
  // it. Both kinds of bit must fall on different sides of the threshold: with "-p" 5 and 6 pulses
  // both exceed 4 and read as 1, and without it 4 and 5 both read as 0.
  const std::vector<Case> cases = {
      {"pulses reaching 160 are high", 32, 4, 9, false, true},
      {"pulses reaching 159 are not", 31, 4, 9, false, false},
      {"5 and 6 pulses", 100, 5, 6, false, true},
      {"5 and 6 pulses with -p", 100, 5, 6, true, false},
      {"4 and 5 pulses with -p", 100, 4, 5, true, true},
      {"4 and 5 pulses without -p", 100, 4, 5, false, false},
  };
  for (const Case& c : cases) {
    SynthOptions options = Quick();
    options.Amplitude = c.Amplitude;
    options.ZeroPulses = c.ZeroPulses;
    options.OnePulses = c.OnePulses;
    std::vector<std::string> flags = {"-b", "-q"};
    if (c.ProblemTapes) flags.push_back("-p");
    const Decoded result = DecodeRecording(SynthesiseRecording(image, "T", options), flags);
    // A signal that should not decode may end in more than one way, so the status and the image
    // are judged together.
    EXPECT_EQ(result.Run.Status == StatusDecoded && result.Image == image, c.Decodes) << c.What;
  }
}

// Cancelling empties the image but leaves the file in place, and clears the screen before its
// message. The log still shows how far the run had come.
TEST(Decode, EscapeCancelsAndEmptiesTheImage) {
  const Bytes recording = SynthesiseRecording(MakeImage({.ELine = 16393 + 200}), "A LONG TAPE NAME FOR THE TEST", Quick());
  struct Case {
    const char* What;
    std::string Keys;
    int DelayMs;         // 0: queued before the run
    std::string Shown;   // on the screen that the cancel cleared
  };
  // The name has 29 characters, or 232 bits, so at 1 ms a bit a key after 90 ms arrives while it
  // is being read. It takes effect only when the name is complete and the first byte is written.
  // After 800 ms the run is well past byte 13 but short of the 1832 bits of name and image.
  const std::vector<Case> cases = {
      {"while scanning", "\x1b", 0, "Status: [Scanning File]\nExpected file size: [0]\nBytes written: [0]\n"},
      {"after other keys", "ab\x1b", 0, "Bytes written: [0]\n"},
      {"while the name is read: after the first byte", "\x1b", 90, "[A?LONG?TAPE?NAME?FOR?THE?TEST]\n"
       "Status: [Scanning File]\nExpected file size: [0]\nBytes written: [1]\n"},
      {"during the data", "\x1b", 800, "Status: [Processing]\n"},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    WriteBytes("T.RAW", recording);
    // "-s" without "-q": each bit waits 1 ms, so a late key lands where it is meant to.
    const RunOutcome run = c.DelayMs == 0 ? RunTolvane({"T.RAW", "-b", "-q"}, c.Keys)
                                          : RunTolvaneWithLateKeys({"T.RAW", "-b", "-s"}, c.Keys, c.DelayMs);
    EXPECT_EQ(run.Status, StatusCancelled) << c.What;
    EXPECT_TRUE(FileExists("T.P")) << c.What;
    EXPECT_TRUE(ReadBytes("T.P").empty()) << c.What;
    EXPECT_TRUE(Contains(run.Log, c.Shown)) << c.What << "\n" << run.Log;
    // The message alone is left on the screen, while the log holds the cleared text as well.
    EXPECT_EQ(ModelPlainText(run.Screen), "Decoding cancelled.\n") << c.What;
    EXPECT_EQ(run.Screen.Foreground, 7);
    EXPECT_EQ(run.Screen.Background, 0);
    const std::string ending = "Decoding cancelled.\n";
    EXPECT_EQ(run.Log.substr(run.Log.size() - ending.size()), ending) << c.What;
  }
}

TEST(Decode, OtherKeysAreIgnored) {
  const Bytes image = MakeImage({.ELine = 16393 + 60});
  // The keys include Enter and a space, and none of them may stop or disturb the run.
  const Decoded result = DecodeRecording(SynthesiseRecording(image, "K", Quick()), {"-b", "-q"}, "xy\r q");
  EXPECT_EQ(result.Run.Status, StatusDecoded);
  EXPECT_EQ(result.Image, image);
}

// Without "-b" the program shows its intro and waits for Enter, which the queued key supplies.
TEST(Decode, IntroScreenThenDecodingUnlessBatch) {
  const Bytes image = MakeImage({.ELine = 16393 + 50});
  const Bytes recording = SynthesiseRecording(image, "INTRO", Quick());
  const Decoded withIntro = DecodeRecording(recording, {"-q"}, "\r");
  EXPECT_EQ(withIntro.Run.Status, StatusDecoded);
  EXPECT_EQ(withIntro.Image, image);
  // Enter's line end scrolls the intro up one row before it is cleared.
  const std::string introStart =
      "Turns ZX81 cassette recordings into .P program images.\n"
      "       Version 3.0\n"
      "Input file  : 'T.RAW'\n"
      "Output file : 'T.P'\n"
      "Notes:\n"
      "------\n"
      "This decoder will take a RAW file recorded at\n";
  EXPECT_EQ(withIntro.Run.Log.substr(0, introStart.size()), introStart);
  EXPECT_TRUE(Contains(withIntro.Run.Log, "Press Escape to cancel processing of files.\n"
                                          "Hit enter to start  -->\n"
                                          "*** TOLVANE ***\n"));
  const Decoded batch = DecodeRecording(recording, {"-q", "-b"});
  // The heading and its line end are 16 characters, so the batch log has to begin with them and
  // nothing may come before.
  EXPECT_EQ(batch.Run.Log.substr(0, 16), "*** TOLVANE ***\n");
  EXPECT_FALSE(Contains(batch.Run.Log, "Hit enter"));
}

}  // namespace
