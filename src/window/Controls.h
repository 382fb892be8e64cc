// The window's own kinds of control: SVG panels, picture buttons and images, self-sizing labels, the track bar.
#pragma once

#include <QKeySequence>
#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QSize>
#include <QSlider>
#include <QString>
#include <QWidget>

class QStyleOptionSlider;
class QSvgRenderer;

namespace sonabar {

// A borderless panel that draws one picture over its whole area; its children stand on the picture.
class PicturePanel : public QWidget {
    Q_OBJECT
public:
    PicturePanel(const QString& picture, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSvgRenderer* renderer_;
};

// A picture stretched to the control's size.
class PictureImage : public QWidget {
    Q_OBJECT
public:
    PictureImage(const QString& picture, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSvgRenderer* renderer_;
};

// A push button that shows a picture of a fixed size in its middle and no caption.
class PictureButton : public QPushButton {
    Q_OBJECT
public:
    PictureButton(const QString& picture, QSize pictureSize, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSvgRenderer* renderer_;
    QSize pictureSize_;
};

// An information label; one that sizes to its text grows and shrinks to the right whenever its text changes, up to
// its right limit: a longer text is cut in the middle, so that both its start and its end (a file's own name and
// extension) stay visible, and shown whole in the tooltip.
class InfoLabel : public QLabel {
    Q_OBJECT
public:
    InfoLabel(bool sizesToText, QWidget* parent);
    void setText(const QString& text);
    bool sizesToText() const { return sizesToText_; }
    // The text as it was set, before any cut.
    QString fullText() const { return fullText_; }
    // The rightmost pixel column, in the parent, that a self-sizing label may cover; -1: the parent's edge.
    void setRightLimit(int right) { rightLimit_ = right; }
    // A fixed-width label letters every text at the size at which `widest` fits, so that texts up to that width
    // share one letter size (a song's positions and its length); "" goes back to fitting each text alone.
    void setWidestText(const QString& widest) { widest_ = widest; }

private:
    bool sizesToText_;
    int letterPixelSize_ = 0;  // the letters' size as set up; a fixed-width label never letters larger
    int rightLimit_ = -1;
    QString fullText_;
    QString widest_;
};

// Sets a one-line button text in the button's font at the largest pixel size, from `largestPixelSize` down to a
// smallest readable one, at which it fits the button's width; a text too long even then is cut with an ellipsis and
// shown whole in the tooltip, after `toolTip`.
void setFittedText(QPushButton* button, const QString& text, int largestPixelSize, const QString& toolTip);

// Gives a picture button what its picture cannot tell a keyboard or screen reader user: an accessible `name`, its
// tooltip's words as the accessible description, and `keys` that click it, the first also its own shortcut. With
// `showKeys` the tooltip ends with the keys. A key does nothing while the button is disabled or hidden.
void setButtonKeys(QPushButton* button, const QString& name, const QList<QKeySequence>& keys, bool showKeys = true);

// The song-position track bar. Its position may be set beyond its maximum: the bar shows it clamped, and Value()
// gives back what was set, as the playback monitor expects.
class TrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TrackBar(QWidget* parent);
    int Value() const { return value_; }
    void setValue(int value);
    void setMaximum(int maximum);
    void setMinimum(int minimum);

    // Tick marks closer than this are drawn at every n-th step instead, n the smallest that keeps them this far
    // apart: a bar of a one-hour song in milliseconds would otherwise draw 3.6 million marks on every repaint.
    static constexpr int kMinTickSpacing = 3;

protected:
    void initStyleOption(QStyleOptionSlider* option) const override;

private:
    void showValue();

    int value_ = 0;
    bool showing_ = false;
};

}  // namespace sonabar
