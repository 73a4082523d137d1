// The main loop of a run: the silence before the signal, the tape's program
// name, then the program image byte by byte until E_LINE says it is complete.
#pragma once

#include <string_view>

constexpr unsigned HumHz = 50;
// The ZX81 saves from address 16393 (VERSN) up to E_LINE - 1.
constexpr unsigned ImageStartAddress = 16393;

void DecodeTape();
void ScanLeader();
void DecodeName();
void ShowSystemVariable();
// Takes one waiting key, if any, and cancels on Escape.
void PollCancel();

// How a ZX81 character code of the tape name is shown: "?" for those with no sign here.
std::string_view NameCharacter(unsigned code);
