// Sets Qt's default locale for one test and puts the old one back.
#pragma once

#include <QLocale>

namespace sonabar::testing {

class LocaleGuard {
public:
    explicit LocaleGuard(const QLocale& locale) : old_(QLocale()) { QLocale::setDefault(locale); }
    ~LocaleGuard() { QLocale::setDefault(old_); }
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

private:
    QLocale old_;
};

}  // namespace sonabar::testing
