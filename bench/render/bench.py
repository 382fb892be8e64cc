"""Speed and tails of sonabar-render against fluidsynth -F and timidity -Ow on the songs of openttd-openmsx.

CPU is user plus system time of the child processes (resource.getrusage), wall time the steady clock around them.
The end of the sound is the last frame at or above -80 dBFS (1e-4 of full scale, as the player judges it); the
silence left is the file's length past that frame or past the song's last event, whichever comes later (a song
runs to its last event even when its sound ended before). Song lengths (the last event) come from mido.
"""
import glob
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import mido
import numpy as np

SONGS = sorted(glob.glob('/usr/share/games/openttd/baseset/openmsx/*.mid'))
SOUNDFONT = '/usr/share/sounds/sf2/TimGM6mb.sf2'
TIMIDITY_CFG = '/etc/timidity/timgm6mb.cfg'
THRESHOLD = 1e-4 * 32768


def timed(commands):
    """Runs the commands one after another; returns (cpu seconds, wall seconds)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    for command in commands:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime, wall


def tail(path, song_seconds):
    """(file length, end of the sound) in seconds after the song's last event, and the silence left."""
    with wave.open(path) as w:
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).reshape(-1, w.getnchannels())
    loud = np.nonzero(np.abs(x.astype(np.int32)).max(axis=1) >= THRESHOLD)[0]
    end = (loud[-1] + 1) / rate if len(loud) else 0.0
    length = len(x) / rate
    return length - song_seconds, end - song_seconds, length - max(end, song_seconds)


def summary(values):
    return 'median %.2f, max %.2f' % (float(np.median(values)), float(np.max(values)))


def main():
    render = sys.argv[1]
    if len(SONGS) == 0:
        sys.exit('no songs: install openttd-openmsx (scripts/setup --test)')
    for tool in ('fluidsynth', 'timidity'):
        if shutil.which(tool) is None:
            sys.exit(tool + ' is missing: scripts/setup --test installs it')
    work = tempfile.mkdtemp(prefix='bench-render-')
    try:
        out = {name: os.path.join(work, name) for name in ('jobs1', 'jobs', 'fluidsynth', 'timidity')}
        for folder in out.values():
            os.mkdir(folder)
        env_render = [render, '--soundfont', SOUNDFONT]
        stem = lambda song: os.path.splitext(os.path.basename(song))[0]
        # Warm the file cache, so that no contender pays for the first read of the songs and the SoundFont.
        timed([['fluidsynth', '-q', '-F', os.path.join(work, 'warm.wav'), '-r', '44100', SOUNDFONT, SONGS[0]]])

        results = {}
        results['sonabar-render --jobs 1'] = timed([env_render + ['--jobs', '1', '-d', out['jobs1']] + SONGS])
        results['fluidsynth -F, one song after another'] = timed(
            [['fluidsynth', '-q', '-F', os.path.join(out['fluidsynth'], stem(s) + '.wav'), '-r', '44100', SOUNDFONT, s]
             for s in SONGS])
        results['timidity -Ow, one song after another'] = timed(
            [['timidity', '-c', TIMIDITY_CFG, '-s', '44100', '-Ow', '-o', os.path.join(out['timidity'], stem(s) + '.wav'), s]
             for s in SONGS])
        results['sonabar-render, default jobs (%d)' % os.cpu_count()] = timed([env_render + ['-d', out['jobs']] + SONGS])

        song_seconds = {s: mido.MidiFile(s).length for s in SONGS}
        total = sum(song_seconds.values())
        print('%d songs of openttd-openmsx, %.1f min of music, TimGM6mb, %d processors, load average %.1f'
              % (len(SONGS), total / 60, os.cpu_count(), os.getloadavg()[0]))
        print()
        print('| renderer | CPU (s) | wall (s) | times real time |')
        print('|---|---|---|---|')
        for name, (cpu, wall) in results.items():
            print('| %s | %.1f | %.1f | %.0f |' % (name, cpu, wall, total / wall))
        cpu1 = results['sonabar-render --jobs 1'][0]
        fluid_cpu, fluid_wall = results['fluidsynth -F, one song after another']
        timidity_cpu, timidity_wall = results['timidity -Ow, one song after another']
        jobs_wall = [v for k, v in results.items() if k.startswith('sonabar-render, default')][0][1]
        print()
        print('CPU of --jobs 1 against fluidsynth -F: %.2f, against timidity -Ow: %.2f' % (cpu1 / fluid_cpu, cpu1 / timidity_cpu))
        print('wall of default jobs against fluidsynth -F: %.2f, against timidity -Ow: %.2f'
              % (jobs_wall / fluid_wall, jobs_wall / timidity_wall))
        print()
        print('seconds after the last event (%s over the songs):' % 'median and max')
        print('| renderer | file ends | sound ends (-80 dBFS) | silence left |')
        print('|---|---|---|---|')
        ends = {}
        for name, folder in (('sonabar-render', out['jobs1']), ('fluidsynth -F', out['fluidsynth']),
                             ('timidity -Ow', out['timidity'])):
            rows = np.array([tail(os.path.join(folder, stem(s) + '.wav'), song_seconds[s]) for s in SONGS])
            ends[name] = rows[:, 1]
            print('| %s | %s | %s | %s |' % (name, summary(rows[:, 0]), summary(rows[:, 1]), summary(rows[:, 2])))
        difference = np.abs(ends['sonabar-render'] - ends['fluidsynth -F'])
        print()
        print('end of the sound, sonabar-render against fluidsynth -F, per song: difference %s s' % summary(difference))
        same = all(open(os.path.join(out['jobs1'], stem(s) + '.wav'), 'rb').read()
                   == open(os.path.join(out['jobs'], stem(s) + '.wav'), 'rb').read() for s in SONGS)
        print('files of --jobs 1 and of the default jobs identical: %s' % ('yes' if same else 'NO'))
    finally:
        shutil.rmtree(work)


if __name__ == '__main__':
    main()
