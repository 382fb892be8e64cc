"""What a song costs sonabar-render with big SoundFonts, against fluidsynth -F with the same SoundFont.

Two measures for each SoundFont (TimGM6mb, FluidR3_GM from fluid-soundfont-gm, MuseScore_General_Full.sf3 from
musescore-general-soundfont):
1. The cost of a song after the first: sonabar-render --jobs 1 on 21 copies of a one-second song; from the line the
   first song prints to the line of the last, in wall time and in CPU (utime plus stime of the process, read from
   /proc), divided by 20; the median of three runs. Loading the SoundFont, which varies by a second with a big one,
   stays out of it. The first song: the process's wall time up to its first line.
2. The 31 songs of openttd-openmsx: sonabar-render --jobs 1 against fluidsynth -F run once per song (as a script
   calling it song by song would), CPU of each.
Each renderer given is measured: pass the renderer of an earlier build as well to get the rows before and after.
Usage: bench.py RENDER [RENDER...]
"""
import glob
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import mido

FONTS = [
    ('TimGM6mb', '/usr/share/sounds/sf2/TimGM6mb.sf2'),
    ('FluidR3_GM', '/usr/share/sounds/sf2/FluidR3_GM.sf2'),
    ('MuseScore_General_Full.sf3', '/usr/share/sounds/sf3/MuseScore_General_Full.sf3'),
]
SONGS = sorted(glob.glob('/usr/share/games/openttd/baseset/openmsx/*.mid'))


def timed(commands, env=None):
    """Runs the commands one after another; returns (cpu seconds, wall seconds)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    for command in commands:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime, wall


def one_second_song(path):
    """A piano chord and a few drum hits, one second long."""
    song = mido.MidiFile(ticks_per_beat=480)
    track = mido.MidiTrack()
    song.tracks.append(track)
    track.append(mido.Message('program_change', program=0, time=0))
    for key in (60, 64, 67):
        track.append(mido.Message('note_on', note=key, velocity=100, time=0))
    track.append(mido.Message('note_on', channel=9, note=36, velocity=110, time=0))
    track.append(mido.Message('note_off', channel=9, note=36, velocity=0, time=240))
    for key in (60, 64, 67):
        track.append(mido.Message('note_off', note=key, velocity=0, time=0))
    track.append(mido.Message('note_on', channel=9, note=38, velocity=110, time=240))
    track.append(mido.Message('note_off', channel=9, note=38, velocity=0, time=480))
    song.save(path)


def per_song(command, env, copies):
    """(seconds to the first song's line, wall and CPU seconds per song after the first)."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    ticks = os.sysconf('SC_CLK_TCK')

    def cpu():
        with open('/proc/%d/stat' % process.pid) as stat:
            fields = stat.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks

    songs = 0
    first = None
    last = None
    for line in process.stdout:
        if not line.startswith('Sound:'):
            songs += 1
            if songs == 1:
                first = (time.monotonic(), cpu())
            if songs == copies:
                last = (time.monotonic(), cpu())
    process.wait()
    if process.returncode != 0 or first is None or last is None:
        sys.exit('%s failed' % ' '.join(command))
    return first[0] - start, (last[0] - first[0]) / (copies - 1), (last[1] - first[1]) / (copies - 1)


def median_per_song(command, env, copies, runs=3):
    results = [per_song(command, env, copies) for _ in range(runs)]
    return tuple(statistics.median(r[i] for r in results) for i in range(3))


def main():
    renders = sys.argv[1:]
    if not renders:
        sys.exit('usage: bench.py RENDER [RENDER...]')
    missing = [path for _, path in FONTS if not os.path.exists(path)]
    if missing:
        sys.exit('missing SoundFonts %s: scripts/setup --bench installs them' % ', '.join(missing))
    if not SONGS or shutil.which('fluidsynth') is None:
        sys.exit('openttd-openmsx or fluidsynth is missing: scripts/setup --test installs them')
    work = tempfile.mkdtemp(prefix='bench-soundfont-')
    # No settings file of the user's: the renders play at the defaults, as fluidsynth does.
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, 'config'))
    env.pop('SONABAR_SOUNDFONT', None)
    try:
        copies = 21
        songs = os.path.join(work, 'songs')
        os.mkdir(songs)
        one_second_song(os.path.join(songs, 'song00.mid'))
        for i in range(1, copies):
            shutil.copy(os.path.join(songs, 'song00.mid'), os.path.join(songs, 'song%02d.mid' % i))
        print('%d processors, load average at the start %.1f' % (os.cpu_count(), os.getloadavg()[0]))
        print()
        print('Per song, sonabar-render --jobs 1 on %d copies of a one-second song (median of 3 runs):' % copies)
        print()
        print('| renderer | SoundFont | first song, wall (s) | each song after, wall (ms) | each song after, CPU (ms) |')
        print('|---|---|---|---|---|')
        for render in renders:
            for name, font in FONTS:
                # Warm the file cache: the bench measures the work, not the disk.
                timed([['cat', font]])
                first, wall, cpu = median_per_song([render, '--jobs', '1', '--force', '--soundfont', font, '-d',
                                                    os.path.join(work, 'out'), songs], env, copies)
                print('| %s | %s | %.2f | %.1f | %.1f |' % (render, name, first, wall * 1000, cpu * 1000))
                sys.stdout.flush()
        print()
        print('The %d songs of openttd-openmsx, CPU of sonabar-render --jobs 1 against fluidsynth -F song by song:'
              % len(SONGS))
        print()
        print('| renderer | SoundFont | sonabar-render CPU (s) | fluidsynth -F CPU (s) | ratio |')
        print('|---|---|---|---|---|')
        fluid = {}
        for name, font in FONTS:
            out = os.path.join(work, 'fluid')
            os.makedirs(out, exist_ok=True)
            fluid[name] = timed([['fluidsynth', '-q', '-F', os.path.join(out, os.path.basename(s) + '.wav'), '-r',
                                  '44100', font, s] for s in SONGS])[0]
        for render in renders:
            for name, font in FONTS:
                cpu = timed([[render, '--jobs', '1', '--force', '--soundfont', font, '-d',
                              os.path.join(work, 'render')] + SONGS], env)[0]
                print('| %s | %s | %.1f | %.1f | %.2f |' % (render, name, cpu, fluid[name], cpu / fluid[name]))
                sys.stdout.flush()
    finally:
        shutil.rmtree(work)


if __name__ == '__main__':
    main()
