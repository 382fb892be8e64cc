// The start-up offer of unsaved recordings kept from earlier runs.
#include <QDir>
#include <QStandardPaths>

#include "platform/ui/Clock.h"
#include "window/CaptureName.h"
#include "window/Rec.h"

namespace sonabar {

void Rec::offerKeptRecordings() {
    if (!env.kept.find || !env.askKept) {
        return;
    }
    const std::vector<KeptRecordingInfo> kept = env.kept.find();
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    int number = 0;
    for (const KeptRecordingInfo& recording : kept) {
        ++number;
        const QString target = QDir(folder).filePath(captureFileName(recording.start, recording.stop));
        const QString text =
            QStringLiteral("Sonabar kept %1 unsaved recording%2 from an earlier run.\r\n\r\n")
                .arg(kept.size())
                .arg(kept.size() == 1 ? QString() : QStringLiteral("s")) +
            QStringLiteral("Recording %1: from %2 to %3, %4 s.\r\n\r\n")
                .arg(number)
                .arg(dateTimeText(recording.start), dateTimeText(recording.stop))
                .arg(recording.seconds, 0, 'f', 1) +
            QStringLiteral("Save it as %1, discard it, or decide later? A recording left for later is kept for 30 "
                           "days.")
                .arg(target);
        switch (env.askKept(text)) {
            case KeptChoice::Save: {
                QDir().mkpath(folder);
                const QString failure = env.kept.save(recording, target);
                env.message(failure.isEmpty()
                                ? QStringLiteral("The recording has been saved\r\nFilename: ") + target
                                : QStringLiteral("The recording could not be saved as ") + target +
                                      QStringLiteral(": ") + failure +
                                      QStringLiteral("\r\nIt stays kept; Sonabar offers it again at its next start."));
                break;
            }
            case KeptChoice::Discard:
                if (!env.kept.discard(recording)) {
                    env.message(QStringLiteral("The recording could not be discarded: ") + recording.path);
                }
                break;
            case KeptChoice::Later:
                env.kept.postpone(recording);
                break;
        }
    }
}

}  // namespace sonabar
