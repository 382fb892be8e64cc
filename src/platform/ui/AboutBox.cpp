/*
 * Builds the about dialog on the stack and shows it modally: a column of title, version, rule and
 * body text beside the icon, with an OK button below. Every widget is parented to the dialog and
 * every layout ends up installed in it, so all of them go with it when showAboutBox returns after
 * exec.
 */
#include "platform/ui/AboutBox.h"

#include "platform/ui/MessageBox.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace sonabar {

void showAboutBox(QWidget* parent, const QString& title, const QString& text, const QIcon& icon) {
    QDialog box(parent);
    box.setObjectName(QStringLiteral("aboutBox"));
    useDialogFrame(box);
    box.setWindowTitle(QStringLiteral("About ") + title);
    box.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    box.setModal(true);

    auto* picture = new QLabel(&box);
    picture->setObjectName(QStringLiteral("aboutIcon"));
    // The pixmap is asked for at the dialog's device pixel ratio so it stays sharp on high-density
    // screens; the 80-pixel column leaves a margin around the 64-pixel picture.
    picture->setPixmap(icon.pixmap(QSize(64, 64), box.devicePixelRatioF()));
    picture->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    picture->setFixedWidth(80);

    auto* heading = new QLabel(title, &box);
    heading->setObjectName(QStringLiteral("aboutTitle"));
    QFont headingFont = heading->font();
    // The title is 1.6 times the label's own point size, so it scales with the user's font.
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.6);
    headingFont.setBold(true);
    heading->setFont(headingFont);

    auto* version = new QLabel(QStringLiteral("Version ") + QStringLiteral(SONABAR_VERSION), &box);
    version->setObjectName(QStringLiteral("aboutVersion"));
    // The placeholder text colour makes the version read as secondary to the title.
    version->setForegroundRole(QPalette::PlaceholderText);

    auto* rule = new QFrame(&box);
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);

    // Plain text: the credit comes from the program's own data and must show as it is, markup characters included.
    auto* body = new QLabel(text, &box);
    body->setObjectName(QStringLiteral("aboutText"));
    body->setTextFormat(Qt::PlainText);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->setMinimumWidth(300);

    auto* words = new QVBoxLayout;
    words->addWidget(heading);
    words->addWidget(version);
    words->addSpacing(6);
    words->addWidget(rule);
    words->addSpacing(6);
    words->addWidget(body);
    words->addStretch(1);

    auto* row = new QHBoxLayout;
    row->addWidget(picture);
    row->addLayout(words, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    // OK is the default button, so Enter closes the box.
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);

    auto* layout = new QVBoxLayout(&box);
    layout->setContentsMargins(16, 16, 16, 12);
    layout->setSpacing(12);
    layout->addLayout(row);
    layout->addWidget(buttons);
    // A fixed size constraint sizes the dialog to its layout's size hint, so the wrapped body's
    // 300-pixel minimum sets the width and the user cannot resize the box.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    box.exec();
}

}  // namespace sonabar
