/*
 * Turns the service's text replies about capture into what the user sees. inputCaption,
 * readDescribedInputs and inputCaptions build the captions of the source list, and readMeterText
 * parses a meter reply into a MeterReading. LevelBars draws such a reading on a -60 to 0 dBFS
 * scale. SourcePicker builds one row per source, each with its own LevelBars. It polls "status
 * capture levels" through `ask` every 100 ms and, on accept, keeps the chosen row's service word.
 */
#include "window/SourceChoice.h"

#include "platform/ui/MessageBox.h"

#include <QAccessible>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

namespace sonabar {

namespace {

// The bottom of the bar scale: a level at or below -60 dBFS draws nothing.
constexpr double kFloorDb = -60.0;

double dbValue(const QString& word, bool& ok) {
    if (word == QStringLiteral("-inf")) {
        ok = true;
        return -std::numeric_limits<double>::infinity();
    }
    return word.toDouble(&ok);
}

// Where `db` stands on a bar of `width` pixels.
int barPosition(double db, int width) {
    // The negated test also catches NaN and -inf. Example with a 100 px bar: -30 dB gives
    // (-30+60)/60 = 0.5, so 50 px; +3 dB is clamped to 1.0, so the full 100 px.
    if (!(db > kFloorDb)) {
        return 0;
    }
    return static_cast<int>(std::lround(std::min(1.0, (db - kFloorDb) / -kFloorDb) * width));
}

// An infinite value reads "silence". A finite one is rounded to one decimal, so -6.04 becomes
// "-6.0 dBFS".
QString dbWords(double db) {
    return std::isfinite(db) ? QString::number(db, 'f', 1) + QStringLiteral(" dBFS") : QStringLiteral("silence");
}

}  // namespace

// Examples: "default" with no description gives "Default output"; "output:hw1" with description
// "Headphones" gives "Output: Headphones"; "program:foo" gives "Program: foo". An input with no
// known prefix is returned unchanged.
QString inputCaption(const QString& input, const QString& description) {
    if (input == QStringLiteral("default")) {
        return description.isEmpty() ? QStringLiteral("Default output")
                                     : QStringLiteral("Default output (%1)").arg(description);
    }
    // A description replaces the device name only for output: and source: inputs. A program: input
    // ignores its description and falls through to the prefix table below.
    if (!description.isEmpty() && (input.startsWith(QStringLiteral("output:")) ||
                                   input.startsWith(QStringLiteral("source:")))) {
        return (input.startsWith(QStringLiteral("output:")) ? QStringLiteral("Output: ") : QStringLiteral("Input: ")) +
               description;
    }
    const struct {
        const char* prefix;
        const char* caption;
    } kinds[] = {{"output:", "Output: "}, {"source:", "Input: "}, {"program:", "Program: "}};
    for (const auto& kind : kinds) {
        if (input.startsWith(QLatin1String(kind.prefix))) {
            return QLatin1String(kind.caption) + input.mid(static_cast<int>(std::strlen(kind.prefix)));
        }
    }
    return input;
}

DescribedInputs readDescribedInputs(const QString& reply) {
    DescribedInputs described;
    // Each non-empty line adds one input and one description at the same index, so the two lists
    // stay the same length. A line without a tab gets an empty description.
    for (const QString& line : reply.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype tab = line.indexOf(QLatin1Char('\t'));
        described.inputs.push_back(tab < 0 ? line : line.left(tab));
        described.descriptions.push_back(tab < 0 ? QString() : line.mid(tab + 1).trimmed());
    }
    return described;
}

QStringList inputCaptions(const QStringList& inputs, const QStringList& descriptions) {
    QStringList captions;
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        // `descriptions` may be shorter than `inputs`; each missing description counts as empty.
        captions.push_back(inputCaption(inputs[i], i < descriptions.size() ? descriptions[i] : QString()));
    }
    QStringList told = captions;
    for (qsizetype i = 0; i < captions.size(); ++i) {
        // The count is taken in the untouched `captions`, so every row of a repeated caption gets
        // the suffix, not only the later rows. Example: "output:a" and "output:b", both described
        // "Speakers", become "Output: Speakers (a)" and "Output: Speakers (b)". An input without
        // ':' gets its whole name added.
        if (captions.count(captions[i]) > 1) {
            const QString& input = inputs[i];
            told[i] += QStringLiteral(" (") + input.mid(input.indexOf(QLatin1Char(':')) + 1) + QLatin1Char(')');
        }
    }
    return told;
}

