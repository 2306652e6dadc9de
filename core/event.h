// An event: a method bound to the object it is called on. Called only when the method is set.
#pragma once

struct TEvent {
    void (*Method)(void* object) = nullptr;
    void* Object = nullptr;

    explicit operator bool() const { return Method != nullptr; }
    void operator()() const {
        if (Method) Method(Object);
    }

    // Binds a member function without arguments, e.g. TEvent::Bind<&TEasySequencer::Tick>(&seq).
    template <auto MemberFn, class T>
    static TEvent Bind(T* object) {
        return TEvent{[](void* o) { (static_cast<T*>(o)->*MemberFn)(); }, object};
    }
};
