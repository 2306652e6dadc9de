// The PulseAudio output: libpulse's asynchronous API on a threaded main loop, so that no call of
// ours ever waits on the server (a stop returns even when the server hangs).
//
// Road of a buffer: Write puts it at the back of Queue; whenever the stream asks for data
// (its write callback, on the main loop's thread) the front of Queue is copied into History
// and from there into the stream, as far as asked, and a buffer copied whole moves to Played;
// the notifier thread raises kWaveDonePlaying for it, and the driver refills and writes it
// again from that notification.
//
// History keeps the last seconds of everything sent, by its place in the whole output, so a
// stream that ends before playing all it was sent is followed by one that starts at the first
// byte not heard: when the server or the sink goes the keeper thread reconnects (Queue waits
// meanwhile) and the new stream replays from there; a change of sink corks the old stream,
// asks the server how far it read, and starts a new stream on the new sink from that byte.
#include "pulse_device.h"

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <errno.h>
#include <mutex>
#include <thread>
#include <vector>

#include "callback_device.h"
#include "realtime_priority.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::milliseconds(1000);
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLongestRetry = std::chrono::milliseconds(2000);
constexpr auto kStopPlayOut = std::chrono::milliseconds(300);   // a stop lets the server play out this long
constexpr uint32_t kStopFadeFramesPerSecond = 200;              // the fade of a stop: 5 ms
constexpr pa_usec_t kServerBufferUs = 100'000;   // what the server holds ahead of the sink: rides out a loaded machine
constexpr uint32_t kHistorySeconds = 2;          // far above what a server holds unplayed
constexpr auto kReturnSettle = std::chrono::milliseconds(1000);   // a sink that comes back is given this long

const char* ProgramName() { return program_invocation_short_name; }

// The device's threads take no signals: Ctrl+C and the like go to the program's own threads.
void BlockSignalsOnThisThread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// The program's stop request (SetSoundServerStop): connecting and listing give up on it.
std::atomic<const volatile std::sig_atomic_t*> StopRequest{nullptr};

bool StopAsked() {
    const volatile std::sig_atomic_t* stop = StopRequest.load();
    return stop && *stop != 0;
}

// The context's last error in words (libpulse has none for a number it does not know).
std::string ErrorText(pa_context* context) {
    const char* text = pa_strerror(pa_context_errno(context));
    return text ? text : "error " + std::to_string(pa_context_errno(context));
}

// Lets go of an operation. libpulse hands back null instead of one when the stream or the
// context has failed (right after the server or the sink goes, until the keeper drops them).
void Release(pa_operation* operation) {
    if (operation) pa_operation_unref(operation);
}

void Clear(THeaderRing& ring) {
    while (ring.Front()) ring.Pop();
}

// Runs the main loop until `done` holds or the time is up; the main loop's lock is held on
// entry and on return. The loop thread's callbacks do the work meanwhile.
template <class TDone>
bool WaitFor(pa_threaded_mainloop* loop, TDone done, std::chrono::milliseconds timeout,
             const std::atomic<bool>* quit = nullptr) {
    const auto deadline = TClock::now() + timeout;
    while (!done()) {
        if (TClock::now() >= deadline || (quit && quit->load())) return false;
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(loop);
    }
    return true;
}

// A context on `loop` connected to the server (no autospawn), or nullptr with `error` set and
// `mute` (when given) telling whether a server took the connection and did not answer in time.
pa_context* ConnectContext(pa_threaded_mainloop* loop, std::string& error, const std::atomic<bool>* quit = nullptr,
                           bool* mute = nullptr) {
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Flumbarra");
    if (!context) {
        error = "the sound server's client could not be created";
        return nullptr;
    }
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = std::string("no sound server: ") + ErrorText(context);
        pa_context_unref(context);
        return nullptr;
    }
    const bool settled = WaitFor(loop, [&] { return StopAsked() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) ||
                                                   pa_context_get_state(context) == PA_CONTEXT_READY; },
                                 kConnectTimeout, quit);
    if (settled && pa_context_get_state(context) == PA_CONTEXT_READY) return context;
    const bool stopped = settled && StopAsked();
    error = stopped   ? "stopped while connecting to the sound server"
            : settled ? std::string("no sound server: ") + ErrorText(context)
                      : "the sound server does not answer";
    if (mute) *mute = !settled;
    pa_context_disconnect(context);
    pa_context_unref(context);
    return nullptr;
}

}  // namespace

