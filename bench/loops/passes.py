#!/usr/bin/python3
"""How alike the passes of a looped render are: for a small song of each loop convention, renders the intro and four
passes with sonabar-render (--loops 4 --fade 0) and compares pass 3 and pass 4 with pass 2, sample for sample, and
again at the best shift of up to 70 frames. Passes that are alike only once shifted differ by where FluidSynth's
64-frame blocks fall: the loop's length in frames modulo 64.

Usage: bench/loops/passes.py [SONABAR_RENDER] [SOUNDFONT]
"""
import os
import subprocess
import sys
import tempfile
import wave

import mido
import numpy as np

RENDER = sys.argv[1] if len(sys.argv) > 1 else "build/tools/sonabar-render/sonabar-render"
FONT = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/sounds/sf2/TimGM6mb.sf2"
RATE = 44100


def song(path, start_mark, end_mark, beats, tempo=500000):
    """An intro of one beat, then a loop of `beats` beats of piano chords with reverb, marked by `start_mark` and
    `end_mark` (lists of messages; None: the song's end ends the loop)."""
    mid = mido.MidiFile(ticks_per_beat=480)
    t = mido.MidiTrack()
    mid.tracks.append(t)
    t.append(mido.MetaMessage("set_tempo", tempo=tempo, time=0))
    t.append(mido.Message("program_change", program=0, time=0))
    t.append(mido.Message("control_change", control=91, value=100, time=0))
    t.append(mido.Message("note_on", note=48, velocity=100, time=0))
    t.append(mido.Message("note_off", note=48, velocity=0, time=480))
    for m in start_mark:
        t.append(m)
    for i in range(beats):
        root = [60, 62, 64, 65, 67, 69, 71, 72][i % 8]
        for n in (root, root + 4, root + 7):
            t.append(mido.Message("note_on", note=n, velocity=90, time=0))
        t.append(mido.Message("note_off", note=root, velocity=0, time=400))
        t.append(mido.Message("note_off", note=root + 4, velocity=0, time=0))
        t.append(mido.Message("note_off", note=root + 7, velocity=0, time=0))
        t.append(mido.Message("control_change", control=7, value=100, time=80))
    for m in end_mark or []:
        t.append(m)
    t.append(mido.MetaMessage("end_of_track", time=0))
    mid.save(path)


def cc(number, value):
    return mido.Message("control_change", control=number, value=value, time=0)


CONVENTIONS = {
    "cc111": ([cc(111, 0)], None),
    "cc110": ([cc(110, 0)], [cc(111, 0)]),
    "xmi": ([cc(116, 0)], [cc(117, 127)]),
    "emidi": ([cc(118, 0)], [cc(119, 127)]),
    "marker": ([mido.MetaMessage("marker", text="loopStart", time=0)], [mido.MetaMessage("marker", text="loopEnd", time=0)]),
}


def db(x):
    return 20 * np.log10(np.sqrt(np.mean(x ** 2)) + 1e-12)


def main():
    folder = tempfile.mkdtemp(prefix="sonabar-loops-")
    print(f"{'song':<8} {'tempo':>6} {'loop frames':>11} {'mod 64':>6} {'pass level':>10} {'3 vs 2':>8} {'4 vs 2':>8}"
          f" {'best shift':>10} {'diff there':>10}")
    for tempo in (500000, 480000):
        for name, (start, end) in CONVENTIONS.items():
            path = os.path.join(folder, f"{name}.mid")
            song(path, start, end, 4, tempo)
            out = os.path.join(folder, f"{name}.wav")
            subprocess.run([RENDER, "--no-settings", "--soundfont", FONT, "--loops", "4", "--fade", "0", "--force",
                            "-o", out, path], check=True, stdout=subprocess.DEVNULL)
            with wave.open(out) as w:
                x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).reshape(-1, 2) / 32768.0
            beat = tempo / 1e6
            s = round(beat * RATE)
            l = round(4 * beat * RATE)
            p2 = x[s + l:s + 2 * l]
            inner = slice(100, l - 100)
            best = min((db(x[s + 2 * l + 100 + d:s + 3 * l - 100 + d] - p2[inner]), d) for d in range(-70, 71))
            print(f"{name:<8} {round(60e6 / tempo):>6} {l:>11} {l % 64:>6} {db(p2):>10.1f}"
                  f" {db(x[s + 2 * l:s + 3 * l] - p2):>8.1f} {db(x[s + 3 * l:s + 4 * l] - p2):>8.1f}"
                  f" {best[1]:>10} {best[0]:>10.1f}")


if __name__ == "__main__":
    main()
