// Turns the bytes a terminal sends into key codes. Arrow and function keys
// arrive as sequences that start with ESC and are swallowed whole; a lone
// Escape is only known once no further byte has followed it for EscapeWaitMs.
// Time is passed in, so the rules can be tested without waiting.
#pragma once

#include <cstdint>
#include <deque>

constexpr int64_t EscapeWaitMs = 30;
constexpr uint8_t EscapeKey = 27;

struct KeyParser {
  enum class ParseStage { Ground, Escape, ControlSequence, SingleShift, LinuxFunctionKey };
  ParseStage Stage = ParseStage::Ground;
  int64_t EscapeAtMs = 0;         // when the pending ESC arrived
  std::deque<uint8_t> Keys;       // codes ready to be read, oldest first
};

void ParserFeed(KeyParser& parser, uint8_t byte, int64_t nowMs);
// Turns a pending ESC into the Escape key once EscapeWaitMs have passed.
void ParserTick(KeyParser& parser, int64_t nowMs);
// The input has ended: a pending ESC is the Escape key.
void ParserEndOfInput(KeyParser& parser);
// Milliseconds until ParserTick can change anything, or -1 when nothing is pending.
int64_t ParserMsUntilDue(const KeyParser& parser, int64_t nowMs);
