// One repaint of the window's position slider for a one-hour song (maximum 3 600 000 ms, a tick at every step), as
// the window's once-a-second tick causes it: Sonabar's track bar beside a plain QSlider set up the same way, which
// draws every one of the 3.6 million tick marks. Prints the median and the slowest of the runs in milliseconds.
// Usage: slider_paint [runs [folder]]   (without a display it paints off screen; with a folder it also saves the two
// pictures there, trackbar.png and qslider.png, to compare their look)
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QSlider>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "window/Controls.h"

namespace {

constexpr int kHourMs = 3'600'000;

void setUp(QSlider& slider) {
    slider.setGeometry(10, 258, 480, 28);  // as in the window
    slider.setMinimum(0);
    slider.setMaximum(kHourMs);
    slider.setTickPosition(QSlider::TicksBelow);
    slider.setTickInterval(1);
    slider.setValue(kHourMs / 3);
}

// Milliseconds of each of `runs` repaints, the value moving by a second each time as during playback.
std::vector<double> repaints(QSlider& slider, int runs) {
    QImage image(slider.size(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) {
        slider.setValue(kHourMs / 3 + 1000 * i);
        QElapsedTimer timer;
        timer.start();
        slider.render(&image);
        took.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(took.begin(), took.end());
    return took;
}

void report(const char* name, const std::vector<double>& took) {
    std::printf("%-34s median %8.3f ms   slowest %8.3f ms   (%zu repaints)\n", name, took[took.size() / 2],
                took.back(), took.size());
}

}  // namespace

int main(int argc, char* argv[]) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    sonabar::TrackBar bar(nullptr);
    setUp(bar);
    QSlider plain(Qt::Horizontal);
    setUp(plain);
    report("Sonabar's track bar, one hour", repaints(bar, runs));
    report("plain QSlider, one hour", repaints(plain, runs));
    if (argc > 2) {
        const QString folder = QString::fromLocal8Bit(argv[2]);
        bar.grab().save(folder + QStringLiteral("/trackbar.png"));
        plain.grab().save(folder + QStringLiteral("/qslider.png"));
    }
    return 0;
}
