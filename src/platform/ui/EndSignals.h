// The end of a session as the desktop asks for it: a logout or shutdown sends SIGTERM, a closed terminal SIGHUP and
// Ctrl+C in one SIGINT. The window ends on each as on its own Exit, instead of dying with its files left as they were.
#pragma once

#include <functional>

namespace sonabar {

// From now on, SIGTERM, SIGHUP and SIGINT call `end` on the event loop of the calling (main) thread, once: the
// handler itself only writes a byte to a pipe, the one thing a signal handler may safely do. A second signal while
// `end` runs is ignored; one after `end` returned calls it again. Call once, from the main thread, with an
// application object made.
void endOnSignals(std::function<void()> end);

}  // namespace sonabar