void SetSoundServerStop(const volatile std::sig_atomic_t* stop) { StopRequest.store(stop); }

bool SoundServerStopAsked() { return StopAsked(); }

std::vector<TOutputDeviceInfo> ListPulseSinks(std::string& error, bool* mute) {
    std::vector<TOutputDeviceInfo> sinks;
    if (mute) *mute = false;
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop || pa_threaded_mainloop_start(loop) < 0) {
        error = "the sound server's client could not be started";
        if (loop) pa_threaded_mainloop_free(loop);
        return sinks;
    }
    pa_threaded_mainloop_lock(loop);
    if (pa_context* context = ConnectContext(loop, error, nullptr, mute)) {
        struct TListing {
            std::vector<TOutputDeviceInfo>* Sinks;
            std::string DefaultName;
            int Pending = 2;
        } listing{&sinks, {}, 2};
        // An operation that could not be sent (the server went at once) fails the listing.
        pa_operation* serverInfo = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* l = static_cast<TListing*>(user);
                if (info && info->default_sink_name) l->DefaultName = info->default_sink_name;
                --l->Pending;
            },
            &listing);
        pa_operation* sinkList = pa_context_get_sink_info_list(
            context,
            [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                auto* l = static_cast<TListing*>(user);
                if (eol || !info) {
                    --l->Pending;
                    return;
                }
                l->Sinks->push_back({info->name ? info->name : "", info->description ? info->description : "",
                                     kPulseHostApi, false});
            },
            &listing);
        const bool sent = serverInfo && sinkList;
        if (!sent || !WaitFor(loop, [&] { return listing.Pending == 0 || StopAsked(); }, kConnectTimeout) ||
            listing.Pending != 0) {
            const bool stopped = sent && StopAsked();
            error = !sent ? "the sound server went away"
                    : stopped ? "stopped while listing the sound server's outputs"
                              : "the sound server does not answer";
            if (mute) *mute = sent && !stopped;
            sinks.clear();
        }
        // The callbacks write to this stack: none may come after the listing returns.
        for (pa_operation* operation : {serverInfo, sinkList}) {
            if (!operation) continue;
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
        }
        for (TOutputDeviceInfo& sink : sinks) sink.IsDefault = sink.Name == listing.DefaultName;
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    return sinks;
}

struct TPulseDevice::TState {
    TPulseDevice* Self = nullptr;
    std::string WantedSink;   // "" = the server's default

    // The main loop's lock guards these (taken before Lock when both are needed).
    pa_threaded_mainloop* Loop = nullptr;
    pa_context* Context = nullptr;
    pa_stream* Stream = nullptr;

    mutable std::mutex Lock;   // guards everything below; held only for bookkeeping
    std::condition_variable NotifierWake;
    std::condition_variable KeeperWake;
    std::condition_variable Idle;   // Notifying became null
    TWaveNotify Notify = nullptr;
    uintptr_t Instance = 0;
    pa_sample_spec Spec{};
    THeaderRing Queue;            // written, not yet copied whole into the stream (used under Lock)
    uint32_t FrontOffset = 0;     // bytes of Queue's front already copied
    THeaderRing Played;           // copied whole, played notification not yet raised
    TWaveHeader* Notifying = nullptr;
    size_t Requested = 0;         // bytes the stream asked for and has not had yet
    // Places in the output count bytes from Open in the order written.
    std::vector<char> History;    // the last bytes taken from Queue, a ring sized at Open
    std::vector<int16_t> StopFade;   // a stop's fade, 5 ms sized at Open (nothing allocated at a stop)
    uint64_t Taken = 0;           // bytes taken from Queue into History: the output's end
    uint64_t Sent = 0;            // the next byte of the output to send to the stream
    uint64_t StreamStart = 0;     // the output's byte at the current stream's byte 0
    uint64_t StreamAsked = 0;     // bytes the current stream has asked for in all
    uint32_t StreamTarget = 0;    // the current stream's target fill (tlength), bytes
    uint64_t ResumeAt = 0;        // the output's byte the next stream starts at
    uint64_t Heard = 0;           // the output's bytes heard before the loss being bridged
    TClock::time_point LostAt;    // when that loss happened
    bool GapDue = false;          // Gap waits for the notifier
    TWaveGap Gap;
    bool SwitchWanted = false;    // the stream is to go on on WantedSink
    bool Switching = false;       // Switch is under way (SetHeld leaves the stream to it)
    TClock::time_point SwitchNotBefore;   // a returning sink settles first
    bool Open = false;
    bool Held = false;            // corked by SetHeld
    bool Lost = false;            // the stream is gone; the keeper reconnects
    bool Resetting = false;
    std::atomic<bool> Quit{false};   // Close is under way: every wait gives up
    std::string SinkNow;
    std::string Error;
    std::thread Notifier;
    std::thread Keeper;

