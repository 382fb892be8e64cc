#include "window/MainWindow.h"

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>

#include "platform/mci/MediaControl.h"
#include "platform/mci/MediaService.h"
#include "platform/midi/MidiSong.h"
#include "platform/midi/SongPlayer.h"
#include "platform/sound/KeptRecordings.h"
#include "platform/sound/Loudness.h"
#include "platform/ui/Clock.h"
#include "platform/ui/FileDialog.h"
#include "platform/ui/MessageBox.h"
#include "settings/Settings.h"
#include "text/FileNames.h"
#include "window/KeptRecordingsDialog.h"

#include <cstdio>
#include <functional>
#include <thread>

namespace sonabar {

namespace {

// Set by endStartUp(): nobody is there to read a box any more.
bool startEnded = false;

sound::KeptRecording keptOf(const KeptRecordingInfo& info) {
    sound::KeptRecording recording;
    recording.path = info.path.toStdString();
    recording.postponed = info.postponed;
    // The store's own find() made the hold: the recording's lock.
    recording.lock = std::static_pointer_cast<const sound::KeptRecordingLock>(info.hold);
    return recording;
}

// Runs `work` once, as soon as `window` has finished its first paint; never if the window is never shown.
class AfterFirstPaint : public QObject {
public:
    AfterFirstPaint(QWidget* window, std::function<void()> work) : QObject(window), work_(std::move(work)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && work_) {
            watched->removeEventFilter(this);
            // The paint event comes before the window draws; a zero timer runs once the pass is done.
            QTimer::singleShot(0, this, [this] {
                std::function<void()> work = std::move(work_);
                work_ = nullptr;
                work();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> work_;
};

void afterFirstPaint(QWidget* window, std::function<void()> work) { new AfterFirstPaint(window, std::move(work)); }

}  // namespace

KeptRecordingStore stateFolderStore() {
    KeptRecordingStore store;
    store.find = [] {
        std::vector<KeptRecordingInfo> found;
        for (const sound::KeptRecording& kept : sound::findKeptRecordings(std::time(nullptr))) {
            found.push_back({QString::fromStdString(kept.path), toDateTime(QDateTime::fromSecsSinceEpoch(kept.start)),
                             toDateTime(QDateTime::fromSecsSinceEpoch(kept.stop)),
                             static_cast<double>(kept.frames) / 44100.0, QString::fromStdString(kept.song),
                             static_cast<qint64>(kept.bytes), kept.postponed, kept.lock});
        }
        return found;
    };
    store.save = [](const KeptRecordingInfo& info, const QString& target, QString* written) {
        std::string detail;
        sound::LevelReport report;
        // At the level the user chose, as every other save.
        const sound::SaveError error = sound::saveKeptRecording(keptOf(info), bytesOfName(target).toStdString(), &detail,
                                                                settings::load().level, &report);
        if (error != sound::SaveError::None) {
            return QString::fromStdString(detail.empty() ? "the save failed" : detail);
        }
        if (written != nullptr) {
            *written = QString::fromStdString(sound::levelReportText(report));
        }
        return QString();
    };
    store.discard = [](const KeptRecordingInfo& info) { return sound::discardKeptRecording(keptOf(info)); };
    store.postpone = [](const KeptRecordingInfo& info) {
        sound::KeptRecording recording = keptOf(info);
        return sound::postponeKeptRecording(recording);
    };
    store.gone = [](const KeptRecordingInfo& info) { return sound::keptRecordingGone(keptOf(info)); };
    store.keepDays = static_cast<int>(sound::kPostponedKeepSeconds / (24 * 60 * 60));
    store.folderBytes = static_cast<qint64>(sound::kKeptFolderBytes);
    return store;
}

void setUpApplication() {
    QApplication::setApplicationName(QStringLiteral("Sonabar"));
    QApplication::setApplicationVersion(QStringLiteral(SONABAR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("sonabar"));
}

std::unique_ptr<Rec> makeMainWindow() {
    // Boxes shown during start-up have no window to stand over yet.
    auto boxParent = std::make_shared<QPointer<QWidget>>();
    RecEnvironment environment{
        &mci::sendString,
        [boxParent](const QString& text) {
            if (startEnded) {
                std::fprintf(stderr, "sonabar: %s\n", text.toLocal8Bit().constData());
            } else {
                showMessageBox(boxParent->data(), text);
            }
        },
        std::make_shared<QtFileDialog>(),
        &currentDateTime,
        [] { QCoreApplication::processEvents(); },
        [](std::int32_t code) { return QString::fromStdString(mci::errorTextWithDetail(code)); },
        stateFolderStore(),
        &KeptRecordingsDialog::ask,
    };
    environment.checkSong = [](const QString& path) {
        return QString::fromStdString(midi::songProblem(bytesOfName(path).toStdString()));
    };
    environment.soundFontInUse = [] {
        const std::string font = settings::soundFontInUse();
        return font.empty() ? QStringLiteral("none found")
                            : QString::fromStdString(font + " (chosen by " + settings::soundFontOrigin() + ")");
    };
    environment.chooseSoundFont = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Sonabar: choose a SoundFont"), QString(),
                                            QStringLiteral("SoundFonts (*.sf2 *.sf3 *.dls *.SF2 *.SF3 *.DLS);;"
                                                           "All files (*)"));
    };
    // The service takes the settings in force before the window's first command, and again whenever the user
    // saves new ones.
    const mci::ServiceSettings chosen = mci::ServiceSettings::load();
    // The service, and with it the sound card (which may wait for the sound server), is made while the window builds
    // its controls; the window's first command waits for it. The settings are in place before either can make it.
    mci::MediaService::chooseProcessSettings(chosen);
    std::jthread opening([chosen] { mci::MediaService::useProcessSettings(chosen); });
    environment.settingsChanged = [] { mci::MediaService::useProcessSettings(mci::ServiceSettings::load()); };
    auto window = std::make_unique<Rec>(std::move(environment));
    opening.join();
    *boxParent = window.get();
    // The SoundFont in force loads as soon as the window is on the screen, so that the first song opens without
    // waiting for it (a big one takes seconds). Not before: its loading takes the processor the first paint needs.
    afterFirstPaint(window.get(), [synth = chosen.chosen.synth] {
        std::thread([synth] { midi::SongPlayer::prepareSound(synth); }).detach();
    });
    // Values of the settings file that cannot be used are said once the window runs, with what is used instead.
    std::vector<std::string> warnings;
    settings::load(&warnings);
    if (!warnings.empty()) {
        QString text;
        for (const std::string& warning : warnings) {
            text += QString::fromStdString(warning) + QStringLiteral("\r\n");
        }
        QTimer::singleShot(0, window.get(), [boxParent, text] { showMessageBox(boxParent->data(), text.trimmed()); });
    }
    return window;
}

void endStartUp() {
    startEnded = true;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible()) {
            continue;
        }
        if (auto* offer = qobject_cast<KeptRecordingsDialog*>(widget)) {
            offer->endUnanswered();
        } else if (auto* dialog = qobject_cast<QDialog*>(widget)) {
            dialog->reject();
        }
    }
}

}  // namespace sonabar