std::optional<MeterReading> readMeterText(const QString& text) {
    const QStringList words = text.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // Expects "peak L R rms L R", with an optional seventh word, after runs of whitespace are
    // collapsed. Example: "peak -3.0 -inf rms -12.5 -inf clip" gives peak {-3, -inf}, rms {-12.5,
    // -inf} and clipped set.
    if (words.size() < 6 || words[0] != QStringLiteral("peak") || words[3] != QStringLiteral("rms")) {
        return std::nullopt;
    }
    MeterReading reading;
    bool ok = true;
    for (int c = 0; c < 2; ++c) {
        bool one = false;
        reading.peakDb[c] = dbValue(words[1 + c], one);
        // Once any of the four numbers fails to read, `ok` stays false and the whole reading is
        // refused.
        ok = ok && one;
        reading.rmsDb[c] = dbValue(words[4 + c], one);
        ok = ok && one;
    }
    // Only a seventh word that is exactly "clip" sets the clip mark.
    reading.clipped = words.size() > 6 && words[6] == QStringLiteral("clip");
    return ok ? std::optional<MeterReading>(reading) : std::nullopt;
}

LevelBars::LevelBars(QWidget* parent) : QWidget(parent) {
    setAccessibleName(QStringLiteral("Recording level"));
    setToolTip(QStringLiteral("Recording level: RMS filled, peak as a line, from -60 to 0 dBFS; red at the right "
                              "end: the sound reached full scale in the last 2 s"));
}

void LevelBars::setReading(const MeterReading& reading) {
    reading_ = reading;
    // The description names only the peaks, not the RMS levels.
    setAccessibleDescription(QStringLiteral("Peak left %1, right %2%3")
                                 .arg(dbWords(reading.peakDb[0]), dbWords(reading.peakDb[1]),
                                      reading.clipped ? QStringLiteral(", clipped") : QString()));
    update();
}

void LevelBars::clearReading() {
    // Without a reading, paintEvent draws only the empty tracks and the dark clip mark.
    reading_.reset();
    setAccessibleDescription(QString());
    update();
}

void LevelBars::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const int clipWidth = 6;
    // Layout: a 6 px clip column at the right, a 2 px gap, and the rest for the bars. The bars are
    // two rows of (height-1)/2 px with a 1 px gap. Example: at 9 px high, each bar is 4 px, with
    // tops at 0 and 5.
    const int width = this->width() - clipWidth - 2;
    const int barHeight = (height() - 1) / 2;
    painter.fillRect(rect(), QColor(0, 0, 0));
    for (int c = 0; c < 2; ++c) {
        const int top = c * (barHeight + 1);
        painter.fillRect(0, top, width, barHeight, QColor(40, 40, 0));
        if (!reading_) {
            continue;
        }
        // Green up to -12 dBFS, yellow to -3, red above: where a recording is loud enough and where it is too loud.
        const int rms = barPosition(reading_->rmsDb[c], width);
        // The gradient spans the whole bar width, so a short fill shows only green. Stop 0.8 lies
        // at -60+0.8*60 = -12 dB, and stop 0.95 lies at -3 dB.
        QLinearGradient colours(0, 0, width, 0);
        colours.setColorAt(0.0, QColor(0, 200, 0));
        colours.setColorAt(0.79, QColor(0, 200, 0));
        colours.setColorAt(0.8, QColor(255, 255, 0));
        colours.setColorAt(0.94, QColor(255, 255, 0));
        colours.setColorAt(0.95, QColor(255, 40, 0));
        painter.fillRect(0, top, rms, barHeight, colours);
        const int peak = barPosition(reading_->peakDb[c], width);
        // The peak line is 2 px wide and ends at the peak's position; max keeps it inside the bar
        // when the peak is 1 px. A peak at or below the floor gives 0 and draws no line.
        if (peak > 0) {
            painter.fillRect(std::max(0, peak - 2), top, 2, barHeight, QColor(255, 255, 255));
        }
    }
    painter.fillRect(width + 2, 0, clipWidth, height(),
                     reading_ && reading_->clipped ? QColor(255, 0, 0) : QColor(60, 0, 0));
}

