#!/usr/bin/python3
"""Song recordings on cold sound servers: where the first note lands, which notes keep their attack, and the tail.

Each run starts a fresh private server (the tests' own start scripts, tests/platform/sound/servers/), lets it sit
idle for a second as a desktop's output does, and records a click song the way the window does it, with
sonabar-mci: open the song and a capture, play, record, ask the song's position once a second until it reaches the
song's length, stop, save. The virtual card's recording of the same song is the reference.

Usage: bench/cold/cold.py [--runs N] [--mci PATH] [--servers virtual,pulseaudio,pipewire] [--keep FOLDER]
"""

import argparse
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

import mido
import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVERS = os.path.join(ROOT, "tests", "platform", "sound", "servers")
SOUNDFONT = os.environ.get("SONABAR_SOUNDFONT", "/usr/share/sounds/sf2/TimGM6mb.sf2")
RATE = 44100
NOTES = 8
NOTE_STEP = RATE // 2  # one note every 0.5 s
ONSET_THRESHOLD = 64  # about -54 dBFS: the first sample louder than this is a note's first frame
ATTACK_TOLERANCE = RATE * 3 // 1000  # a note keeps its attack when it starts within 3 ms of the reference's
SILENT = 32768 * 10 ** (-80 / 20)  # -80 dBFS
SILENT_SPAN = RATE // 10  # 100 ms below -80 dBFS ends the tail


def make_click_song(path):
    """Eight woodblock notes (GM program 115, channel 0), the first at 0 s, one every 0.5 s, each 0.25 s long."""
    song = mido.MidiFile(type=0, ticks_per_beat=480)
    track = mido.MidiTrack()
    song.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=500000, time=0))  # 480 ticks = 0.5 s
    track.append(mido.Message("program_change", channel=0, program=115, time=0))
    for i in range(NOTES):
        track.append(mido.Message("note_on", channel=0, note=76, velocity=110, time=0 if i == 0 else 240))
        track.append(mido.Message("note_off", channel=0, note=76, velocity=64, time=240))
    song.save(path)


