#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace {

QGuiApplication& application() {
    static int argc = 1;
    static char name[] = "test_side";
    static char* argv[] = {name, nullptr};
    if (QGuiApplication::instance() == nullptr) {
        new QGuiApplication(argc, argv);
    }
    return *qobject_cast<QGuiApplication*>(QGuiApplication::instance());
}

QImage render(QSvgRenderer& renderer) {
    QImage image(renderer.defaultSize(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    return image;
}

// The window loads its pictures by these names and lays its controls out to their sizes.
TEST(Pictures, EveryPictureTheWindowLoadsIsInTheResourceAtItsSize) {
    application();
    struct Picture {
        const char* name;
        QSize size;
    };
    const Picture pictures[] = {
        {":/pictures/pico.svg", {500, 300}},
        {":/pictures/compis.svg", {500, 300}},
        {":/pictures/ok.svg", {107, 35}},
        {":/pictures/bild1.svg", {150, 150}},
        {":/pictures/store1.svg", {14, 14}},
        {":/pictures/store2.svg", {14, 14}},
        {":/pictures/icon.svg", {256, 256}},
        {":/pictures/buttons/ResetIt.svg", {28, 32}},
        {":/pictures/buttons/GetMidiFile.svg", {28, 32}},
        {":/pictures/buttons/Recording.svg", {28, 32}},
        {":/pictures/buttons/StopIt.svg", {28, 32}},
        {":/pictures/buttons/PlayWave.svg", {28, 32}},
        {":/pictures/buttons/SaveIt.svg", {28, 32}},
        {":/pictures/buttons/Volume.svg", {28, 32}},
        {":/pictures/buttons/HelpInfo.svg", {28, 32}},
        {":/pictures/buttons/AboutMe.svg", {28, 32}},
        {":/pictures/buttons/ExitMe.svg", {28, 32}},
        {":/pictures/buttons/SoundSettings.svg", {28, 32}},
    };
    for (const Picture& picture : pictures) {
        QSvgRenderer renderer{QString::fromLatin1(picture.name)};
        ASSERT_TRUE(renderer.isValid()) << picture.name;
        EXPECT_EQ(renderer.defaultSize(), picture.size) << picture.name;
    }
}

// The panels' backgrounds run from light violet in the top row to dark blue in the bottom row, and the places where
// the window puts its own controls are left free of drawing.
TEST(Pictures, PanelsHaveTheGradientAndLeaveTheControlsPlacesFree) {
    application();
    for (const char* name : {":/pictures/pico.svg", ":/pictures/compis.svg"}) {
        QSvgRenderer renderer{QString::fromLatin1(name)};
        const QImage image = render(renderer);
        const QColor top = image.pixelColor(250, 0);
        const QColor bottom = image.pixelColor(250, 299);
        EXPECT_NEAR(top.red(), 150, 2) << name;
        EXPECT_NEAR(top.green(), 120, 2) << name;
        EXPECT_NEAR(top.blue(), 250, 2) << name;
        EXPECT_NEAR(bottom.red(), 2, 2) << name;
        EXPECT_NEAR(bottom.green(), 0, 2) << name;
        EXPECT_NEAR(bottom.blue(), 102, 2) << name;
    }

    // A free place shows only the background: each row is one colour from edge to edge of the place.
    auto rowsArePlain = [](const QImage& image, const QRect& place) {
        for (int y = place.top(); y <= place.bottom(); ++y) {
            for (int x = place.left(); x <= place.right(); ++x) {
                if (image.pixel(x, y) != image.pixel(place.left(), y)) {
                    return false;
                }
            }
        }
        return true;
    };
    QSvgRenderer main{QStringLiteral(":/pictures/pico.svg")};
    const QImage pico = render(main);
    EXPECT_TRUE(rowsArePlain(pico, QRect(12, 74, 471, 17)));    // the programmed-recording control
    EXPECT_TRUE(rowsArePlain(pico, QRect(10, 258, 480, 28)));   // the slider
    EXPECT_TRUE(rowsArePlain(pico, QRect(113, 99, 370, 114)));  // the black board under the labels
    EXPECT_EQ(pico.pixelColor(113, 99), QColor(0, 0, 0));
    EXPECT_EQ(pico.pixelColor(112, 150), QColor(255, 0, 0));
    EXPECT_EQ(pico.pixelColor(483, 150), QColor(255, 0, 0));

    QSvgRenderer help{QStringLiteral(":/pictures/compis.svg")};
    const QImage compis = render(help);
    EXPECT_TRUE(rowsArePlain(compis, QRect(192, 24, 129, 57)));  // the Ok button
    EXPECT_TRUE(rowsArePlain(compis, QRect(103, 49, 40, 40)));   // the photograph
    EXPECT_EQ(compis.pixelColor(102, 60), QColor(0, 0, 0));
    EXPECT_EQ(compis.pixelColor(143, 60), QColor(0, 0, 0));
}

}  // namespace
