#include "console/speaker.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdarg>

namespace {

// ALSA's library is loaded by the first tone, not when the program starts:
// a quiet run never pays for it, and a machine without it is simply silent.
struct AlsaLibrary {
  decltype(&snd_lib_error_set_handler) SetErrorHandler;
  decltype(&snd_pcm_open) Open;
  decltype(&snd_pcm_set_params) SetParams;
  decltype(&snd_pcm_close) Close;
  decltype(&snd_pcm_drop) Drop;
  decltype(&snd_pcm_prepare) Prepare;
  decltype(&snd_pcm_avail_update) AvailUpdate;
  decltype(&snd_pcm_writei) WriteFrames;
  decltype(&snd_pcm_recover) Recover;
};
AlsaLibrary Alsa;

template <typename Function>
bool Find(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

bool LoadAlsa() {
  void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  if (Find(library, "snd_lib_error_set_handler", Alsa.SetErrorHandler) && Find(library, "snd_pcm_open", Alsa.Open) &&
      Find(library, "snd_pcm_set_params", Alsa.SetParams) && Find(library, "snd_pcm_close", Alsa.Close) &&
      Find(library, "snd_pcm_drop", Alsa.Drop) && Find(library, "snd_pcm_prepare", Alsa.Prepare) &&
      Find(library, "snd_pcm_avail_update", Alsa.AvailUpdate) && Find(library, "snd_pcm_writei", Alsa.WriteFrames) &&
      Find(library, "snd_pcm_recover", Alsa.Recover)) {
    return true;
  }
  dlclose(library);
  return false;
}

constexpr unsigned Rate = 48000;
constexpr unsigned LatencyUs = 40000;   // the device's buffer
constexpr int64_t LeadUs = 25000;       // how far ahead of the clock the tone is written
constexpr int16_t Amplitude = 6000;

snd_pcm_t* Pcm = nullptr;
unsigned ToneHz = 0;
unsigned Phase = 0;                     // 0..Rate-1: position within one period, in Rate steps
int64_t StreamStartUs = 0;              // when the frames written so far began to play
int64_t FramesWritten = 0;

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

void RestartStream(int64_t nowUs) {
  Alsa.Drop(Pcm);
  Alsa.Prepare(Pcm);
  StreamStartUs = nowUs;
  FramesWritten = 0;
}

// A square wave from an integer phase counter: the average frequency is exact
// and a change of frequency keeps the phase, so it does not click.
void FillTone(int16_t* frames, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    frames[i] = Phase < Rate / 2 ? Amplitude : static_cast<int16_t>(-Amplitude);
    Phase += ToneHz;
    if (Phase >= Rate) Phase -= Rate;
  }
}

}  // namespace

void SpeakerOpen() {
  if (!LoadAlsa()) return;
  Alsa.SetErrorHandler(IgnoreAlsaError);
  if (Alsa.Open(&Pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
    Pcm = nullptr;
    return;
  }
  if (Alsa.SetParams(Pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, Rate, 1,
                         LatencyUs) < 0) {
    Alsa.Close(Pcm);
    Pcm = nullptr;
  }
}

void SpeakerClose() {
  if (Pcm == nullptr) return;
  Alsa.Drop(Pcm);
  Alsa.Close(Pcm);
  Pcm = nullptr;
  ToneHz = 0;
}

bool SpeakerPresent() { return Pcm != nullptr; }

void SpeakerSetTone(unsigned hz, int64_t nowUs) {
  if (Pcm == nullptr || hz == ToneHz) {
    SpeakerFeed(nowUs);
    return;
  }
  const bool wasSilent = ToneHz == 0;
  ToneHz = hz;
  if (hz == 0) {
    Alsa.Drop(Pcm);  // silent at once, not after the buffered lead
    return;
  }
  if (wasSilent) {
    Phase = 0;
    RestartStream(nowUs);
  }
  SpeakerFeed(nowUs);
}

void SpeakerFeed(int64_t nowUs) {
  if (Pcm == nullptr || ToneHz == 0) return;
  int64_t due = (nowUs - StreamStartUs + LeadUs) * Rate / 1000000 - FramesWritten;
  std::array<int16_t, 1024> frames{};
  for (int tries = 0; due > 0 && tries < 64; ++tries) {
    const snd_pcm_sframes_t room = Alsa.AvailUpdate(Pcm);
    if (room < 0) {
      RestartStream(nowUs);  // an underrun: start again from now
      due = LeadUs * Rate / 1000000;
      continue;
    }
    const auto count = static_cast<size_t>(std::min<int64_t>({due, room, int64_t{frames.size()}}));
    if (count == 0) return;
    FillTone(frames.data(), count);
    const snd_pcm_sframes_t written = Alsa.WriteFrames(Pcm, frames.data(), count);
    if (written == -EAGAIN) return;
    if (written < 0) {
      if (Alsa.Recover(Pcm, static_cast<int>(written), 1) < 0) return;
      RestartStream(nowUs);
      due = LeadUs * Rate / 1000000;
      continue;
    }
    FramesWritten += written;
    due -= written;
  }
}
