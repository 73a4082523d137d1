// libFuzzer target for tolvane-prep: the first byte picks the path. Even: the
// rest is a file, run through the whole program in listing mode (libsndfile's
// readers, the raw fallback, the checks on headers). Odd: the rest is
// unsigned 8-bit samples at a rate and channel count the byte picks, straight
// into the envelope and the bit decisions. 2: the rest is a count, that many
// doubtful bits and an image, for the setting of doubtful bits by the image's
// structure. 4: the same, for two copies of that image merged: one as it is
// with those bits doubtful, one with them turned the other way. 6: the rest,
// cut where its first two bytes say, is two raw recordings of one side, read
// alone and summed (the alignment of their envelopes, the merge across them).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "front_end.h"
#include "list/image_check.h"
#include "merge.h"
#include "prep.h"
#include "repair.h"
#include "tape_decoder.h"

namespace {

const std::string& ScratchFolder() {
  static const std::string name = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "tolvane-prep-fuzz-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    return folder;
  }();
  return name;
}

std::string Scratch(const char* name, const uint8_t* data, size_t size) {
  const std::string path = ScratchFolder() + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  return path;
}

void RunPrepListing(const std::vector<std::string>& inputs) {
  std::vector<std::string> parameters = inputs;
  parameters.push_back("--list");
  std::ostringstream out, err;
  const int status = RunPrep(parameters, out, err);
  if (status != 1 && status != 2 && status != 3 && status != 0) std::abort();
}

void RunFile(const uint8_t* data, size_t size) { RunPrepListing({Scratch("INPUT.WAV", data, size)}); }

void RunTwoRecordings(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const size_t cut = std::min<size_t>(static_cast<size_t>(data[0] | data[1] << 8) * 16, size - 2);
  RunPrepListing({Scratch("FIRST.RAW", data + 2, cut), Scratch("AGAIN.RAW", data + 2 + cut, size - 2 - cut)});
}

void RunSamples(uint8_t choice, const uint8_t* data, size_t size) {
  static const double Rates[] = {8000, 11025, 22050, 44100, 48000};
  const double rate = Rates[(choice >> 1) % 5];
  const int channels = choice & 0x10 ? 2 : 1;
  const int way = (choice >> 5) & 3;  // the best, the first, the second (where there is one), their average
  const ChannelChoice pick = way == 0   ? ChannelChoice{}
                             : way == 3 ? ChannelChoice{ChannelChoice::Mix}
                                        : ChannelChoice::Channel((way - 1) % channels);
  FrontEnd front(rate, channels, pick, (choice & 0x80) ? 1.05 : 1.0, false);
  const size_t frames = size / static_cast<size_t>(channels);
  // Rings no longer than the input needs: they are most of a run's work to set up.
  const auto envelopeSamples = static_cast<size_t>(static_cast<double>(frames) * front.EnvelopeRate() / rate) + 2;
  TapeDecoder decoder(front.EnvelopeRate(), front.MixHz(), DecoderTuning{}, envelopeSamples);
  std::vector<float> samples(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (static_cast<float>(data[i]) - 128.0f) / 128.0f;
  std::vector<EnvelopeSample> envelope;
  // In uneven pieces, so that block edges fall everywhere.
  for (size_t at = 0; at < frames;) {
    const size_t piece = std::min(frames - at, size_t{1} + (at * 7919) % 3001);
    front.Process(samples.data() + at * static_cast<size_t>(channels), piece, envelope);
    decoder.Push(envelope.data(), envelope.size());
    envelope.clear();
    at += piece;
  }
  decoder.Finish();
  for (const FoundProgram& program : decoder.TakePrograms()) {
    if (!program.Unread.empty()) continue;  // a stretch that could not be read: it has no name to check
    if (program.Complete && program.Image.size() != program.ExpectedSize) std::abort();
    if (program.Name.empty() || !(program.Name.back() & 0x80)) std::abort();
  }
}

void RunRepair(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const size_t count = std::min<size_t>(data[0], (size - 1) / 2);
  std::vector<uint8_t> image(data + 1 + 2 * count, data + size);
  if (image.empty()) return;
  std::vector<uint32_t> doubtful;
  for (size_t k = 0; k < count; ++k)
    doubtful.push_back(static_cast<uint32_t>(data[1 + 2 * k] | data[2 + 2 * k] << 8) % (8 * image.size()));
  const std::vector<uint8_t> asRead = image;
  const StructureFix fix = SetDoubtfulBits(image, doubtful);
  // Changed only into a sound image, and never in length.
  if (image.size() != asRead.size()) std::abort();
  if (fix.Any() ? tolvane_list::CheckImage(image).Outcome != tolvane_list::Verdict::Sound : image != asRead) std::abort();
  // Bits put back where a capture dropped them: the image grows by just the
  // bits lost, or stays as it was.
  // (Small images only: each place tried costs a check of the whole image.)
  const unsigned lost = data[0] % MostLostBits + 1;
  if (asRead.size() * 8 <= lost || asRead.size() > 160) return;
  const size_t read = asRead.size() * 8 - lost;
  std::vector<uint8_t> confidence(read);
  for (size_t k = 0; k < read; ++k) confidence[k] = asRead[k / 8] & (0x80 >> (k % 8)) ? 200 : static_cast<uint8_t>(k * 37);
  // (The places in tape order, the bits put in no more than were lost.)
  std::vector<uint8_t> put = asRead;
  const std::vector<BitsPutBack> places = PutBackLostBits(put, read, lost, confidence);
  unsigned putIn = 0;
  for (size_t k = 0; k < places.size(); ++k) {
    putIn += places[k].Count - places[k].Replaced;
    if (places[k].From > places[k].First || (k > 0 && places[k].First <= places[k - 1].First)) std::abort();
  }
  if (places.empty() ? put != asRead : putIn != lost || put.size() != asRead.size()) std::abort();
  put = asRead;
  const std::optional<BitsPutBack> back = PutBackLostHeaderBits(put, read, confidence);
  if (!back ? put != asRead : 8 * put.size() != read + back->Count - back->Replaced || back->Count > back->Replaced + MostLostBits)
    std::abort();
}

void RunMerge(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const size_t count = std::min<size_t>(data[0], (size - 1) / 2);
  ProgramCopy plain, turned;
  plain.Name = turned.Name = {0xA6};
  plain.Image.assign(data + 1 + 2 * count, data + size);
  if (plain.Image.empty()) return;
  turned.Image = plain.Image;
  for (size_t k = 0; k < count; ++k) {
    const auto bit = static_cast<uint32_t>(static_cast<size_t>(data[1 + 2 * k] | data[2 + 2 * k] << 8) % (8 * plain.Image.size()));
    plain.DoubtfulBits.push_back(bit);
    turned.DoubtfulBits.push_back(bit);
    turned.Image[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
  }
  // Every bit both read clearly agrees: one program, as long as its copies;
  // and each copy alone comes back as it is.
  const std::vector<MergedProgram> merged = MergeCopies({plain, turned});
  if (merged.size() != 1 || merged[0].Result.Image.size() != plain.Image.size()) std::abort();
  const std::vector<MergedProgram> alone = MergeCopies({turned});
  if (alone.size() != 1 || alone[0].Result.Image != turned.Image) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 2)
    RunRepair(data + 1, size - 1);
  else if (data[0] == 4)
    RunMerge(data + 1, size - 1);
  else if (data[0] == 6)
    RunTwoRecordings(data + 1, size - 1);
  else if (data[0] & 1)
    RunSamples(data[0], data + 1, size - 1);
  else
    RunFile(data + 1, size - 1);
  return 0;
}