    bool Connect(std::string& error);   // main loop lock held
    bool OpenStream(std::string& error);   // main loop lock held; Context connected
    void Disconnect();                  // main loop lock held
    void DropStream();                  // main loop lock held
    void Pump();                        // main loop lock held
    void CorkAsHeld(bool held);         // main loop lock held
    bool Switch();                      // main loop lock held
    bool SwitchStream();                // main loop lock held; Switching set
    bool ReadIndexOfCorkedStream(uint64_t& readIndex);   // main loop lock held
    uint64_t HeardOfLostStream() const;   // Lock held
    void BridgeFrom(uint64_t heard);      // Lock held
    void NotifierLoop();
    void KeeperLoop();
    void MarkLost(const char* why);
    void FadeOutAndPlayOut();           // main loop lock held
    static void OnSinkAppeared(pa_context* context, const pa_sink_info* info, int eol, void* user);
};

void TPulseDevice::TState::OnSinkAppeared(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* state = static_cast<TState*>(user);
    if (eol || !info) return;
    std::lock_guard lock(state->Lock);
    if (state->WantedSink.empty() || !info->name || info->name != state->WantedSink || state->SinkNow == state->WantedSink) return;
    // A device that has just appeared may not play at once; the sound goes on where it is meanwhile.
    state->SwitchWanted = true;
    state->SwitchNotBefore = TClock::now() + kReturnSettle;
    state->KeeperWake.notify_one();
}

bool TPulseDevice::TState::Connect(std::string& error) {
    Context = ConnectContext(Loop, error, &Quit);
    if (!Context) return false;
    pa_context_set_state_callback(
        Context,
        [](pa_context* context, void* user) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
                static_cast<TState*>(user)->MarkLost("the sound server went away");
        },
        this);
    // A sink that appears may be the wanted one coming back: the sound then goes back to it.
    pa_context_set_subscribe_callback(
        Context,
        [](pa_context* context, pa_subscription_event_type_t event, uint32_t index, void* user) {
            if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK ||
                (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_NEW)
                return;
            Release(pa_context_get_sink_info_by_index(context, index, &TState::OnSinkAppeared, user));
        },
        this);
    Release(pa_context_subscribe(Context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr));
    if (OpenStream(error)) return true;
    Disconnect();
    return false;
}

