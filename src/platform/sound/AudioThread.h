// Marks the code that runs for a card's audio thread, so that a test build can check it neither allocates nor locks.
#pragma once

namespace sonabar::sound::audio {

// How deep the calling thread is inside the audio side of a mixer (0: not at all).
constinit inline thread_local int depth = 0;

inline bool inCallback() { return depth > 0; }

// How deep the calling thread is inside a library the audio side calls and cannot change (the synthesizer's render).
constinit inline thread_local int libraryDepth = 0;

inline bool inLibrary() { return libraryDepth > 0; }

// Set on the thread that runs a card's audio loop (its playback and record callbacks and the waits between them),
// so that a test build can tell when that thread waits for a lock another thread holds.
constinit inline thread_local bool cardLoop = false;

inline bool onCardLoop() { return cardLoop; }

// Held while the audio side of a mixer runs.
class Scope {
public:
    Scope() { ++depth; }
    ~Scope() { --depth; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// Held around a call into such a library, so that what it does apart from ours can be told apart.
class LibraryScope {
public:
    LibraryScope() { ++libraryDepth; }
    ~LibraryScope() { --libraryDepth; }
    LibraryScope(const LibraryScope&) = delete;
    LibraryScope& operator=(const LibraryScope&) = delete;
};

}  // namespace sonabar::sound::audio
