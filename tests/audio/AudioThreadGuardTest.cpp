// The audio side of a card neither allocates nor locks: this program counts every allocation and every mutex taken
// while a thread is inside a mixer's audio side (see platform/sound/AudioThread.h), while songs and recordings play,
// record, pause, move and go, on the virtual card and on cold private PulseAudio and PipeWire servers.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaService.h"
#include "platform/midi/SmfBuilder.h"
#include "platform/sound/AudioThread.h"
#include "platform/sound/PrivatePulseServer.h"
#include "platform/sound/PulseCard.h"
#include "platform/sound/VirtualCard.h"

// The sanitizers bring allocators of their own, which this program's cannot stand in for: the count runs in the
// plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SONABAR_COUNTS 0
#else
#define SONABAR_COUNTS 1
#endif

namespace {

std::atomic<long> allocations{0};
std::atomic<long> locks{0};
// Inside the synthesizer's render (see SongPlayer): counted apart, and reported.
std::atomic<long> libraryAllocations{0};
std::atomic<long> libraryLocks{0};
// On the thread of a card's audio loop, outside the mixer: the locks it takes, how many of them another thread held
// so that it had to wait, and how long those waits took.
std::atomic<long> loopLocks{0};
std::atomic<long> loopWaits{0};
std::atomic<long> loopWaitUs{0};
// The locks that thread takes (up to 64 of them), and how often a thread that asks the card a question took one.
constexpr int kLoopLocksKept = 64;
std::atomic<pthread_mutex_t*> loopLockSet[kLoopLocksKept];
thread_local bool asking = false;
std::atomic<long> askerTookLoopLock{0};

void keepLoopLock(pthread_mutex_t* mutex) {
    for (std::atomic<pthread_mutex_t*>& slot : loopLockSet) {
        pthread_mutex_t* seen = slot.load(std::memory_order_acquire);
        if (seen == mutex) {
            return;
        }
        if (seen == nullptr && slot.compare_exchange_strong(seen, mutex)) {
            return;
        }
        if (seen == mutex) {
            return;
        }
    }
}

bool isLoopLock(pthread_mutex_t* mutex) {
    for (const std::atomic<pthread_mutex_t*>& slot : loopLockSet) {
        if (slot.load(std::memory_order_acquire) == mutex) {
            return true;
        }
    }
    return false;
}

// SONABAR_AUDIO_GUARD_ABORT=N stops the program at the Nth one, for a debugger to show where it came from.
void stopAt(long count) {
    if (const char* at = getenv("SONABAR_AUDIO_GUARD_ABORT"); at != nullptr && atol(at) == count) {
        abort();
    }
}

void noteAllocation() {
    if (sonabar::sound::audio::inLibrary()) {
        libraryAllocations.fetch_add(1, std::memory_order_relaxed);
    } else if (sonabar::sound::audio::inCallback()) {
        stopAt(allocations.fetch_add(1, std::memory_order_relaxed) + 1);
    }
}

void noteLock() {
    if (sonabar::sound::audio::inLibrary()) {
        libraryLocks.fetch_add(1, std::memory_order_relaxed);
    } else if (sonabar::sound::audio::inCallback()) {
        stopAt(-1 - locks.fetch_add(1, std::memory_order_relaxed));
    }
}

}  // namespace

#if SONABAR_COUNTS
// glibc's own allocator under its other names; every allocation of the process comes through here, operator new's
// included.
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}
void free(void* pointer) {
    if (pointer != nullptr) {
        noteAllocation();  // giving memory back takes the allocator's time and locks just as well
    }
    __libc_free(pointer);
}
void* calloc(size_t count, size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    noteAllocation();
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    noteAllocation();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}

}

namespace {
template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// Every mutex and read-write lock, std::mutex's included, goes through these.
extern "C" {
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    static auto next = real<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    static auto tryNext = real<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    noteLock();
    if (asking && isLoopLock(mutex)) {
        askerTookLoopLock.fetch_add(1, std::memory_order_relaxed);
    }
    if (sonabar::sound::audio::onCardLoop() && !sonabar::sound::audio::inCallback()) {
        keepLoopLock(mutex);
        // Whether the lock is free is asked first: a lock that is not is one the loop must wait for.
        loopLocks.fetch_add(1, std::memory_order_relaxed);
        if (tryNext(mutex) != EBUSY) {
            return 0;
        }
        const auto from = std::chrono::steady_clock::now();
        const int result = next(mutex);
        loopWaits.fetch_add(1, std::memory_order_relaxed);
        loopWaitUs.fetch_add(static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::steady_clock::now() - from)
                                                   .count()),
                             std::memory_order_relaxed);
        return result;
    }
    return next(mutex);
}
int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    static auto next = real<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    noteLock();
    return next(mutex);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    static auto next = real<int (*)(pthread_rwlock_t*)>("pthread_rwlock_rdlock");
    noteLock();
    return next(lock);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    static auto next = real<int (*)(pthread_rwlock_t*)>("pthread_rwlock_wrlock");
    noteLock();
    return next(lock);
}
}
#endif

