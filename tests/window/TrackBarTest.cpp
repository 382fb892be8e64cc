#include <gtest/gtest.h>

#include <QImage>
#include <QSlider>
#include <algorithm>
#include <vector>

#include "window/Controls.h"
#include "window/WindowTestSupport.h"

namespace sonabar {
namespace {

void setUp(QSlider& slider, int maximum) {
    slider.setGeometry(10, 258, 480, 28);  // as in the window
    slider.setMinimum(0);
    slider.setMaximum(maximum);
    slider.setTickPosition(QSlider::TicksBelow);
    slider.setTickInterval(1);
    slider.setValue(maximum / 3);
}

QImage picture(QSlider& slider) {
    QImage image(slider.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    slider.render(&image);
    return image;
}

// The tick marks of a picture: the columns of the bottom half's row that crosses the most dark marks, each run of
// dark pixels one mark (its first column).
std::vector<int> tickColumns(const QImage& image) {
    std::vector<int> best;
    for (int y = image.height() / 2; y < image.height(); ++y) {
        const int background = qGray(image.pixel(0, y));
        std::vector<int> marks;
        bool inMark = false;
        for (int x = 0; x < image.width(); ++x) {
            const bool dark = qGray(image.pixel(x, y)) < background - 40;
            if (dark && !inMark) {
                marks.push_back(x);
            }
            inMark = dark;
        }
        if (marks.size() > best.size()) {
            best = marks;
        }
    }
    return best;
}

// Where the marks stand a few pixels apart or more, the bar looks exactly as a plain slider set up alike; where a
// mark for every step would crowd them (a one-hour song in milliseconds: 3.6 million), it draws every n-th, still
// spread over the whole bar and never closer than TrackBar::kMinTickSpacing pixels.
TEST(TrackBar, DrawsAPlainSlidersTicksButNeverCloserThanAFewPixels) {
    testing::ensureApplication();
    for (const int maximum : {10, 100}) {
        SCOPED_TRACE(maximum);
        TrackBar bar(nullptr);
        QSlider plain(Qt::Horizontal);
        setUp(bar, maximum);
        setUp(plain, maximum);
        // The style's first picture in a process may differ in shade from its later ones: compared after one each.
        picture(plain);
        picture(bar);
        const QImage drawn = picture(bar);
        EXPECT_TRUE(drawn == picture(plain));
        EXPECT_EQ(tickColumns(drawn).size(), static_cast<std::size_t>(maximum + 1));
    }
    TrackBar bar(nullptr);
    setUp(bar, 3'600'000);
    const std::vector<int> marks = tickColumns(picture(bar));
    ASSERT_GE(marks.size(), 2u);
    for (std::size_t i = 1; i < marks.size(); ++i) {
        EXPECT_GE(marks[i] - marks[i - 1], TrackBar::kMinTickSpacing) << "marks " << i - 1 << " and " << i;
    }
    // Over the whole bar: from the first step's place near the left end to within one spacing of the last's.
    EXPECT_LT(marks.front(), 20);
    EXPECT_GT(marks.back(), bar.width() - 20 - 2 * TrackBar::kMinTickSpacing);
    EXPECT_GE(marks.size(), static_cast<std::size_t>((bar.width() - 40) / (2 * TrackBar::kMinTickSpacing)));
    // The bar still ends where the song ends, and its position is the song's.
    EXPECT_EQ(bar.maximum(), 3'600'000);
    EXPECT_EQ(bar.tickInterval(), 1);
}

}  // namespace
}  // namespace sonabar
