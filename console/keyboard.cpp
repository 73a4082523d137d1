#include "console/keyboard.h"

void ParserTick(KeyParser& parser, int64_t nowMs) {
  if (parser.Stage == KeyParser::ParseStage::Escape && nowMs - parser.EscapeAtMs >= EscapeWaitMs) {
    parser.Keys.push_back(EscapeKey);
    parser.Stage = KeyParser::ParseStage::Ground;
  }
}

void ParserEndOfInput(KeyParser& parser) {
  if (parser.Stage == KeyParser::ParseStage::Escape) parser.Keys.push_back(EscapeKey);
  parser.Stage = KeyParser::ParseStage::Ground;
}

int64_t ParserMsUntilDue(const KeyParser& parser, int64_t nowMs) {
  if (parser.Stage != KeyParser::ParseStage::Escape) return -1;
  const int64_t left = parser.EscapeAtMs + EscapeWaitMs - nowMs;
  return left > 0 ? left : 0;
}

void ParserFeed(KeyParser& parser, uint8_t byte, int64_t nowMs) {
  using Stage = KeyParser::ParseStage;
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
      if (byte == '[') {
        parser.Stage = Stage::ControlSequence;
      } else if (byte == 'O') {
        parser.Stage = Stage::SingleShift;
      } else {
        // Escape followed by an ordinary key: both are keys of their own.
        parser.Keys.push_back(EscapeKey);
        parser.Stage = Stage::Ground;
        ParserFeed(parser, byte, nowMs);
      }
      return;
    case Stage::ControlSequence:
      // ESC [ [ x is how the Linux console sends F1 to F5.
      if (byte == '[') {
        parser.Stage = Stage::LinuxFunctionKey;
      } else if (byte >= 0x40 && byte <= 0x7E) {
        parser.Stage = Stage::Ground;  // the final byte ends the sequence
      }
      return;
    case Stage::SingleShift:
    case Stage::LinuxFunctionKey:
      parser.Stage = Stage::Ground;
      return;
  }
}
