#!/usr/bin/python3
"""Writes data/assets/preheat-alarm.wav: three short 880 Hz beeps, 16-bit mono, 22050 Hz (about 0.75 s).

The shipped file was made with this script; run it again only to change the sound.
"""
import math
import struct
import sys
import wave

RATE = 22050
FREQ = 880.0
BEEP_S = 0.15
GAP_S = 0.1
BEEPS = 3
AMPLITUDE = 0.6
FADE_S = 0.01  # edges ramped so the beeps do not click


def samples():
    for b in range(BEEPS):
        n = int(BEEP_S * RATE)
        fade = int(FADE_S * RATE)
        for i in range(n):
            env = min(1.0, i / fade, (n - 1 - i) / fade)
            yield AMPLITUDE * env * math.sin(2 * math.pi * FREQ * i / RATE)
        if b < BEEPS - 1:
            for _ in range(int(GAP_S * RATE)):
                yield 0.0


def main(path):
    frames = b"".join(struct.pack("<h", int(round(s * 32767))) for s in samples())
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "data/assets/preheat-alarm.wav")
