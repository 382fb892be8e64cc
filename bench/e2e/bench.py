#!/usr/bin/python3
"""Sonabar's end-to-end figures, each beside an anchor measured in the same run, printed as one table.

Usage: bench/e2e/bench.py BENCH_BUILD_DIR [OTHER_BUILD_DIR...]   (bench/run builds the programs and calls this)
With several builds (another version's, built the same way), each figure is taken of every build in turn, in one run,
so that the machine's load falls alike on all; a table per build follows.
"""
import os
import queue
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

import mido
import numpy as np

SOUNDFONT = os.environ.get("SONABAR_SOUNDFONT", "/usr/share/sounds/sf2/TimGM6mb.sf2")
RATE = 44100
SONG_SECONDS_WANTED = 30
HOUR_SPEED = float(os.environ.get("BENCH_HOUR_SPEED", "150"))
STARTUP_RUNS = int(os.environ.get("BENCH_STARTUP_RUNS", "15"))
# The commands the window sends for a song recording, in its order (close all, open, seek, format, song, play, record).
FORMAT = "set capture alignment 4 bitspersample 16 samplespersec 44100 channels 2 bytespersec 176400"


def make_song(path):
    """A four-track song of about 30 s with two tempo changes; the first note comes after a one-beat rest."""
    rnd = random.Random(9)
    mf = mido.MidiFile(type=1, ticks_per_beat=480)
    conductor = mido.MidiTrack()
    mf.tracks.append(conductor)
    conductor.append(mido.MetaMessage("set_tempo", tempo=500000, time=0))
    conductor.append(mido.MetaMessage("set_tempo", tempo=400000, time=480 * 16))
    conductor.append(mido.MetaMessage("set_tempo", tempo=600000, time=480 * 32))
    beats = 64
    for channel, program, low, high, steps in [(0, 0, 60, 84, [240, 480]), (1, 33, 36, 52, [480, 960]),
                                               (2, 48, 55, 72, [960, 1920])]:
        track = mido.MidiTrack()
        mf.tracks.append(track)
        track.append(mido.Message("program_change", channel=channel, program=program, time=0))
        tick, rest = 0, 480
        while tick + 1920 <= 480 * beats:
            note, length = rnd.randint(low, high), rnd.choice(steps)
            track.append(mido.Message("note_on", channel=channel, note=note, velocity=rnd.randint(70, 115), time=rest))
            track.append(mido.Message("note_off", channel=channel, note=note, velocity=64, time=length))
            tick += rest + length
            rest = 0
    mf.save(path)
    return mido.MidiFile(path).length


class Shell:
    """sonabar-mci fed one command at a time on its standard input, as the window sends them one at a time."""

    def __init__(self, build, env, wrap=()):
        self.proc = subprocess.Popen(list(wrap) + [mci_path(build)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(self.proc.stdout, "out"), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, "err"), daemon=True).start()

    def _read(self, stream, kind):
        for line in stream:
            self.lines.put((kind, line.rstrip("\n")))

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        while True:
            kind, line = self.lines.get(timeout=120)
            if kind == "out":
                return line
            if line.startswith("error"):
                raise RuntimeError("%s: %s" % (command, line))

    def finish(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=120)


def mci_path(build):
    return os.path.join(build, "sonabar", "tools", "sonabar-mci", "sonabar-mci")


def base_env(speed=1):
    env = dict(os.environ)
    env.update(SONABAR_SOUND_CARD="virtual", SONABAR_SOUNDFONT=SOUNDFONT, SONABAR_CARD_SPEED=str(speed),
               QT_QPA_PLATFORM="offscreen")
    return env


def leading_number(text):
    digits = ""
    for c in text.strip():
        if not (c.isdigit() or c == "."):
            break
        digits += c
    return float(digits or 0)


def time_report(path):
    fields = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().rpartition(": ")
            fields[key] = value
    return fields


