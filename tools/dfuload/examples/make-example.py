#!/usr/bin/env python3
"""Makes the example firmware image that `./run demo` flashes: 28000 bytes of made-up firmware
(a header naming it, then a reproducible pseudo-random body), written raw to the file given.

The shipped example-firmware.dfu was made with
    python3 make-example.py example-firmware.dfu
    dfuload suffix example-firmware.dfu --add --vid 6666 --pid ffff
so it carries a DFU 1.1 suffix for vendor 0x6666, any product, any release.
"""
import struct
import sys

SIZE = 28000            # not a multiple of the device's 1024-byte blocks: the last one is short
HEADER = b"VARNOKDFU example firmware 1.0\0"


def body(length, seed=0x2A0BB37D):
    out = bytearray()
    state = seed
    while len(out) < length:
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF    # the C library's old LCG
        out += struct.pack("<H", state >> 16)
    return bytes(out[:length])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-example.py OUTPUT")
    image = HEADER + body(SIZE - len(HEADER))
    with open(sys.argv[1], "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()
