#!/usr/bin/env python3
"""Writes examples/HELLO.P: a small ZX81 BASIC program, as a ZX81 would save it.

    10 REM TOLVANE EXAMPLE
    20 PRINT "HELLO FROM TAPE"
    30 PRINT "IT LOADED AGAIN"

The image holds the system variables from 16393 (VERSN) to 16508, the program
from 16509, a collapsed display file (25 NEWLINEs), the empty variables area
(0x80) and ends just before E_LINE, like every saved program.
"""
import struct
import sys

CODES = {' ': 0, '"': 11, '$': 13, ':': 14, '?': 15, '(': 16, ')': 17, '>': 18, '<': 19,
         '=': 20, '+': 21, '-': 22, '*': 23, '/': 24, ';': 25, ',': 26, '.': 27}
CODES.update({str(d): 28 + d for d in range(10)})
CODES.update({chr(ord('A') + i): 38 + i for i in range(26)})
REM, PRINT, NEWLINE = 0xEA, 0xF5, 0x76


def text(s):
    return bytes(CODES[c] for c in s)


def line(number, body):
    body = body + bytes([NEWLINE])
    return struct.pack('>H', number) + struct.pack('<H', len(body)) + body


def main(path):
    program = (line(10, bytes([REM]) + text('TOLVANE EXAMPLE'))
               + line(20, bytes([PRINT]) + text('"HELLO FROM TAPE"'))
               + line(30, bytes([PRINT]) + text('"IT LOADED AGAIN"')))
    d_file = 16509 + len(program)
    vars_ = d_file + 25
    e_line = vars_ + 1
    sysvars = bytearray(16509 - 16393)

    def word(address, value):
        struct.pack_into('<H', sysvars, address - 16393, value)

    word(16394, 30)            # E_PPC: the current line
    word(16396, d_file)        # D_FILE
    word(16398, d_file + 1)    # DF_CC
    word(16400, vars_)         # VARS
    word(16404, e_line)        # E_LINE
    word(16406, e_line + 4)    # CH_ADD
    word(16410, e_line + 5)    # STKBOT
    word(16412, e_line + 5)    # STKEND
    word(16415, 16477)         # MEM: the calculator's memory, MEMBOT
    sysvars[16418 - 16393] = 2         # DF_SZ
    word(16419, 30)            # S_TOP
    word(16421, 0xFFFF)        # LAST_K
    sysvars[16424 - 16393] = 55        # MARGIN (50 Hz)
    word(16425, d_file)        # NXTLIN
    word(16436, 0xF000)        # FRAMES, counting down from 65535
    sysvars[16440 - 16393] = 0xBC      # PR_CC
    word(16441, 0x1821)        # S_POSN
    sysvars[16443 - 16393] = 0x40      # CDFLAG: SLOW mode
    sysvars[16476 - 16393] = NEWLINE   # the end of the printer buffer
    display = bytes([NEWLINE] * 25)
    image = bytes(sysvars) + program + display + bytes([0x80])
    assert len(image) == e_line - 16393
    with open(path, 'wb') as out:
        out.write(image)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'examples/HELLO.P')