namespace sonabar::mci {
namespace {

using namespace std::chrono_literals;
using midi::testing::smf;
using midi::testing::TempFolder;
using midi::testing::TrackBody;
using sonabar::test::PrivatePulseServer;

// A chord held for a second with a sustain pedal, a pitch bend, a program change and a controller sweep in it, and
// an exclusive message: every kind of event the player sends to the synthesizer.
midi::testing::Bytes busySong() {
    TrackBody body;
    body.event(0, {0xf0, 0x05, 0x7e, 0x7f, 0x09, 0x01, 0xf7});
    body.event(0, {0xc0, 0}).event(0, {0xb0, 64, 127});
    body.event(0, {0x90, 60, 100}).event(0, {0x90, 64, 100}).event(0, {0x90, 67, 100});
    for (int i = 0; i < 8; ++i) {
        body.event(60, {0xb0, 7, static_cast<std::uint8_t>(60 + i * 8)}).event(0, {0xe0, 0, static_cast<std::uint8_t>(64 + i)});
    }
    body.event(0, {0xc0, 48}).event(0, {0xa0, 60, 40}).event(0, {0xd0, 50});
    body.event(0, {0xb0, 64, 0}).event(0, {0x80, 60, 0}).event(0, {0x80, 64, 0}).event(0, {0x80, 67, 0});
    body.end(0);
    return smf(0, 480, {body});
}

struct Session {
    explicit Session(std::shared_ptr<sound::SoundCard> card) : service(std::move(card)) {}
    MediaService service;
    std::string reply;
    void ok(const std::string& command) { ASSERT_EQ(service.send(command, reply), kOk) << command; }
    // A command whose answer depends on how far the card has played (a pause of a song that has ended).
    void send(const std::string& command) { service.send(command, reply); }
    // Waits (at most 30 s, far beyond the song) until `command` answers `wanted`.
    void until(const std::string& command, const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (service.send(command, reply) == kOk && reply != wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(reply, wanted) << command;
    }
};

// What a user does with songs and recordings, with every change of the mix the service makes on the way.
void playAndRecord(std::shared_ptr<sound::SoundCard> card, const TempFolder& folder) {
    const std::string song = folder.file("busy.mid", busySong());
    Session s(std::move(card));
    s.ok("open \"" + song + "\" type sequencer alias midi");
    s.ok("open new type waveaudio alias capture");
    s.ok("play midi");
    s.ok("record capture");
    s.until("status capture mode", "stopped");
    s.ok("status capture length");
    EXPECT_GT(std::stol(s.reply), 1000) << "the recording holds the song";
    s.ok("play capture from 0");
    s.ok("play midi from 200");
    std::this_thread::sleep_for(50ms);
    s.send("pause midi");
    s.send("pause capture");
    std::this_thread::sleep_for(20ms);
    s.send("resume midi");
    s.send("resume capture");
    s.ok("seek midi to 100");
    s.ok("play midi");
    s.ok("stop capture");
    s.ok("record capture from 0");
    std::this_thread::sleep_for(50ms);
    s.ok("stop capture");
    s.ok("set midi reverb off");
    s.ok("play midi");  // a new synthesizer for the new settings: the old one leaves the mix
    std::this_thread::sleep_for(50ms);
    s.ok("close all");
}

// The synthesizer takes no lock either; what the OpenMP runtime under Debian's FluidSynth allocates for each render
// call is its own, and is shown here rather than judged.
void reportLibrary() {
    EXPECT_EQ(libraryLocks.load(), 0);
    std::cout << "inside FluidSynth's render: " << libraryAllocations.load() << " allocations and frees\n";
}

class AudioThreadGuard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SONABAR_COUNTS) {
            GTEST_SKIP() << "counted in the build without sanitizers";
        }
        allocations = 0;
        locks = 0;
        libraryAllocations = 0;
        libraryLocks = 0;
    }
};

// The count itself works: a source that allocates and locks in its render is counted.
TEST_F(AudioThreadGuard, CountsWhatASourceDoesOnTheAudioThread) {
    struct Careless : sound::SoundSource {
        void render(float* /*mix*/, std::size_t /*frames*/, std::uint64_t /*cardFrame*/) override {
            std::lock_guard lock(mutex);
            kept = std::make_unique<std::string>(64, 'x');
            ++blocks;
        }
        std::mutex mutex;
        std::unique_ptr<std::string> kept;
        std::atomic<int> blocks{0};
    };
    auto card = std::make_shared<sound::VirtualCard>(20.0);
    auto careless = std::make_shared<Careless>();
    card->addSource(careless);
    while (careless->blocks < 10) {
        std::this_thread::sleep_for(1ms);
    }
    card->removeSource(careless);
    EXPECT_GE(allocations.load(), 10);
    EXPECT_GE(locks.load(), 10);
}

TEST_F(AudioThreadGuard, TheVirtualCardsAudioThreadNeitherAllocatesNorLocks) {
    TempFolder folder;
    playAndRecord(std::make_shared<sound::VirtualCard>(20.0), folder);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
    reportLibrary();
}