class Shell:
    """sonabar-mci fed one command at a time on its standard input, as the window sends them one at a time."""

    def __init__(self, mci, env):
        self.proc = subprocess.Popen([mci], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env, bufsize=1)
        self.lines = queue.Queue()
        for stream, kind in ((self.proc.stdout, "out"), (self.proc.stderr, "err")):
            threading.Thread(target=self._read, args=(stream, kind), daemon=True).start()

    def _read(self, stream, kind):
        for line in stream:
            self.lines.put((kind, line.rstrip("\n")))

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        if command.startswith("sleep "):
            return ""
        while True:
            kind, line = self.lines.get(timeout=30)
            if kind == "out":
                return line
            if line.startswith("error"):
                raise RuntimeError("%s: %s" % (command, line))

    def finish(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


class PrivateServer:
    """A cold private server started by the tests' start script; all of its processes die with this one."""

    def __init__(self, kind, folder):
        self.folder = folder
        script = os.path.join(SERVERS, "start-%s.sh" % kind)
        self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", script, folder],
                                     stdin=subprocess.DEVNULL, env={"PATH": "/usr/bin:/bin"})
        deadline = time.monotonic() + 10
        ready = os.path.join(folder, "ready")
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("%s did not come up: %s" % (kind, self.log()))
            time.sleep(0.02)
        with open(ready) as f:
            self.address = f.read().strip()

    def log(self):
        try:
            with open(os.path.join(self.folder, "log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def leading_number(text):
    digits = ""
    for c in text.strip():
        if not c.isdigit():
            break
        digits += c
    return int(digits) if digits else None


def record(mci, song, target, env, linger_ms=0):
    """Records the song as the window does; returns the seconds from `play` until the position reached the length.
    `linger_ms` keeps recording that much longer, for a reference that surely holds the whole tail."""
    shell = Shell(mci, env)
    try:
        for command in ['open "%s" type sequencer alias midi' % song, "open new type waveaudio alias capture",
                        "set capture time format ms", "set midi time format ms", "play midi", "record capture"]:
            shell.send(command)
        started = time.monotonic()
        length = leading_number(shell.send("status midi length"))
        while True:
            shell.send("sleep 1000")
            position = leading_number(shell.send("status midi position"))
            if position is not None and length is not None and position >= length:
                break
            if time.monotonic() - started > 30:
                raise RuntimeError("the song's position never reached its length %s (last %s)" % (length, position))
        seen = time.monotonic() - started
        if linger_ms:
            shell.send("sleep %d" % linger_ms)
        for command in ["stop capture", 'save capture "%s"' % target, "close all"]:
            shell.send(command)
    finally:
        shell.finish()
    return seen


def load(path):
    with wave.open(path) as w:
        assert (w.getframerate(), w.getsampwidth(), w.getnchannels()) == (RATE, 2, 2), path
        frames = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).reshape(-1, 2)
    return np.abs(frames.astype(np.int32)).max(axis=1)


def first_loud(level):
    loud = np.nonzero(level > ONSET_THRESHOLD)[0]
    return int(loud[0]) if len(loud) else None


def note_onsets(level, first):
    """Each note's first frame: near where it is due after the first note, the first frame well above everything
    of the 10 ms that ended 2 ms before it (the previous note's tail; the 2 ms let an attack rise over a few
    frames). None where no note starts near its place."""
    if first is None:
        return [None] * NOTES
    window, lag = RATE // 100, RATE // 500
    padded = np.concatenate([np.zeros(window + lag, dtype=level.dtype), level])
    before = np.lib.stride_tricks.sliding_window_view(padded, window)[: len(level)].max(axis=1)
    jumps = level > 2 * before + ONSET_THRESHOLD
    onsets = [first]
    for i in range(1, NOTES):
        due = first + i * NOTE_STEP
        lo, hi = max(0, due - NOTE_STEP // 2), min(len(level), due + NOTE_STEP // 2)
        found = np.nonzero(jumps[lo:hi])[0]
        onsets.append(int(lo + found[0]) if len(found) else None)
    return onsets


def tail(level, last_onset):
    """Frames from the last note's first frame until the capture stays below -80 dBFS for 100 ms (or to the file's
    end, when that comes first), and the frames after that to the file's end. The tail is None when the capture
    still sounds at its very end."""
    if last_onset is None:
        return None, None
    loud = np.nonzero(level[last_onset:] >= SILENT)[0]
    # A gap of 100 ms between loud frames ends the tail; otherwise it ends after the last loud frame.
    gaps = np.nonzero(np.diff(loud) > SILENT_SPAN)[0]
    end = int(loud[gaps[0]] + 1) if len(gaps) else int(loud[-1] + 1)
    if last_onset + end >= len(level):
        return None, 0
    return end, len(level) - last_onset - end


def holes(level, first, end):
    """Stretches of at least 5 ms of digital silence inside the song's sound (from the first note to the tail's end):
    the song's own sound never falls to zero there, so each is time the capture filled in or lost."""
    if first is None or end is None or end <= first:
        return 0
    zero = np.concatenate([[False], level[first:end] == 0, [False]])
    edges = np.flatnonzero(np.diff(zero.astype(np.int8)))
    starts, stops = edges[0::2], edges[1::2]
    return int(np.sum(stops - starts >= RATE // 200))


def attack_kept(level, onset, ref_level, ref_onset, offset):
    """A note keeps its attack when it starts within 3 ms of the reference's place (relative to the first note), the
    capture was not already sounding when it began, and its first 10 ms reach at least half the reference's peak
    (a note whose start was dropped begins on its quieter decay)."""
    if onset is None or offset is None or abs(offset) > ATTACK_TOLERANCE or (onset == 0 and ref_onset != 0):
        return False
    span = RATE // 100
    return level[onset:onset + span].max() >= 0.5 * ref_level[ref_onset:ref_onset + span].max()


def analyse(path, reference):
    level = load(path)
    first = first_loud(level)
    onsets = note_onsets(level, first)
    result = {"level": level, "first": first, "onsets": onsets, "offsets": [], "attacks": 0, "due": None,
              "shapes": 0}
    for i in range(NOTES):
        if reference is None:
            offset = 0 if onsets[i] is not None else None
            kept = onsets[i] is not None and onsets[i] > 0
        elif onsets[i] is None or reference["onsets"][i] is None:
            offset, kept = None, False
        else:
            offset = (onsets[i] - first) - (reference["onsets"][i] - reference["first"])
            kept = attack_kept(level, onsets[i], reference["level"], reference["onsets"][i], offset)
        result["offsets"].append(offset)
        result["attacks"] += 1 if kept else 0
    if reference is not None:
        # Where the first note's first frame would be, judged from notes 2 to 8 (their median distance to the first
        # note in the reference): shows how much of the first note is missing, or how late the capture began.
        due = [onsets[i] - (reference["onsets"][i] - reference["first"]) for i in range(1, NOTES)
               if onsets[i] is not None and reference["onsets"][i] is not None]
        result["due"] = int(statistics.median(due)) if due else None
        # Notes whose own start is whole: in their place as judged from notes 2 to 8, at full strength.
        if result["due"] is not None:
            for i in range(NOTES):
                if onsets[i] is not None and reference["onsets"][i] is not None:
                    offset = (onsets[i] - result["due"]) - (reference["onsets"][i] - reference["first"])
                    result["shapes"] += attack_kept(level, onsets[i], reference["level"], reference["onsets"][i],
                                                    offset)
    result["tail"], result["after"] = tail(level, onsets[-1])
    end = None if result["tail"] is None else onsets[-1] + result["tail"]
    result["holes"] = holes(level, first, end)
    return result


def describe(result, reference, seen, whole_tail=None):
    offsets = " ".join("-" if o is None else "%+d" % o for o in result["offsets"])
    if result["tail"] is None:
        tail_text = "tail cut: still sounding at the file's end"
    else:
        tail_text = "tail %d frames" % result["tail"]
        if whole_tail is not None:
            tail_text += " (%s)" % ("whole" if tail_whole(result, whole_tail) else "cut; whole is %d" % whole_tail)
        tail_text += ", then %d frames of silence" % result["after"]
    text = "first note at frame %s" % result["first"]
    if reference is not None:
        text += " (due at %s judged from notes 2-8)" % result["due"]
        text += "; notes with their attack %d/%d (offsets from the reference, relative to the first note: [%s]; " \
                "whole starts relative to notes 2-8: %d/%d)" % (result["attacks"], NOTES, offsets, result["shapes"],
                                                                  NOTES)
    text += "; %d silent holes of 5 ms or more inside the sound" % result["holes"]
    return text + "; %s; the position reached the length after %.1f s" % (tail_text, seen)


def tail_whole(result, whole_tail):
    return result["tail"] is not None and result["tail"] >= whole_tail - RATE // 1000 and result["holes"] == 0


def summary(kind, results, whole_tail, reference_first):
    def figure(name, values, worst):
        values = [v for v in values if v is not None]
        if not values:
            return "%s -" % name
        return "%s median %g, worst %g" % (name, statistics.median(values), worst(values))

    def farthest(values):
        return max(values, key=lambda v: abs(v - reference_first))

    runs = len(results)
    return ("%-10s %d runs: %s; %s; %s; runs with all 8 attacks %d/%d; %s; tails whole %d/%d; runs with silent "
            "holes %d/%d; %s") % (
        kind, runs,
        figure("first-note frame", [r["first"] for r in results], farthest),
        figure("first note due at (from notes 2-8)", [r["due"] for r in results], farthest),
        figure("notes with attack", [r["attacks"] for r in results], min),
        sum(1 for r in results if r["attacks"] == NOTES), runs,
        figure("tail frames", [r["tail"] for r in results], min),
        sum(1 for r in results if whole_tail is not None and tail_whole(r, whole_tail)), runs,
        sum(1 for r in results if r["holes"]), runs,
        figure("silence after the tail", [r["after"] if r["tail"] is not None else None for r in results], max))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "20")))
    parser.add_argument("--mci", default=os.path.join(ROOT, "build", "tools", "sonabar-mci", "sonabar-mci"))
    parser.add_argument("--servers", default="virtual,pulseaudio,pipewire")
    parser.add_argument("--idle", type=float, default=1.0, help="seconds the fresh server sits idle first")
    parser.add_argument("--keep", help="keep the song and the captures in this folder")
    args = parser.parse_args()
    if not os.access(args.mci, os.X_OK):
        sys.exit("no sonabar-mci at %s (build it, or give --mci)" % args.mci)
    if not os.path.exists(SOUNDFONT):
        sys.exit("no SoundFont at %s (set SONABAR_SOUNDFONT)" % SOUNDFONT)

    work = args.keep or tempfile.mkdtemp(prefix="sonabar-cold-")
    os.makedirs(work, exist_ok=True)
    song = os.path.join(work, "clicks.mid")
    make_click_song(song)
    base = dict(os.environ, SONABAR_SOUNDFONT=SOUNDFONT, QT_QPA_PLATFORM="offscreen",
                XDG_STATE_HOME=os.path.join(work, "state"))
    for name in ("PULSE_SERVER", "SONABAR_CARD_SPEED"):
        base.pop(name, None)
    print("sonabar-mci %s, SoundFont %s, song %s" % (args.mci, SOUNDFONT, song))

    reference_path = os.path.join(work, "reference.wav")
    seen = record(args.mci, song, reference_path, dict(base, SONABAR_SOUND_CARD="virtual"))
    reference = analyse(reference_path, None)
    print("reference (virtual card, recorded as the window does): " + describe(reference, None, seen))
    # The whole tail: the same recording on the virtual card, kept running 2 s after the song's end was seen.
    lingering_path = os.path.join(work, "reference-whole-tail.wav")
    seen = record(args.mci, song, lingering_path, dict(base, SONABAR_SOUND_CARD="virtual"), linger_ms=2000)
    whole_tail = analyse(lingering_path, None)["tail"]
    print("whole tail (virtual card, 2 s more before the stop): %s frames" % whole_tail)
    print("(frames are at 44100 Hz; a note keeps its attack when it starts within %d frames of the reference's place)"
          % ATTACK_TOLERANCE)

    summaries = []
    for kind in args.servers.split(","):
        results = []
        for run in range(1, args.runs + 1):
            target = os.path.join(work, "%s-%02d.wav" % (kind, run))
            if kind == "virtual":
                seen = record(args.mci, song, target, dict(base, SONABAR_SOUND_CARD="virtual"))
            else:
                folder = tempfile.mkdtemp(prefix="sonabar-cold-%s-" % kind)
                server = PrivateServer(kind, folder)
                try:
                    time.sleep(args.idle)
                    env = dict(base, SONABAR_SOUND_CARD="pulse", PULSE_SERVER=server.address,
                               PULSE_COOKIE=os.path.join(folder, "home", "cookie"),
                               PULSE_CLIENTCONFIG=os.path.join(folder, "home", "client.conf"))
                    seen = record(args.mci, song, target, env)
                finally:
                    server.stop()
                    shutil.rmtree(folder, ignore_errors=True)
            result = analyse(target, reference)
            results.append(result)
            print("%-10s run %2d: %s" % (kind, run, describe(result, reference, seen, whole_tail)), flush=True)
        summaries.append(summary(kind, results, whole_tail, reference["first"]))
    print()
    for line in summaries:
        print(line)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