def record_song(build, song, target, work):
    """The main use at card speed 1, as the window does it: the monitor looks at the song every second."""
    report = os.path.join(work, "record.time")
    start = time.monotonic()
    shell = Shell(build, base_env(), wrap=["/usr/bin/time", "-v", "-o", report])
    for command in ["close all", "open new type waveaudio alias capture", "seek capture to start", FORMAT,
                    'open "%s" type sequencer alias midi' % song, "play midi", "record capture"]:
        shell.send(command)
    while True:
        time.sleep(1.0)
        length = leading_number(shell.send("status midi length"))
        if length and leading_number(shell.send("status midi position")) >= length:
            break
    for command in ["stop capture", "stop midi", 'save capture "%s"' % target, "close all"]:
        shell.send(command)
    shell.finish()
    wall = time.monotonic() - start
    fields = time_report(report)
    cpu = float(fields["User time (seconds)"]) + float(fields["System time (seconds)"])
    return wall, cpu


def render_reference(song, target, work, name):
    report = os.path.join(work, name + ".time")
    subprocess.run(["/usr/bin/time", "-v", "-o", report, "fluidsynth", "-q", "-n", "-i", "-r", str(RATE), "-F",
                    target, SOUNDFONT, song], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fields = time_report(report)
    return float(fields["User time (seconds)"]) + float(fields["System time (seconds)"])


def load(path):
    with wave.open(path) as w:
        assert (w.getframerate(), w.getsampwidth(), w.getnchannels()) == (RATE, 2, 2), path
        return np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).reshape(-1, 2).astype(np.float64)


def onset(x, threshold=64):
    loud = np.nonzero(np.abs(x).max(axis=1) > threshold)[0]
    return int(loud[0]) if len(loud) else -1


def correlation(a, b, frames):
    n = min(frames, len(a), len(b))
    return float(np.corrcoef(a[:n].ravel(), b[:n].ravel())[0, 1])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def hour_of_capture(build, work):
    """One hour of capture on a raised card speed: resident memory after a minute and after the hour, then the save
    of the hour against cp of the saved file."""
    target = os.path.join(work, "hour.wav")
    shell = Shell(build, base_env(HOUR_SPEED))
    for command in ["open new type waveaudio alias capture", FORMAT, "record capture"]:
        shell.send(command)
    rss = {}
    for mark_ms in (60 * 1000, 3600 * 1000):
        while leading_number(shell.send("status capture position")) < mark_ms:
            time.sleep(0.05)
        rss[mark_ms] = rss_kib(shell.proc.pid)
    shell.send("stop capture")
    captured_ms = leading_number(shell.send("status capture length"))
    start = time.monotonic()
    shell.send('save capture "%s"' % target)
    save_seconds = time.monotonic() - start
    shell.send("close all")
    shell.finish()
    copy = os.path.join(work, "hour-copy.wav")
    start = time.monotonic()
    subprocess.run(["cp", target, copy], check=True)
    cp_seconds = time.monotonic() - start
    size = os.path.getsize(target)
    os.remove(target)
    os.remove(copy)
    return rss[60 * 1000], rss[3600 * 1000], save_seconds, cp_seconds, size, captured_ms


def startup(program, env):
    start = time.monotonic_ns()
    out = subprocess.run([program], env=env, capture_output=True, text=True, timeout=60, check=True).stdout
    shown = int(out.split("shown ", 1)[1].split()[0])
    return (shown - start) / 1e6


