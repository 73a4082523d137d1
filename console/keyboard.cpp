#include "console/keyboard.h"

namespace {

using Stage = KeyParser::ParseStage;

bool Pending(const KeyParser& parser) { return parser.Stage == Stage::Escape || parser.Stage == Stage::EscapeEscape; }

// A key is complete: back to ground with its code queued.
void Complete(KeyParser& parser, uint8_t code) {
  parser.Keys.push_back(code);
  parser.Stage = Stage::Ground;
}

void Settle(KeyParser& parser) {
  if (parser.Stage == Stage::Escape) Complete(parser, EscapeKey);
  if (parser.Stage == Stage::EscapeEscape) Complete(parser, NoCharacterKey);  // Alt+Escape
}

}  // namespace

void ParserTick(KeyParser& parser, int64_t nowMs) {
  if (Pending(parser) && nowMs - parser.EscapeAtMs >= EscapeWaitMs) Settle(parser);
}

void ParserEndOfInput(KeyParser& parser) {
  Settle(parser);
  parser.Stage = Stage::Ground;
}

int64_t ParserMsUntilDue(const KeyParser& parser, int64_t nowMs) {
  if (!Pending(parser)) return -1;
  const int64_t left = parser.EscapeAtMs + EscapeWaitMs - nowMs;
  return left > 0 ? left : 0;
}

void ParserFeed(KeyParser& parser, uint8_t byte, int64_t nowMs) {
  ParserTick(parser, nowMs);
  switch (parser.Stage) {
    case Stage::Ground:
      if (byte == EscapeKey) {
        parser.Stage = Stage::Escape;
        parser.EscapeAtMs = nowMs;
      } else {
        parser.Keys.push_back(byte);
      }
      return;
    case Stage::Escape:
    case Stage::EscapeEscape:
      // Within the quiet time: a sequence (after ESC ESC, an Alt one), or Alt with a key.
      if (byte == '[') {
        parser.Stage = Stage::ControlSequence;
      } else if (byte == 'O') {
        parser.Stage = Stage::SingleShift;
      } else if (byte == EscapeKey && parser.Stage == Stage::Escape) {
        parser.Stage = Stage::EscapeEscape;
      } else if (parser.Stage == Stage::EscapeEscape) {
        // Alt+Escape, then a key of its own.
        Complete(parser, NoCharacterKey);
        ParserFeed(parser, byte, nowMs);
      } else {
        Complete(parser, NoCharacterKey);  // Alt+key
      }
      return;
    case Stage::ControlSequence:
      // ESC [ [ x is how the Linux console sends F1 to F5.
      if (byte == '[') {
        parser.Stage = Stage::LinuxFunctionKey;
      } else if (byte >= 0x40 && byte <= 0x7E) {
        Complete(parser, NoCharacterKey);  // the final byte ends the sequence
      }
      return;
    case Stage::SingleShift:
    case Stage::LinuxFunctionKey:
      Complete(parser, NoCharacterKey);
      return;
  }
}