bool TPulseDevice::TState::OpenStream(std::string& error) {
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kServerBufferUs, &Spec));
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    // The wanted sink first; when it is gone, the server's default.
    std::string wanted;
    bool held;
    {
        std::lock_guard lock(Lock);
        wanted = WantedSink;
        held = Held;
    }
    for (const std::string& sink : {wanted, std::string()}) {
        {
            // The new stream's first byte is the first not heard.
            std::lock_guard lock(Lock);
            StreamStart = Sent = ResumeAt;
            StreamAsked = 0;
            StreamTarget = 0;
            Requested = 0;
        }
        Stream = pa_stream_new(Context, "Flumbarra", &Spec, nullptr);
        if (!Stream) break;
        pa_stream_set_write_callback(
            Stream,
            [](pa_stream*, size_t bytes, void* user) {
                // `bytes` is all the stream may take now: what it asked for earlier and has not
                // had yet (Requested, kept as the library keeps it) and the server's new request.
                auto* state = static_cast<TState*>(user);
                {
                    std::lock_guard lock(state->Lock);
                    if (bytes > state->Requested) state->StreamAsked += bytes - state->Requested;
                    state->Requested = bytes;
                }
                state->Pump();
            },
            this);
        pa_stream_set_state_callback(
            Stream,
            [](pa_stream* stream, void* user) {
                const pa_stream_state_t state = pa_stream_get_state(stream);
                if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
                    static_cast<TState*>(user)->MarkLost("the audio output went away");
            },
            this);
        // Not moved by the server: a sink that goes takes the stream with it, and the keeper
        // starts the next one where this one stopped (a move drops or repeats what the sinks
        // hold).
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          (held ? PA_STREAM_START_CORKED : 0));
        const bool connected = pa_stream_connect_playback(Stream, sink.empty() ? nullptr : sink.c_str(), &attributes,
                                                          flags, nullptr, nullptr) == 0;
        const bool ready = connected && WaitFor(Loop, [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(Stream)) ||
                                                                   pa_stream_get_state(Stream) == PA_STREAM_READY; },
                                               kConnectTimeout, &Quit) &&
                           pa_stream_get_state(Stream) == PA_STREAM_READY;
        if (ready) {
            bool heldNow, switching;
            {
                std::lock_guard lock(Lock);
                SinkNow = pa_stream_get_device_name(Stream) ? pa_stream_get_device_name(Stream) : sink;
                if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(Stream)) StreamTarget = granted->tlength;
                Lost = false;
                heldNow = Held;
                switching = Switching;
            }
            // A pause or resume asked for while the stream connected (SetHeld leaves a stream
            // that is not ready alone). A change of sink corks its new stream itself.
            if (heldNow != held && !switching) CorkAsHeld(heldNow);
            return true;
        }
        error = std::string("the audio output could not be opened: ") + ErrorText(Context);
        DropStream();
        if (sink.empty()) break;
    }
    return false;
}

void TPulseDevice::TState::CorkAsHeld(bool held) {
    // A stream not (or no longer) ready takes no cork: one that is connecting reads Held once
    // it is ready, and a lost one is followed by a stream that starts as Held says.
    if (!Stream || pa_stream_get_state(Stream) != PA_STREAM_READY) return;
    Release(pa_stream_cork(Stream, held ? 1 : 0, nullptr, nullptr));
}

void TPulseDevice::TState::DropStream() {
    if (!Stream) return;
    // Callbacks first: a stream we end ourselves is no loss.
    pa_stream_set_state_callback(Stream, nullptr, nullptr);
    pa_stream_set_write_callback(Stream, nullptr, nullptr);
    pa_stream_disconnect(Stream);
    pa_stream_unref(Stream);
    Stream = nullptr;
    std::lock_guard lock(Lock);
    Requested = 0;
}

void TPulseDevice::TState::Disconnect() {
    DropStream();
    if (Context) {
        pa_context_set_state_callback(Context, nullptr, nullptr);
        pa_context_set_subscribe_callback(Context, nullptr, nullptr);
        pa_context_disconnect(Context);
        pa_context_unref(Context);
        Context = nullptr;
    }
    std::lock_guard lock(Lock);
    SinkNow.clear();
}

