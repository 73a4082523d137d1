// Turns the bytes a terminal sends into key codes. Arrow, function and
// paging keys arrive as sequences that start with ESC, and Alt+key as ESC
// followed at once by the key: each is one key of its own, NoCharacterKey,
// never Escape. A lone Escape is only known once no further byte has followed
// it for EscapeWaitMs. Time is passed in, so the rules can be tested without
// waiting.
#pragma once

#include <cstdint>
#include <deque>

constexpr int64_t EscapeWaitMs = 30;
constexpr uint8_t EscapeKey = 27;
// A key that gives no character: an arrow, function or paging key, or Alt
// with another key.
constexpr uint8_t NoCharacterKey = 0;

struct KeyParser {
  enum class ParseStage { Ground, Escape, EscapeEscape, ControlSequence, SingleShift, LinuxFunctionKey };
  ParseStage Stage = ParseStage::Ground;
  int64_t EscapeAtMs = 0;         // when the pending ESC arrived
  std::deque<uint8_t> Keys;       // codes ready to be read, oldest first
};

void ParserFeed(KeyParser& parser, uint8_t byte, int64_t nowMs);
// Settles a pending ESC once EscapeWaitMs have passed: the Escape key, or
// after two of them, one Alt+Escape key.
void ParserTick(KeyParser& parser, int64_t nowMs);
// The input has ended: a pending ESC is settled as if the time had passed.
void ParserEndOfInput(KeyParser& parser);
// Milliseconds until ParserTick can change anything, or -1 when nothing is pending.
int64_t ParserMsUntilDue(const KeyParser& parser, int64_t nowMs);