class AudioThreadGuardOnServer : public ::testing::TestWithParam<PrivatePulseServer::Kind> {};

TEST_P(AudioThreadGuardOnServer, TheMixOfACardOnASoundServerNeitherAllocatesNorLocks) {
    if (!SONABAR_COUNTS) {
        GTEST_SKIP() << "counted in the build without sanitizers";
    }
    if (!PrivatePulseServer::installed(GetParam())) {
        GTEST_SKIP() << PrivatePulseServer::name(GetParam()) << " is not installed on this machine";
    }
    PrivatePulseServer server(GetParam());
    ASSERT_TRUE(server.running()) << server.why();
    std::string error;
    std::shared_ptr<sound::SoundCard> card = sound::PulseCard::open(2000ms, &error);
    ASSERT_NE(card, nullptr) << error;
    TempFolder folder;
    allocations = 0;
    locks = 0;
    libraryAllocations = 0;
    libraryLocks = 0;
    playAndRecord(card, folder);
    // The mixer's part of the server's callbacks: what the server's library does with the block handed to it is
    // its own (pa_stream_write copies it into the server's memory).
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
    reportLibrary();
}

// What the window asks five times a second never holds what the card's audio loop needs: while a recording runs (the
// playback stream asks for blocks all along), another thread asks for the live levels of every input 1,000 times,
// and none of them takes a lock that the loop's thread takes.
TEST_P(AudioThreadGuardOnServer, QueriesFromAnotherThreadNeverTakeALockTheAudioLoopNeeds) {
    if (!SONABAR_COUNTS) {
        GTEST_SKIP() << "counted in the build without sanitizers";
    }
    if (!PrivatePulseServer::installed(GetParam())) {
        GTEST_SKIP() << PrivatePulseServer::name(GetParam()) << " is not installed on this machine";
    }
    PrivatePulseServer server(GetParam());
    ASSERT_TRUE(server.running()) << server.why();
    std::string error;
    std::shared_ptr<sound::SoundCard> card = sound::PulseCard::open(2000ms, &error);
    ASSERT_NE(card, nullptr) << error;
    Session s(card);
    s.ok("open new type waveaudio alias capture");
    s.ok("record capture");
    // The loop runs: its thread has taken its lock after a wait for the server at least once.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (loopLocks.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(loopLocks.load(), 0) << "the card's audio loop never ran";
    loopLocks = 0;
    loopWaits = 0;
    loopWaitUs = 0;
    askerTookLoopLock = 0;
    // The locks the loop takes are those it takes from now on: a lock of an earlier test's card, long gone, may have
    // left its address to one of this card's other loop.
    for (std::atomic<pthread_mutex_t*>& slot : loopLockSet) {
        slot = nullptr;
    }
    // A user's busy machine: two busy loops a core beside the card, so that a query holding a lock is now and then
    // put aside while holding it, as it is on such a machine.
    std::atomic<bool> busy{true};
    std::vector<std::thread> loops;
    for (unsigned i = 0; i < 2 * std::max(1U, std::thread::hardware_concurrency()); ++i) {
        loops.emplace_back([&] {
            while (busy.load(std::memory_order_relaxed)) {
            }
        });
    }
    const auto from = std::chrono::steady_clock::now();
    std::thread window([&] {
        MediaService& service = s.service;
        std::string reply;
        asking = true;
        // A millisecond apart, so that the queries span many turns of the loop (back to back, they take a few).
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(service.send("status capture levels", reply), kOk);
            std::this_thread::sleep_for(1ms);
        }
    });
    window.join();
    busy = false;
    for (std::thread& loop : loops) {
        loop.join();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const long waits = loopWaits.load();
    const long locksTaken = loopLocks.load();
    const long waitedUs = loopWaitUs.load();
    const long shared = askerTookLoopLock.load();
    s.ok("stop capture");
    s.ok("close all");
    std::cout << "1,000 level queries in " << took << " s: the audio loop took its locks " << locksTaken
              << " times and waited " << waits << " times (" << waitedUs << " us in all); the queries took a lock of the "
              << "loop's " << shared << " times\n";
    EXPECT_GT(locksTaken, 0) << "the audio loop did not run while the queries came";
    // A wait needs a query to hold the lock at the very moment the loop wants it, which many runs miss (on a card
    // whose queries locked the audio loop, 0 to 16 waits in 1,000 queries): that a query takes one of the loop's
    // locks at all is what makes the loop wait behind the window, and is judged. The waits are shown.
    EXPECT_EQ(shared, 0) << "the queries take locks the audio loop needs; it waited " << waits << " times ("
                         << waitedUs << " us) for locks held by other threads";
}

INSTANTIATE_TEST_SUITE_P(Cold, AudioThreadGuardOnServer,
                         ::testing::Values(PrivatePulseServer::Kind::PulseAudio, PrivatePulseServer::Kind::PipeWire),
                         [](const ::testing::TestParamInfo<PrivatePulseServer::Kind>& info) {
                             return std::string(PrivatePulseServer::name(info.param));
                         });

}  // namespace
}  // namespace sonabar::mci