void TPulseDevice::TState::Pump() {
    if (!Stream) return;
    std::lock_guard lock(Lock);
    const uint64_t ring = History.size();
    while (Requested > 0 && !Resetting && !Lost) {
        if (Sent == Taken) {
            // Everything sent: the front of Queue next, through History.
            TWaveHeader* header = Queue.Front();
            if (!header) return;
            const size_t at = Taken % ring;
            const size_t bytes = std::min<size_t>({Requested, header->BufferLength - FrontOffset, ring - at});
            std::memcpy(&History[at], header->Data + FrontOffset, bytes);
            Taken += bytes;
            FrontOffset += static_cast<uint32_t>(bytes);
            if (FrontOffset == header->BufferLength) {
                Queue.Pop();
                Played.Push(header);   // cannot overflow: Played and Queue share their headers
                FrontOffset = 0;
                NotifierWake.notify_one();
            }
        }
        // Copied by the library (no free callback).
        const size_t at = Sent % ring;
        const size_t bytes = std::min<size_t>({Requested, Taken - Sent, ring - at});
        if (pa_stream_write(Stream, &History[at], bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        Sent += bytes;
        Requested -= bytes;
    }
}

uint64_t TPulseDevice::TState::HeardOfLostStream() const {
    // The server keeps the stream filled to its target: once full, it asks for exactly what its
    // sink reads. So what the sink had read when the stream went is what the stream asked for
    // beyond the target (to within one request the server had not yet sent, which it sends
    // at every read of the sink). A sink passes on what it reads: a null sink's monitor has
    // it at once.
    const uint64_t read = StreamAsked > StreamTarget ? StreamAsked - StreamTarget : 0;
    const uint64_t heard = StreamStart + read - read % pa_frame_size(&Spec);
    return std::clamp(heard, StreamStart, Sent);
}

void TPulseDevice::TState::BridgeFrom(uint64_t heard) {
    // What History still holds of what was not heard is played next; anything older is lost.
    const uint64_t frame = pa_frame_size(&Spec);
    const uint64_t oldest = Taken > History.size() ? Taken - History.size() : 0;
    Heard = heard;
    ResumeAt = std::max(heard, oldest + (frame - oldest % frame) % frame);
}

void TPulseDevice::TState::MarkLost(const char* why) {
    std::lock_guard lock(Lock);
    if (Lost || Quit || !Open) return;
    Lost = true;
    Error = why;
    LostAt = TClock::now();
    BridgeFrom(HeardOfLostStream());
    KeeperWake.notify_one();
}

bool TPulseDevice::TState::ReadIndexOfCorkedStream(uint64_t& readIndex) {
    // Corked, the server takes nothing more from the stream and gives back what its sink had
    // not played; its read index then stays where the sound stopped.
    bool corked = false, updated = false;
    const auto done = [](pa_stream*, int success, void* user) { *static_cast<bool*>(user) = success != 0; };
    pa_operation* cork = pa_stream_cork(Stream, 1, done, &corked);
    const bool settled = cork && WaitFor(Loop, [&] { return pa_operation_get_state(cork) != PA_OPERATION_RUNNING; },
                                         kConnectTimeout, &Quit);
    if (cork) {
        if (!settled) pa_operation_cancel(cork);   // the flag lives on this stack
        pa_operation_unref(cork);
    }
    if (!corked) return false;
    pa_operation* update = pa_stream_update_timing_info(Stream, done, &updated);
    const bool answered = update && WaitFor(Loop, [&] { return pa_operation_get_state(update) != PA_OPERATION_RUNNING; },
                                            kConnectTimeout, &Quit);
    if (update) {
        if (!answered) pa_operation_cancel(update);
        pa_operation_unref(update);
    }
    const pa_timing_info* timing = updated ? pa_stream_get_timing_info(Stream) : nullptr;
    if (!timing || timing->read_index < 0) return false;
    readIndex = static_cast<uint64_t>(timing->read_index);
    return true;
}

bool TPulseDevice::TState::Switch() {
    if (!Stream || pa_stream_get_state(Stream) != PA_STREAM_READY) return false;
    {
        std::lock_guard lock(Lock);
        Switching = true;
    }
    const bool switched = SwitchStream();
    bool held;
    {
        std::lock_guard lock(Lock);
        Switching = false;
        held = Held;
    }
    // A pause or resume asked for meanwhile, applied to the stream now playing.
    if (switched) CorkAsHeld(held);
    return switched;
}

bool TPulseDevice::TState::SwitchStream() {
    uint64_t readIndex = 0;
    if (!ReadIndexOfCorkedStream(readIndex)) return false;
    {
        std::lock_guard lock(Lock);
        Heard = std::clamp(StreamStart + readIndex, StreamStart, Sent);
        BridgeFrom(Heard);
    }
    DropStream();
    std::string error;
    if (!OpenStream(error)) return false;
    {
        // Nothing was skipped unless History fell short; such a switch is told as a gap.
        std::lock_guard lock(Lock);
        if (ResumeAt != Heard) {
            Gap = {Heard / pa_frame_size(&Spec), (ResumeAt - Heard) / pa_frame_size(&Spec), 0.0};
            GapDue = true;
            NotifierWake.notify_one();
        }
    }
    Pump();
    return true;
}

void TPulseDevice::TState::NotifierLoop() {
    BlockSignalsOnThisThread();
    std::unique_lock lock(Lock);
    for (;;) {
        NotifierWake.wait(lock, [&] { return Quit || (!Resetting && (Played.Front() || GapDue)); });
        if (Quit) return;
        if (GapDue) {
            const TWaveGap gap = Gap;
            GapDue = false;
            lock.unlock();
            if (Notify) Notify(Self, kWaveGap, Instance, reinterpret_cast<uintptr_t>(&gap), 0);
            lock.lock();
            continue;
        }
        TWaveHeader* header = Played.Front();
        Played.Pop();
        header->Flags = (header->Flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
        Notifying = header;
        lock.unlock();
        if (Notify) Notify(Self, kWaveDonePlaying, Instance, reinterpret_cast<uintptr_t>(header), 0);
        lock.lock();
        Notifying = nullptr;
        Idle.notify_all();
    }
}

void TPulseDevice::TState::KeeperLoop() {
    BlockSignalsOnThisThread();
    std::unique_lock lock(Lock);
    for (;;) {
        // A stop under way has the stream to itself: the keeper waits until it is over.
        KeeperWake.wait(lock, [&] { return Quit || ((Lost || SwitchWanted) && !Resetting); });
        if (Quit) return;
        if (!Lost && TClock::now() < SwitchNotBefore) {
            KeeperWake.wait_until(lock, SwitchNotBefore, [&] { return Quit || Lost; });
            continue;
        }
        if (!Lost) {
            // Another sink: the stream goes on there from the first byte not heard. A switch
            // that fails is a loss.
            SwitchWanted = false;
            lock.unlock();
            pa_threaded_mainloop_lock(Loop);
            const bool switched = Switch();
            pa_threaded_mainloop_unlock(Loop);
            lock.lock();
            if (switched || Quit) continue;
            if (!Lost) {
                Lost = true;
                Error = "the audio output went away";
                LostAt = TClock::now();
                BridgeFrom(HeardOfLostStream());
            }
        }
        std::fprintf(stderr, "%s: %s; trying to reconnect\n", ProgramName(), Error.c_str());
        auto pause = kFirstRetry;
        for (;;) {
            if (KeeperWake.wait_for(lock, pause, [&] { return Quit.load(); })) return;
            if (Resetting) {
                KeeperWake.wait(lock, [&] { return Quit || !Resetting; });
                if (Quit) return;
            }
            lock.unlock();
            pa_threaded_mainloop_lock(Loop);
            Disconnect();
            std::string error;
            const bool connected = Connect(error);
            if (connected) Pump();
            pa_threaded_mainloop_unlock(Loop);
            lock.lock();
            if (connected) break;
            pause = std::min(pause * 2, kLongestRetry);
        }
        // The gap is told before the next played notification: it is the place of a loss.
        const uint64_t frame = pa_frame_size(&Spec);
        Gap = {Heard / frame, (ResumeAt - Heard) / frame,
               std::chrono::duration<double>(TClock::now() - LostAt).count()};
        GapDue = true;
        SwitchWanted = false;
        NotifierWake.notify_one();
        std::fprintf(stderr, "%s: playing again on %s\n", ProgramName(), SinkNow.c_str());
    }
}

TPulseDevice::TPulseDevice() : S(new TState) { S->Self = this; }

TPulseDevice::~TPulseDevice() {
    Close();
    delete S;
}

void TPulseDevice::SetSink(const std::string& sinkName) {
    // A running stream goes on on the new sink from the first byte the old one did not play.
    std::lock_guard lock(S->Lock);
    S->WantedSink = sinkName;
    if (!S->Open) return;
    S->SwitchWanted = true;
    S->SwitchNotBefore = TClock::now();
    S->KeeperWake.notify_one();
}

std::string TPulseDevice::SinkInUse() const {
    std::lock_guard lock(S->Lock);
    return S->SinkNow;
}

bool TPulseDevice::SetHeld(bool held) {
    {
        std::lock_guard lock(S->Lock);
        if (!S->Open) return false;
        S->Held = held;
    }
    pa_threaded_mainloop_lock(S->Loop);
    bool switching;
    {
        std::lock_guard lock(S->Lock);
        switching = S->Switching;
        held = S->Held;   // the latest, should another call have come meanwhile
    }
    // A change of sink under way keeps its old stream corked and holds or releases the new one.
    if (!switching) S->CorkAsHeld(held);
    pa_threaded_mainloop_unlock(S->Loop);
    return true;
}

bool TPulseDevice::Open(const TWaveFormat& format, TWaveNotify notify, uintptr_t instance) {
    if (S->Loop) return false;
    if (format.FormatTag != kWaveFormatPcm || format.BitsPerSample != 16 || format.Channels == 0) {
        S->Error = "the audio output takes 16-bit PCM only";
        return false;
    }
    S->Spec = {PA_SAMPLE_S16LE, format.SamplesPerSec, static_cast<uint8_t>(format.Channels)};
    S->Loop = pa_threaded_mainloop_new();
    if (!S->Loop || pa_threaded_mainloop_start(S->Loop) < 0) {
        if (S->Loop) pa_threaded_mainloop_free(S->Loop);
        S->Loop = nullptr;
        S->Error = "the sound server's client could not be started";
        return false;
    }
    pa_threaded_mainloop_once_unlocked(S->Loop, [](pa_threaded_mainloop*, void*) { RaiseThisThreadToRealtime(); }, nullptr);
    {
        std::lock_guard lock(S->Lock);
        S->Notify = notify;
        S->Instance = instance;
        Clear(S->Queue);
        Clear(S->Played);
        S->FrontOffset = 0;
        S->History.assign(size_t(kHistorySeconds) * format.SamplesPerSec * format.BlockAlign, 0);
        S->StopFade.assign(size_t(format.SamplesPerSec / kStopFadeFramesPerSecond) * format.BlockAlign / 2, 0);
        S->Taken = S->Sent = S->StreamStart = S->ResumeAt = S->Heard = 0;
        S->GapDue = S->SwitchWanted = false;
        S->Notifying = nullptr;
        S->Lost = S->Resetting = S->Quit = S->Held = false;
        S->Open = true;
    }
    std::string error;
    pa_threaded_mainloop_lock(S->Loop);
    const bool connected = S->Connect(error);
    pa_threaded_mainloop_unlock(S->Loop);
    if (!connected) {
        pa_threaded_mainloop_stop(S->Loop);
        pa_threaded_mainloop_free(S->Loop);
        S->Loop = nullptr;
        std::lock_guard lock(S->Lock);
        S->Open = false;
        S->Error = error;
        return false;
    }
    S->Error.clear();
    S->Notifier = std::thread([this] { RaiseThisThreadToRealtime(); S->NotifierLoop(); });
    S->Keeper = std::thread([this] { S->KeeperLoop(); });
    if (notify) notify(this, kWaveOpened, instance, 0, 0);
    return true;
}

void TPulseDevice::Prepare(TWaveHeader* header) {
    std::lock_guard lock(S->Lock);
    header->Flags |= kWaveHeaderPrepared;
}

void TPulseDevice::Unprepare(TWaveHeader* header) {
    std::lock_guard lock(S->Lock);
    if (!(header->Flags & kWaveHeaderInQueue)) header->Flags &= ~kWaveHeaderPrepared;
}

bool TPulseDevice::Write(TWaveHeader* header) {
    {
        std::lock_guard lock(S->Lock);
        if (!S->Open || !(header->Flags & kWaveHeaderPrepared) || (header->Flags & kWaveHeaderInQueue)) return false;
        if (!S->Queue.Push(header)) return false;
        header->Flags = (header->Flags | kWaveHeaderInQueue) & ~kWaveHeaderDone;
        if (S->Requested == 0 || S->Lost) return true;   // the next write request takes it
    }
    pa_threaded_mainloop_lock(S->Loop);
    S->Pump();
    pa_threaded_mainloop_unlock(S->Loop);
    return true;
}

void TPulseDevice::TState::FadeOutAndPlayOut() {
    size_t fadeBytes = 0;
    {
        std::lock_guard lock(Lock);
        if (Lost || Held || Spec.channels == 0 || !Stream || pa_stream_get_state(Stream) != PA_STREAM_READY) return;
        // The next few milliseconds not yet sent, falling to silence: what History still has to
        // replay, then the queue's buffers from where the front one was taken up to, across as
        // many buffers as it takes (the front one may hold only a few frames more).
        const uint32_t frameBytes = 2u * Spec.channels;
        auto* bytes = reinterpret_cast<char*>(StopFade.data());
        const size_t want = StopFade.size() * sizeof(int16_t);
        auto take = [&](const char* from, uint64_t count) {
            count = std::min<uint64_t>(count, want - fadeBytes);
            std::memcpy(bytes + fadeBytes, from, count);
            fadeBytes += count;
        };
        for (uint64_t at = Sent; at < Taken && fadeBytes < want;) {
            const uint64_t place = at % History.size();
            const uint64_t count = std::min<uint64_t>(Taken - at, History.size() - place);
            take(&History[place], count);
            at += count;
        }
        uint64_t offset = FrontOffset;
        for (uint32_t i = 0; fadeBytes < want; ++i, offset = 0) {
            const TWaveHeader* header = Queue.At(i);
            if (!header) break;
            take(header->Data + offset, header->BufferLength - offset);
        }
        const auto frames = static_cast<uint32_t>(fadeBytes / frameBytes);
        fadeBytes = size_t(frames) * frameBytes;
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < Spec.channels; ++c)
                StopFade[size_t(f) * Spec.channels + c] =
                    static_cast<int16_t>(StopFade[size_t(f) * Spec.channels + c] * double(frames - f) / frames);
    }
    // Only this stop touches StopFade; the stream copies what it is given.
    if (fadeBytes > 0) pa_stream_write(Stream, StopFade.data(), fadeBytes, nullptr, 0, PA_SEEK_RELATIVE);
    bool drained = false;
    pa_operation* drain = pa_stream_drain(
        Stream, [](pa_stream*, int, void* user) { *static_cast<bool*>(user) = true; }, &drained);
    if (drain) {
        // The server going meanwhile cancels the drain: the wait then ends at its limit.
        WaitFor(Loop, [&] { return drained; }, kStopPlayOut, &Quit);
        pa_operation_cancel(drain);   // the flag lives on this stack: no callback after this
        pa_operation_unref(drain);
    }
}

void TPulseDevice::Reset() {
    std::unique_lock lock(S->Lock);
    if (!S->Open) return;
    S->Resetting = true;   // nothing more is copied into the stream or notified
    S->Idle.wait(lock, [&] { return S->Notifying == nullptr; });
    lock.unlock();
    pa_threaded_mainloop_lock(S->Loop);
    // What the server holds plays out, then the next 5 ms falling to silence: no click.
    // A server that does not play it within its time limit is cut off. The stream may fail
    // meanwhile (the server or the sink gone) or be one a change of sink is setting up.
    S->FadeOutAndPlayOut();
    if (S->Stream && pa_stream_get_state(S->Stream) == PA_STREAM_READY)
        Release(pa_stream_flush(S->Stream, nullptr, nullptr));
    pa_threaded_mainloop_unlock(S->Loop);
    lock.lock();

    // Hand back in play order: first what was copied but not yet notified, then the queue.
    std::array<TWaveHeader*, 2 * THeaderRing::kCapacity> handBack{};
    int count = 0;
    for (THeaderRing* ring : {&S->Played, &S->Queue}) {
        for (TWaveHeader* header; (header = ring->Front()) != nullptr; ring->Pop()) handBack[count++] = header;
    }
    S->FrontOffset = 0;
    for (int i = 0; i < count; ++i)
        handBack[i]->Flags = (handBack[i]->Flags & ~kWaveHeaderInQueue) | kWaveHeaderDone;
    lock.unlock();
    for (int i = 0; i < count; ++i)
        if (S->Notify) S->Notify(this, kWaveDonePlaying, S->Instance, reinterpret_cast<uintptr_t>(handBack[i]), 0);
    lock.lock();
    S->Resetting = false;
    S->KeeperWake.notify_all();
}

void TPulseDevice::Close() {
    {
        std::lock_guard lock(S->Lock);
        if (!S->Open) return;
        S->Quit = true;
        S->NotifierWake.notify_all();
        S->KeeperWake.notify_all();
    }
    S->Notifier.join();
    S->Keeper.join();
    pa_threaded_mainloop_lock(S->Loop);
    S->Disconnect();
    pa_threaded_mainloop_unlock(S->Loop);
    pa_threaded_mainloop_stop(S->Loop);
    pa_threaded_mainloop_free(S->Loop);
    S->Loop = nullptr;
    TWaveNotify notify;
    {
        std::lock_guard lock(S->Lock);
        S->Open = false;
        notify = S->Notify;
    }
    if (notify) notify(this, kWaveClosed, S->Instance, 0, 0);
}

double TPulseDevice::OutputLatency() const { return static_cast<double>(kServerBufferUs) / 1e6; }

std::string TPulseDevice::LastError() const {
    std::lock_guard lock(S->Lock);
    return S->Error;
}

TPulseDevice& PulseOutput() {
    static TPulseDevice device;
    return device;
}