def table(build, song_seconds, due, wall, cpu, ref_cpu, corr, ref_corr, aligned, onset_a, onset_b, rss_minute,
          rss_hour, save_s, cp_s, size, captured_ms, rec_ms, bare_ms):
    rows = [
        ("MIDI-to-WAVE recording, wall time (s)", "%.2f" % wall, "song length", "%.2f" % song_seconds,
         "%.3f" % (wall / song_seconds)),
        ("CPU of sonabar-mci over that recording (s)", "%.2f" % cpu, "fluidsynth -F, same song and SoundFont",
         "%.2f" % ref_cpu, "%.2f" % (cpu / ref_cpu)),
        ("correlation with fluidsynth -F's file, same timeline", "%.4f" % corr, "fluidsynth -F run twice",
         "%.4f" % ref_corr, "-"),
        ("correlation, shifted by the onset offset", "%.4f" % aligned, "fluidsynth -F run twice", "%.4f" % ref_corr,
         "-"),
        ("first-note onset (frame; due at %d)" % due, "%d" % onset_a, "fluidsynth -F's onset", "%d" % onset_b,
         "%+d frames" % (onset_a - onset_b)),
        ("resident memory after 1 h of capture (MiB)", "%.1f" % (rss_hour / 1024), "after 1 min of capture",
         "%.1f" % (rss_minute / 1024), "%.2f" % (rss_hour / rss_minute)),
        ("save of 1 h of capture, %.0f MB (s)" % (size / 1e6), "%.2f" % save_s, "cp of the saved file",
         "%.2f" % cp_s, "%.2f" % (save_s / cp_s)),
        ("start-up to the shown window, median of %d (ms)" % STARTUP_RUNS, "%.0f" % statistics.median(rec_ms),
         "bare Qt window", "%.0f" % statistics.median(bare_ms),
         "%.2f" % (statistics.median(rec_ms) / statistics.median(bare_ms))),
    ]
    head = ("figure", "Sonabar", "anchor", "anchor value", "ratio")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
    line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
    print("Build: %s" % build)
    print(line(head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print()
    print("Song: %.2f s, 4 tracks, 2 tempo changes, first note due at frame %d; correlations over song + 1 s; "
          "onset: first frame above 64 of 32767." % (song_seconds, due))
    print("Hour of capture at card speed %g: %.0f ms captured. Start-up on QT_QPA_PLATFORM=offscreen, "
          "min %.0f / %.0f ms (Sonabar / bare)." % (HOUR_SPEED, captured_ms, min(rec_ms), min(bare_ms)))
    print()


def main():
    builds = [os.path.abspath(b) for b in (sys.argv[1:] or ["build-bench-e2e"])]
    work = tempfile.mkdtemp(prefix="sonabar-bench-e2e-")
    loads = [os.getloadavg()[0]]
    try:
        song = os.path.join(work, "song.mid")
        song_seconds = make_song(song)
        due = RATE // 2  # every track rests one beat at 120 beats a minute
        reference = os.path.join(work, "reference.wav")
        ref_cpu = render_reference(song, reference, work, "reference")
        again = os.path.join(work, "reference-again.wav")
        render_reference(song, again, work, "reference-again")
        b, b2 = load(reference), load(again)
        frames = int((song_seconds + 1) * RATE)
        ref_corr = correlation(b2, b, frames)
        onset_b = onset(b)
        figures = {build: {} for build in builds}
        for build in builds:
            captured = os.path.join(work, "capture.wav")
            wall, cpu = record_song(build, song, captured, work)
            a = load(captured)
            corr = correlation(a, b, frames)
            onset_a = onset(a)
            shift = onset_b - onset_a
            aligned = correlation(a[max(0, -shift):], b[max(0, shift):], frames) if shift else corr
            figures[build].update(wall=wall, cpu=cpu, corr=corr, aligned=aligned, onset_a=onset_a)
            loads.append(os.getloadavg()[0])
        for build in builds:
            rss_minute, rss_hour, save_s, cp_s, size, captured_ms = hour_of_capture(build, work)
            figures[build].update(rss_minute=rss_minute, rss_hour=rss_hour, save_s=save_s, cp_s=cp_s, size=size,
                                  captured_ms=captured_ms)
            loads.append(os.getloadavg()[0])
        env = base_env()
        for build in builds:
            figures[build].update(rec_ms=[], bare_ms=[])
        for _ in range(STARTUP_RUNS):
            for build in builds:
                figures[build]["bare_ms"].append(startup(os.path.join(build, "startup_bare"), env))
                figures[build]["rec_ms"].append(startup(os.path.join(build, "startup_rec"), env))
        loads.append(os.getloadavg()[0])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for build in builds:
        table(build, song_seconds, due, ref_cpu=ref_cpu, ref_corr=ref_corr, onset_b=onset_b, **figures[build])
    print("Load average (1 min) over the run: %s on %d processors." % (
        ", ".join("%.1f" % l for l in loads), os.cpu_count()))


if __name__ == "__main__":
    main()
