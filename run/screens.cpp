/*
 * Prints the title, the intro and the decoding screen as plain lines from the cursor down, and
 * overwrites single fields later. Both screens read InputName and OutputName, so these must be set
 * first. ShowIntro holds the run until a line is entered.
 */
#include "run/screens.h"

#include <string>

#include "console/console.h"
#include "run/run_program.h"

namespace {

void Line(std::string_view text) {
  WriteText(text);
  EndLine();
}

void EmptyLines(int count) {
  for (int i = 0; i < count; ++i) EndLine();
}

void ShowTitle() {
  Line("*** TOLVANE ***");
  Line(NoticeLine);
  Line("       Version 3.0");
  EmptyLines(2);
}

}  // namespace

void PlaceAt(FieldPosition field) { PlaceCursor(field.Column, field.Row); }

void WriteField(FieldPosition field, unsigned value) {
  WriteNumberAt(field.Column, field.Row, value, "]");  // this runs after every byte
}

void ShowIntro() {
  ShowTitle();
  Line("Input file  : '" + InputName + "'");
  Line("Output file : '" + OutputName + "'");
  EmptyLines(2);
  Line("Notes:");
  Line("------");
  EmptyLines(1);
  Line("This decoder will take a RAW file recorded at");
  Line("22050Hz 8 Bit Mono (unsigned) and decode its");
  Line("ZX81 tape signal to generate the required .P");
  Line("image file as used on Xtender and other, ZX81");
  Line("emulators.");
  Line("You can now port your old tapes over to the PC!");
  Line("The signal should be cleaned up and normalised");
  Line("(gain maximised) before running on this decoder.");
  EmptyLines(1);
  Line("Press Escape to cancel processing of files.");
  EmptyLines(2);
  WriteText("Hit enter to start  -->");
  ReadInputLine();
  ClearScreen();
}

// The fields are later filled in by fixed column and row, so adding or dropping a line here moves
// the labels away from their values. The title takes five lines, which puts the tape name on the
// ninth.
void ShowDecodingScreen() {
  ShowTitle();
  Line("Decoding '" + InputName + "' and writing '" + OutputName + "' - ready for Xtender.");
  EmptyLines(2);
  Line("ZX81 Tape Name: []");
  EmptyLines(1);
  // "Scanning File]" is 14 characters, exactly covered later by "Processing]" and its three
  // spaces.
  Line("Status: [Scanning File]");
  EmptyLines(1);
  Line("Expected file size: [0]");
  EmptyLines(1);
  WriteText("Bytes written: [0]");
}
