/* Integrated loudness, true peak and samples at full scale of 16-bit stereo files, measured by libebur128 directly
   on what libsndfile reads back: one line per file, "LUFS dBTP full-scale-samples path". */
#include <ebur128.h>
#include <math.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        SF_INFO info = {0};
        SNDFILE* file = sf_open(argv[i], SFM_READ, &info);
        if (file == NULL || info.channels != 2) {
            fprintf(stderr, "%s: cannot read\n", argv[i]);
            return 1;
        }
        ebur128_state* meter =
            ebur128_init(2, (unsigned long)info.samplerate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        static short chunk[65536 * 2];
        long full = 0;
        sf_count_t got;
        while ((got = sf_readf_short(file, chunk, 65536)) > 0) {
            ebur128_add_frames_short(meter, chunk, (size_t)got);
            for (sf_count_t k = 0; k < got * 2; ++k) {
                full += chunk[k] == 32767 || chunk[k] == -32768;
            }
        }
        double lufs = -HUGE_VAL, peak = 0, p;
        ebur128_loudness_global(meter, &lufs);
        for (unsigned c = 0; c < 2; ++c) {
            ebur128_true_peak(meter, c, &p);
            if (p > peak) peak = p;
        }
        printf("%.2f %.2f %ld %s\n", lufs, 20 * log10(peak), full, argv[i]);
        ebur128_destroy(&meter);
        sf_close(file);
    }
    return 0;
}
