#!/usr/bin/env bash
# Records a generated multi-track song through the virtual card in real time and compares it with fluidsynth -F:
# first-note offset, correlation, and CPU seconds per second of song. Usage: bench/midi/fidelity.sh BUILD_DIR
set -euo pipefail
build=$1
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
sf=${SONABAR_SOUNDFONT:-/usr/share/sounds/sf2/TimGM6mb.sf2}
/usr/bin/python3 - "$dir/song.mid" <<'PY'
import sys, random, mido
rnd = random.Random(3); mf = mido.MidiFile(type=1, ticks_per_beat=480)
t0 = mido.MidiTrack(); mf.tracks.append(t0); t0.append(mido.MetaMessage('set_tempo', tempo=400000, time=0))
for ch, prog in enumerate([0, 33, 48, 24, 73]):
    tr = mido.MidiTrack(); mf.tracks.append(tr); tr.append(mido.Message('program_change', channel=ch, program=prog, time=0))
    first = True
    while sum(m.time for m in tr) < 480 * 20:
        n = rnd.randint(40, 84); tr.append(mido.Message('note_on', channel=ch, note=n, velocity=rnd.randint(60, 120), time=(117 if first and ch == 0 else rnd.choice([0, 120, 240]))))
        first = False
        tr.append(mido.Message('note_off', channel=ch, note=n, velocity=0, time=rnd.choice([120, 240, 480])))
print(mido.MidiFile(sys.argv[1]).length if False else mf.save(sys.argv[1]) or mido.MidiFile(sys.argv[1]).length)
PY
len_ms=$(SONABAR_SOUND_CARD=virtual "$build/tools/sonabar-mci/sonabar-mci" "open \"$dir/song.mid\" type sequencer alias m" "status m length" | tail -1)
echo "song length: $len_ms ms"
/usr/bin/time -f "sonabar cpu: %U user %S sys, %e s wall" env SONABAR_SOUND_CARD=virtual SONABAR_SOUNDFONT="$sf" \
  "$build/tools/sonabar-mci/sonabar-mci" "open new type waveaudio alias c" "open \"$dir/song.mid\" type sequencer alias m" \
  "play m" "record c" "sleep $((len_ms + 3000))" "stop c" "save c \"$dir/cap.wav\"" "close all" >/dev/null
/usr/bin/time -f "fluidsynth -F cpu: %U user %S sys, %e s wall" fluidsynth -q -F "$dir/ref.wav" -r 44100 "$sf" "$dir/song.mid" >/dev/null 2>&1
/usr/bin/time -f "fluidsynth -F cpu: %U user %S sys, %e s wall" fluidsynth -q -F "$dir/ref.wav" -r 44100 "$sf" "$dir/song.mid" 2>&1 | tail -1
/usr/bin/python3 - "$dir/cap.wav" "$dir/ref.wav" "$len_ms" <<'PY'
import sys, wave, numpy as np
def load(p):
    w = wave.open(p); x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).reshape(-1, 2).astype(float); return x
a, b = load(sys.argv[1]), load(sys.argv[2])
def onset(x): return int(np.argmax(np.abs(x[:, 0]) > 64))
print('first note onset: capture %d, fluidsynth -F %d, difference %d samples' % (onset(a), onset(b), onset(a) - onset(b)))
n = int(int(sys.argv[3]) * 44.1) + 44100
n = min(n, len(a), len(b))
c = np.corrcoef(a[:n].ravel(), b[:n].ravel())[0, 1]
d = onset(b) - onset(a)
if d > 0:
    cs = np.corrcoef(a[:n - d].ravel(), b[d:n].ravel())[0, 1]
    print("correlation with the capture shifted by %d samples: %.5f" % (d, cs))
print('correlation over %d frames (song + 1 s): %.5f' % (n, c))
PY