SourcePicker::SourcePicker(const QStringList& inputs, const QStringList& captions, const QString& current,
                           std::function<QString(const QString&)> ask, QWidget* parent)
    : QDialog(parent), inputs_(inputs), ask_(std::move(ask)) {
    setObjectName(QStringLiteral("SourcePicker"));
    useDialogFrame(*this);
    setWindowTitle(QStringLiteral("Recording source"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("What a recording without a song takes in. The bars show where sound "
                                            "is coming in now."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    list_ = new QListWidget(this);
    list_->setObjectName(QStringLiteral("Sources"));
    list_->setAccessibleName(QStringLiteral("Recording sources"));
    intro->setBuddy(list_);
    for (qsizetype i = 0; i < inputs_.size(); ++i) {
        const QString& input = inputs_[i];
        // A missing caption falls back to inputCaption without a description.
        const QString caption = i < captions.size() ? captions[i] : inputCaption(input);
        auto* item = new QListWidgetItem(list_);
        // UserRole holds the service word that the choose lambda returns. The index in bars_
        // matches the index in inputs_, which refreshLevels relies on.
        item->setData(Qt::UserRole, input);
        item->setData(Qt::AccessibleTextRole, caption);
        // The service's own word for it, as `set capture input` takes it.
        item->setToolTip(input);
        auto* row = new QWidget(list_);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(4, 2, 4, 2);
        auto* label = new QLabel(caption, row);
        label->setToolTip(input);
        label->setMinimumWidth(220);
        auto* bars = new LevelBars(row);
        bars->setFixedSize(120, 9);
        rowLayout->addWidget(label, 1);
        rowLayout->addWidget(bars);
        // The item takes the row widget's size hint, so the list leaves room for the label and its
        // bars.
        item->setSizeHint(row->sizeHint());
        list_->setItemWidget(item, row);
        bars_.push_back(bars);
        if (input == current) {
            list_->setCurrentItem(item);
        }
    }
    // When `current` matches no input, the first row is selected, so a non-empty list always has a
    // current row.
    if (list_->currentItem() == nullptr && list_->count() > 0) {
        list_->setCurrentRow(0);
    }
    layout->addWidget(list_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // It chooses what recordings without a song take in; the recording is started as ever, with Record.
    choose_ = buttons->button(QDialogButtonBox::Ok);
    choose_->setText(QStringLiteral("&Use this source"));
    layout->addWidget(buttons);
    // Shared by OK and by activating a row with a double click or Enter. With no current row it
    // does nothing, and the dialog stays open.
    const auto choose = [this] {
        if (list_->currentItem() != nullptr) {
            chosen_ = list_->currentItem()->data(Qt::UserRole).toString();
            accept();
        }
    };
    connect(buttons, &QDialogButtonBox::accepted, this, choose);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list_, &QListWidget::itemActivated, this, choose);
    timer_ = new QTimer(this);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, &SourcePicker::refreshLevels);
    timer_->start();
    // Reads the levels once right away, so the bars show before the first 100 ms tick.
    refreshLevels();
    list_->setFocus();
    // Wide enough for the longest caption with its bars, as far as the screen has room.
    const QScreen* shown = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    // Without a screen the room is 1000 px. The width is at least 440, or the column hint plus 60,
    // capped at the room. The height is 120 plus 24 per source, up to 420: 5 sources give 240.
    const int room = shown != nullptr ? shown->availableGeometry().width() - 40 : 1000;
    resize(std::min(room, std::max(440, list_->sizeHintForColumn(0) + 60)),
           std::min(420, 120 + 24 * static_cast<int>(inputs_.size())));
}

void SourcePicker::refreshLevels() {
    // One line per source: the source, a tab, its peak in dBFS over the last tenth of a second.
    const QStringList lines = ask_(QStringLiteral("status capture levels")).split(QLatin1Char('\n'));
    for (std::size_t i = 0; i < bars_.size(); ++i) {
        // Every bar is cleared first, so a source missing from the reply, or an empty reply from a
        // failed ask, shows empty bars.
        bars_[i]->clearReading();
    }
    for (const QString& line : lines) {
        const int tab = line.lastIndexOf(QLatin1Char('\t'));
        if (tab < 0) {
            continue;
        }
        const int index = static_cast<int>(inputs_.indexOf(line.left(tab)));
        bool ok = false;
        const double db = dbValue(line.mid(tab + 1).trimmed(), ok);
        // A line naming an unknown source, or carrying an unreadable number, is skipped.
        if (index < 0 || !ok) {
            continue;
        }
        MeterReading reading;
        // The reply gives one peak per source, so the same value fills both channels and both peak
        // and RMS. The clip mark is set at -0.01 dBFS or above: 0.0 sets it, -0.5 does not.
        reading.peakDb = {db, db};
        reading.rmsDb = {db, db};
        reading.clipped = db >= -0.01;
        bars_[static_cast<std::size_t>(index)]->setReading(reading);
    }
}

}  // namespace sonabar
