#!/usr/bin/python3
"""Compares the sequencer's song length ("status NAME length", ms) with mido's MidiFile.length for generated songs.

Usage: bench/midi/song_length.py BUILD_DIR   (needs BUILD_DIR/tools/sonabar-mci/sonabar-mci)
"""
import os, random, subprocess, sys, tempfile
import mido

def make(path, fmt, tpb, tracks, seed):
    rnd = random.Random(seed)
    mf = mido.MidiFile(type=fmt, ticks_per_beat=tpb)
    for t in range(tracks):
        tr = mido.MidiTrack(); mf.tracks.append(tr)
        for _ in range(rnd.randint(5, 60)):
            kind = rnd.random()
            dt = rnd.choice([0, 1, 7, tpb // 3 or 1, tpb, rnd.randint(0, 4 * tpb)])
            if kind < 0.15:
                tr.append(mido.MetaMessage('set_tempo', tempo=rnd.randint(150000, 2500000), time=dt))
            elif kind < 0.2:
                tr.append(mido.MetaMessage('text', text='x' * rnd.randint(0, 20), time=dt))
            else:
                n = rnd.randint(30, 90)
                tr.append(mido.Message('note_on', channel=t % 16, note=n, velocity=90, time=dt))
                tr.append(mido.Message('note_off', channel=t % 16, note=n, velocity=0, time=rnd.randint(0, tpb)))
        tr.append(mido.MetaMessage('end_of_track', time=rnd.randint(0, 3 * tpb)))
    mf.save(path)
    return mf.length

def main():
    tool = os.path.join(sys.argv[1], 'tools/sonabar-mci/sonabar-mci')
    worst = 0.0
    with tempfile.TemporaryDirectory() as d:
        rows = []
        seed = 0
        for fmt in (0, 1):
            for tpb in (24, 96, 120, 384, 480, 960, 1000, 32767):
                for _ in range(3):
                    seed += 1
                    tracks = 1 if fmt == 0 else random.Random(seed).randint(2, 8)
                    path = os.path.join(d, f's{seed}.mid')
                    expected = make(path, fmt, tpb, tracks, seed) * 1000.0
                    out = subprocess.run([tool, f'open "{path}" type sequencer alias m', 'status m length', 'close m'],
                                         capture_output=True, text=True, env=dict(os.environ, SONABAR_SOUND_CARD='virtual'))
                    got = float(out.stdout.split('\n')[1])
                    diff = abs(got - expected)
                    worst = max(worst, diff)
                    rows.append((fmt, tpb, tracks, expected, got, diff))
        for r in rows:
            print('format %d  tpb %5d  tracks %d  mido %12.3f ms  sonabar %9.0f ms  diff %.3f ms' % r)
        print(f'{len(rows)} files, worst difference {worst:.3f} ms, {"all within 1 ms" if worst <= 1.0 else "NOT all within 1 ms"}')

main()
