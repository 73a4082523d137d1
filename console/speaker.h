// The speaker: a square tone through the sound card, held until changed.
// Without a sound device every call does nothing. The device is fed from the
// program's own thread: by the tone calls and, during waits, by the console's
// WaitMs, which calls SpeakerFeed often enough to keep the sound going.
#pragma once

#include <cstdint>

void SpeakerOpen();
void SpeakerClose();
bool SpeakerPresent();
// hz 0 is silence.
void SpeakerSetTone(unsigned hz, int64_t nowUs);
// Writes the tone up to the present moment plus a short lead.
void SpeakerFeed(int64_t nowUs);
