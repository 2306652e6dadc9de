// The sound output's fill event: a method bound to the object it is called on, told how many
// stereo frames to write at SoundBuffer. Header only, so that a build without the audio output
// can still name it.
#pragma once

#include <cstdint>

// A stretch where the output was lost, told to the fill that follows it (SoundTakeGap).
struct TSoundGap {
    int64_t FramesBack = 0;      // the output was lost this many frames before the ones filled so far
    int64_t SkippedFrames = 0;   // frames from there on that were never heard (0: an exact join)
    double SilentSeconds = 0;    // how long nothing was heard
};

struct TSoundFillEvent {
    void (*Method)(void* object, int32_t frames) = nullptr;
    void* Object = nullptr;

    explicit operator bool() const { return Method != nullptr; }
    void operator()(int32_t frames) const {
        if (Method) Method(Object, frames);
    }

    // Binds a member function taking the frame count, e.g. Bind<&TForm1::SoundFill>(this).
    template <auto MemberFn, class T>
    static TSoundFillEvent Bind(T* object) {
        return TSoundFillEvent{[](void* o, int32_t frames) { (static_cast<T*>(o)->*MemberFn)(frames); }, object};
    }
};
