// The start-up offer of unsaved recordings kept from earlier runs: one dialog lists them all.
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <cmath>

#include "media/CaptureOperations.h"
#include "platform/ui/Clock.h"
#include "window/CaptureName.h"
#include "window/Rec.h"

namespace sonabar {

namespace {

QString lengthText(double seconds) {
    if (seconds < 60) {
        return QString::number(seconds, 'f', 1) + QStringLiteral(" s");
    }
    const auto whole = static_cast<qint64>(std::floor(seconds));
    const QString minutesAndSeconds =
        QStringLiteral("%1:%2").arg(whole / 60 % 60, whole >= 3600 ? 2 : 1, 10, QLatin1Char('0')).arg(whole % 60, 2, 10, QLatin1Char('0'));
    return whole >= 3600 ? QString::number(whole / 3600) + QLatin1Char(':') + minutesAndSeconds : minutesAndSeconds;
}

QString sizeText(qint64 bytes) {
    if (bytes >= 1'000'000'000) {
        return QString::number(static_cast<double>(bytes) / 1e9, 'f', 1) + QStringLiteral(" GB");
    }
    return QString::number(std::max<qint64>(1, (bytes + 500'000) / 1'000'000)) + QStringLiteral(" MB");
}

// The name a recording is saved under: a song recording as the window names the song's recording, one without a
// song by its start and stop.
QString offeredName(const KeptRecordingInfo& recording) {
    if (recording.song.isEmpty()) {
        return captureFileName(recording.start, recording.stop);
    }
    // The window's name keeps the song's folder; the offer saves into the music folder, under the name alone.
    return QFileInfo(MakeWaveName(recording.song, {})).fileName();
}

// `name` in `folder`, or "name (2)" and so on when a file of that name is there or another recording takes it:
// the offer never saves over a file.
QString freeTarget(const QString& folder, const QString& name, QSet<QString>& taken) {
    const QFileInfo info(name);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    QString target = QDir(folder).filePath(name);
    for (int number = 2; taken.contains(target) || QFileInfo::exists(target); ++number) {
        target = QDir(folder).filePath(base + QStringLiteral(" (%1)").arg(number) + suffix);
    }
    taken.insert(target);
    return target;
}

}  // namespace

void Rec::offerKeptRecordings() {
    if (!env.kept.find || !env.askKept) {
        return;
    }
    const std::vector<KeptRecordingInfo> kept = env.kept.find();
    if (kept.empty()) {
        return;
    }
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (folder.isEmpty()) {
        folder = QDir::homePath();
    }
    KeptOffer offer;
    QSet<QString> taken;
    qint64 bytes = 0;
    for (const KeptRecordingInfo& recording : kept) {
        bytes += recording.bytes;
        offer.rows.push_back({recording.song.isEmpty() ? QStringLiteral("(no song)") : QFileInfo(recording.song).fileName(),
                              dateTimeText(recording.start), dateTimeText(recording.stop), lengthText(recording.seconds),
                              freeTarget(folder, offeredName(recording), taken), recording.path});
    }
    const bool one = kept.size() == 1;
    // Each text is filled in by the numbers of its own placeholders (QString::arg fills the lowest first).
    offer.text =
        (one ? QStringLiteral("Sonabar kept 1 unsaved recording from an earlier run (%1).").arg(sizeText(bytes))
             : QStringLiteral("Sonabar kept %1 unsaved recordings from earlier runs (%2 together).")
                   .arg(kept.size())
                   .arg(sizeText(bytes))) +
        QStringLiteral("\nChoose for each whether to save it into %1, discard it, or keep it for later.\n").arg(folder) +
        QStringLiteral("Recordings kept for later are offered again at the next start. They are removed %1 days after "
                       "they stopped, and the oldest of them first whenever all kept recordings together take more "
                       "than %2.")
            .arg(env.kept.keepDays)
            .arg(sizeText(env.kept.folderBytes));

    const std::vector<KeptChoice> choices = env.askKept(offer);
    QStringList saved;
    QStringList reports;  // what each save wrote, beside its name
    QStringList failures;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // A choice the dialog did not give keeps the recording: nothing goes without the user's word.
        const KeptChoice choice = i < choices.size() ? choices[i] : KeptChoice::Later;
        const KeptRecordingInfo& recording = kept[i];
        // Something else removed the recording while it was offered: nothing is left, and nothing stays kept.
        const auto gone = [&] { return env.kept.gone && env.kept.gone(recording); };
        const QString goneText =
            QStringLiteral("The recording from %1 is gone: its kept file %2 was removed while Sonabar offered it")
                .arg(offer.rows[i].start, recording.path);
        switch (choice) {
            case KeptChoice::Save: {
                QDir().mkpath(folder);
                // A file that appeared under the offered name while the dialog was open is not saved over either.
                QString target = offer.rows[i].target;
                if (QFileInfo::exists(target)) {
                    taken.remove(target);
                    target = freeTarget(folder, QFileInfo(target).fileName(), taken);
                }
                QString written;
                const QString failure = env.kept.save(recording, target, &written);
                if (failure.isEmpty()) {
                    saved.append(target);
                    reports.append(saveReportText(written));
                } else if (gone()) {
                    failures.append(goneText + QStringLiteral(", so nothing was saved as %1.").arg(target));
                } else {
                    failures.append(QStringLiteral("The recording from %1 could not be saved as %2: %3\r\nIt stays "
                                                   "kept; Sonabar offers it again at its next start.")
                                        .arg(offer.rows[i].start, target, failure));
                }
                break;
            }
            case KeptChoice::Discard:
                // One that went meanwhile is gone as the user asked.
                if (!env.kept.discard(recording) && !gone()) {
                    failures.append(QStringLiteral("The recording could not be discarded: ") + recording.path);
                }
                break;
            case KeptChoice::Later:
                if (!env.kept.postpone(recording)) {
                    failures.append(gone() ? goneText + QStringLiteral(", so there is nothing to keep for later.")
                                           : QStringLiteral("The recording could not be marked as kept for later; it "
                                                            "is offered again at the next start: ") +
                                                 recording.path);
                }
                break;
            case KeptChoice::Unanswered:
                break;
        }
    }
    // One box says how it all went, not one box each.
    QStringList lines;
    const auto withReport = [&reports](qsizetype i) {
        return reports[i].isEmpty() ? QString() : QStringLiteral("\r\n") + reports[i];
    };
    if (saved.size() == 1) {
        lines.append(QStringLiteral("The recording has been saved\r\nFilename: ") + saved.first() + withReport(0));
    } else if (saved.size() > 1) {
        lines.append(QStringLiteral("%1 recordings have been saved:").arg(saved.size()));
        for (qsizetype i = 0; i < saved.size(); ++i) {
            lines.append(QStringLiteral("Filename: ") + saved[i] + withReport(i));
        }
    }
    lines.append(failures);
    if (!lines.isEmpty()) {
        env.message(lines.join(QStringLiteral("\r\n")));
    }
}

}  // namespace sonabar
