/*
 * Feeds terminal bytes with made-up times to a KeyParser and compares the keys that come out, so
 * no real clock or terminal is needed. Time decides what an Escape means: bytes that follow it
 * soon enough form a sequence, while an Escape left alone for EscapeWaitMs is a key itself. Bytes
 * go in first, in order of time, and a tick or the end of input then settles what is still
 * pending.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/keyboard.h"

namespace {

struct Byte {
  uint8_t Value;
  int64_t AtMs;
};

// Feeds bytes at their times, then lets the clock run to `endMs`.
std::vector<uint8_t> Parse(const std::vector<Byte>& bytes, int64_t endMs) {
  KeyParser parser;
  for (const Byte& b : bytes) ParserFeed(parser, b.Value, b.AtMs);
  // Without this tick a trailing Escape would stay pending: at EscapeWaitMs it becomes key 27, one
  // millisecond earlier there is no key yet.
  ParserTick(parser, endMs);
  return {parser.Keys.begin(), parser.Keys.end()};
}

std::vector<Byte> At(int64_t ms, const std::string& text) {
  std::vector<Byte> bytes;
  for (char c : text) bytes.push_back({static_cast<uint8_t>(c), ms});
  return bytes;
}

TEST(KeyParser, SequencesAndTheLoneEscape) {
  struct Case {
    const char* What;
    std::vector<Byte> Bytes;
    int64_t EndMs;
    std::vector<uint8_t> Keys;
  };
  // A whole sequence, however long, gives this one key, so its bytes never reach the program as
  // typed characters.
  constexpr uint8_t None = NoCharacterKey;
  const std::vector<Case> cases = {
      {"ordinary keys", At(0, "a\r"), 100, {'a', 13}},
      {"lone Escape after the quiet time", At(0, "\x1b"), EscapeWaitMs, {27}},
      {"lone Escape not yet known", At(0, "\x1b"), EscapeWaitMs - 1, {}},
      {"arrow key", At(0, "\x1b[A"), 100, {None}},
      {"application cursor key", At(0, "\x1bOB"), 100, {None}},
      {"function key with parameters", At(0, "\x1b[15~"), 100, {None}},
      {"page down", At(0, "\x1b[6~"), 100, {None}},
      {"function key with modifiers", At(0, "\x1b[1;5P"), 100, {None}},
      {"Linux console F1", At(0, "\x1b[[A"), 100, {None}},
      {"key after an arrow", At(0, "\x1b[Cx"), 100, {None, 'x'}},
      {"Alt+x", At(0, "\x1bx"), 100, {None}},
      {"Alt+Enter", At(0, "\x1b\r"), 100, {None}},
      {"Alt+Escape", At(0, "\x1b\x1b"), 100, {None}},
      {"Alt+Up", At(0, "\x1b\x1b[A"), 100, {None}},
      {"Alt+Escape, then a key", At(0, "\x1b\x1bq"), 100, {None, 'q'}},
      {"Escape, a key after the quiet time", {{27, 0}, {'q', EscapeWaitMs}}, 100, {27, 'q'}},
      {"Escape, Escape after the quiet time", {{27, 0}, {27, EscapeWaitMs + 1}}, 100, {27, 27}},
      {"Alt+x in two reads", {{27, 0}, {'x', EscapeWaitMs - 1}}, 100, {None}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.Bytes, c.EndMs), c.Keys) << c.What;
}

TEST(KeyParser, ABracketLongAfterEscapeIsAKey) {
  // Escape pressed alone, then "[" typed later: two keys, not a sequence.
  EXPECT_EQ(Parse({{27, 0}, {'[', EscapeWaitMs + 5}}, 200), (std::vector<uint8_t>{27, '['}));
}

TEST(KeyParser, EndOfInputSettlesAPendingEscape) {
  KeyParser parser;
  ParserFeed(parser, 27, 0);
  // The Escape came at 0 and 10 ms have passed, so that much less is left to wait.
  EXPECT_EQ(ParserMsUntilDue(parser, 10), EscapeWaitMs - 10);
  ParserEndOfInput(parser);
  EXPECT_EQ(std::vector<uint8_t>(parser.Keys.begin(), parser.Keys.end()), std::vector<uint8_t>{27});
  // -1 says that nothing is pending and no wake-up is needed.
  EXPECT_EQ(ParserMsUntilDue(parser, 10), -1);
}

}  // namespace
