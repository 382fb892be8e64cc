#include "window/Controls.h"

#include <algorithm>

#include <QFontMetrics>
#include <QPainter>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>
#include <QSvgRenderer>
#include <algorithm>

namespace sonabar {

// Pictures are drawn as vectors at paint time, so they stay sharp at any device pixel ratio.

PicturePanel::PicturePanel(const QString& picture, QWidget* parent)
    : QWidget(parent), renderer_(new QSvgRenderer(picture, this)) {}

void PicturePanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (renderer_->isValid()) {
        // The picture keeps its own size even where the window cuts it off.
        renderer_->render(&painter, QRectF(QPointF(0, 0), QSizeF(renderer_->defaultSize())));
    }
}

PictureImage::PictureImage(const QString& picture, QWidget* parent)
    : QWidget(parent), renderer_(new QSvgRenderer(picture, this)) {}

void PictureImage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (renderer_->isValid()) {
        renderer_->render(&painter, QRectF(rect()));
    }
}

PictureButton::PictureButton(const QString& picture, QSize pictureSize, QWidget* parent)
    : QPushButton(parent), renderer_(new QSvgRenderer(picture, this)), pictureSize_(pictureSize) {}

void PictureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, this);
    if (renderer_->isValid()) {
        QRectF target(QPointF(0, 0), QSizeF(pictureSize_));
        target.moveCenter(QRectF(rect()).center());
        if (isDown()) {
            target.translate(1, 1);
        }
        if (!isEnabled()) {
            painter.setOpacity(0.35);
        }
        renderer_->render(&painter, target);
    }
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect().adjusted(4, 4, -4, -4);
        painter.setOpacity(1.0);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

InfoLabel::InfoLabel(bool sizesToText, QWidget* parent) : QLabel(parent), sizesToText_(sizesToText) {
    // A text of several lines shows its first line; the rest lies below the label's fixed height.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setTextFormat(Qt::PlainText);
}

void InfoLabel::setText(const QString& text) {
    fullText_ = text;
    if (sizesToText_) {
        const int right =
            rightLimit_ >= 0 ? rightLimit_ : (parentWidget() != nullptr ? parentWidget()->width() - 1 : x() + 0xffff);
        const int room = std::max(0, right - x() + 1 - 2 * margin());
        const QFontMetrics metrics = fontMetrics();
        // A long path would run out of the frame; its end, the file's own name, is what the user looks for.
        const bool fits = metrics.horizontalAdvance(text) <= room;
        const QString shown = fits ? text : metrics.elidedText(text, Qt::ElideMiddle, room);
        QLabel::setText(shown);
        resize(std::min(metrics.size(0, shown).width(), room) + 2 * margin(), height());
        setToolTip(fits ? QString() : text);
        return;
    }
    QLabel::setText(text);
    // A label of fixed width keeps its width: a longer number (a song of 100 s has six digits in milliseconds) is
    // lettered smaller so that it still shows whole, and what even the smallest letters cannot show is in the tooltip.
    constexpr int kSmallestPixelSize = 7;
    if (letterPixelSize_ == 0) {
        letterPixelSize_ = font().pixelSize() > 0 ? font().pixelSize() : QFontInfo(font()).pixelSize();
    }
    const int room = width() - 2 * margin();
    QFont letters = font();
    int pixelSize = letterPixelSize_;
    for (; pixelSize > kSmallestPixelSize; --pixelSize) {
        letters.setPixelSize(pixelSize);
        const QFontMetrics metrics(letters);
        if (metrics.horizontalAdvance(text) <= room && metrics.horizontalAdvance(widest_) <= room) {
            break;
        }
    }
    letters.setPixelSize(pixelSize);
    setFont(letters);
    setToolTip(QFontMetrics(letters).horizontalAdvance(text) <= room ? QString() : text);
}

void setFittedText(QPushButton* button, const QString& text, int largestPixelSize, const QString& toolTip) {
    constexpr int kSmallestPixelSize = 8;
    // The width the style leaves for the text once the button's border and padding are taken off.
    QStyleOptionButton option;
    option.initFrom(button);
    const int room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    QFont font = button->font();
    int pixelSize = largestPixelSize;
    for (; pixelSize > kSmallestPixelSize; --pixelSize) {
        font.setPixelSize(pixelSize);
        if (QFontMetrics(font).horizontalAdvance(text) <= room) {
            break;
        }
    }
    font.setPixelSize(pixelSize);
    button->setFont(font);
    const QFontMetrics metrics(font);
    const bool fits = metrics.horizontalAdvance(text) <= room;
    button->setText(fits ? text : metrics.elidedText(text, Qt::ElideRight, room));
    button->setToolTip(fits ? toolTip : toolTip + QLatin1Char('\n') + text);
}

void setButtonKeys(QPushButton* button, const QString& name, const QList<QKeySequence>& keys, bool showKeys) {
    button->setAccessibleName(name);
    button->setAccessibleDescription(button->toolTip());
    if (keys.isEmpty()) {
        return;
    }
    // The button's own shortcut is what a screen reader announces; Qt fires a widget's shortcuts only while the
    // widget is enabled and visible, and so the further keys, which live on the button too.
    button->setShortcut(keys.first());
    if (keys.size() > 1) {
        auto* more = new QShortcut(button);
        more->setKeys(keys.mid(1));
        more->setContext(Qt::WindowShortcut);
        QObject::connect(more, &QShortcut::activated, button, &QAbstractButton::animateClick);
    }
    if (showKeys) {
        QStringList names;
        for (const QKeySequence& key : keys) {
            names.append(key.toString(QKeySequence::NativeText));
        }
        button->setToolTip(button->toolTip() + QStringLiteral(" (") + names.join(QStringLiteral(", ")) +
                           QLatin1Char(')'));
    }
}

TrackBar::TrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    // A hand on the bar moves the position like a set value does.
    connect(this, &QSlider::valueChanged, this, [this](int value) {
        if (!showing_) {
            value_ = value;
        }
    });
}

void TrackBar::setValue(int value) {
    value_ = value;
    showValue();
}

void TrackBar::setMaximum(int maximum) {
    showing_ = true;
    QSlider::setMaximum(maximum);
    showing_ = false;
    showValue();
}

void TrackBar::setMinimum(int minimum) {
    showing_ = true;
    QSlider::setMinimum(minimum);
    showing_ = false;
    showValue();
}

void TrackBar::initStyleOption(QStyleOptionSlider* option) const {
    QSlider::initStyleOption(option);
    const int interval = option->tickInterval > 0 ? option->tickInterval : option->singleStep;
    const qint64 range = static_cast<qint64>(option->maximum) - option->minimum;
    // The length the ticks are spread over: the groove less the handle, as the style places them.
    const int handle = style()->pixelMetric(QStyle::PM_SliderLength, option, this);
    const qint64 span = std::max(1, width() - handle);
    if (interval <= 0 || range <= 0 || static_cast<qint64>(interval) * span >= range * kMinTickSpacing) {
        return;
    }
    // The smallest multiple of the interval whose ticks stand at least kMinTickSpacing pixels apart.
    const qint64 needed = (range * kMinTickSpacing + span - 1) / span;
    const qint64 multiple = (needed + interval - 1) / interval;
    option->tickInterval = static_cast<int>(std::min<qint64>(multiple * interval, std::max<qint64>(range, 1)));
}

void TrackBar::showValue() {
    showing_ = true;
    QSlider::setValue(value_);
    showing_ = false;
}

}  // namespace sonabar
