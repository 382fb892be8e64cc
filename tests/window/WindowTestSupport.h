// What the window's tests share: the Qt application, a scripted media service and a scripted file dialog.
#pragma once

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Clock.h"
#include "platform/ui/FileDialog.h"
#include "window/Rec.h"

extern char** environ;

namespace sonabar::testing {

// This process's environment with each NAME=value of `setting` put in place of what it had for NAME: the
// environment a child program is started with.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& setting) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string& set : setting) {
            replaced = replaced || text.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
        }
        if (!replaced) {
            environment.push_back(text);
        }
    }
    environment.insert(environment.end(), setting.begin(), setting.end());
    return environment;
}

// Sets an environment variable for the length of a test and puts the old value back.
class EnvironmentGuard {
public:
    EnvironmentGuard(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name); old != nullptr) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentGuard() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A user's private state folder (where recordings are kept) and music folder (where the start-up offer and the
// programme's automatic save put files). Neither folder exists yet: the program makes what it needs.
class UserFolders {
public:
    UserFolders()
        : state_("XDG_STATE_HOME", (root.path() + QStringLiteral("/state")).toStdString()),
          config_("XDG_CONFIG_HOME", (root.path() + QStringLiteral("/config")).toStdString()) {
        std::filesystem::create_directories(configHome());
        std::ofstream(configHome() + "/user-dirs.dirs") << "XDG_MUSIC_DIR=\"" << music() << "\"\n";
    }
    std::string stateHome() const { return (root.path() + QStringLiteral("/state")).toStdString(); }
    std::string kept() const { return stateHome() + "/sonabar"; }
    std::string configHome() const { return (root.path() + QStringLiteral("/config")).toStdString(); }
    std::string music() const { return (root.path() + QStringLiteral("/Music")).toStdString(); }
    QTemporaryDir root;

private:
    EnvironmentGuard state_;
    EnvironmentGuard config_;
};

// One application for the whole test program, made on first use.
inline void ensureApplication() {
    if (QApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "test_window";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
}

// Records each command and answers with a scripted code; commands not listed succeed with an empty reply.
struct ScriptedService {
    std::vector<std::string> commands;
    std::map<std::string, std::int32_t> codes;
    // Replies of commands that succeed: a fixed text, or the text a variable holds when the command comes.
    std::map<std::string, std::string> replies;
    std::map<std::string, const std::string*> replyFrom;
    std::vector<QString> messages;

    MediaSend send() {
        return [this](const char* command, char* reply, std::uint32_t capacity, std::intptr_t) {
            commands.emplace_back(command);
            if (reply != nullptr && capacity > 0) {
                std::string text;
                if (const auto fixed = replies.find(command); fixed != replies.end()) {
                    text = fixed->second;
                } else if (const auto from = replyFrom.find(command); from != replyFrom.end()) {
                    text = *from->second;
                }
                text = text.substr(0, capacity - 1);
                std::memcpy(reply, text.c_str(), text.size() + 1);
            }
            const auto found = codes.find(command);
            return found == codes.end() ? 0 : found->second;
        };
    }
    MessageSink sink() {
        return [this](const QString& text) { messages.push_back(text); };
    }
    // The commands sent since `mark`, a count taken earlier from commands.size().
    std::vector<std::string> since(std::size_t mark) const {
        return std::vector<std::string>(commands.begin() + static_cast<std::ptrdiff_t>(mark), commands.end());
    }
};

// Answers each dialog with the next scripted name, or a cancel; remembers what each dialog was shown with.
class ScriptedDialog : public FileDialog {
public:
    struct Shown {
        bool save;
        QString filter;
        std::int32_t flags;
        QString fileName;
        Flag cancelError;
        QString initDir;
    };
    std::deque<std::optional<QString>> answers;
    std::vector<Shown> shown;

protected:
    std::optional<QString> ask(QWidget*, Kind kind) override {
        shown.push_back({kind == Kind::Save, Filter, Flags, FileName, CancelError, InitDir});
        std::optional<QString> answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        return answer;
    }
};

inline DateTime at(int year, int month, int day, int hour, int minute, int second) {
    return toDateTime(QDateTime(QDate(year, month, day), QTime(hour, minute, second)));
}

}  // namespace sonabar::testing
