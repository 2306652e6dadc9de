// A small X client for the window's end-to-end test, for what xdotool cannot do:
//   x11-helper close WINDOW    asks the window to close, as a window manager does: the
//                              WM_DELETE_WINDOW client message of the WM_PROTOCOLS protocol
//   x11-helper clipboard       prints the CLIPBOARD selection as UTF-8 text
//   x11-helper ping WINDOW     the window manager's _NET_WM_PING: the client answers it from its
//                              event loop, so the time to the answer (printed, in ms) shows
//                              whether that loop runs
//   x11-helper close-ping WINDOW   the close request, then at once the ping: how soon the
//                              client's event loop runs again after it took the close
// Exits 0 on success, 1 with a one-line message otherwise; waits at most 5 s for an answer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int Fail(const char* message) {
    std::fprintf(stderr, "x11-helper: %s\n", message);
    return 1;
}

int Close(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    if (!XSendEvent(display, window, False, NoEventMask, &event)) return Fail("could not send the close request");
    XSync(display, False);
    return 0;
}

bool WindowGone = false;   // an X error about the window: it was destroyed

int NoteError(Display*, XErrorEvent* error) {
    std::fprintf(stderr, "x11-helper: X error %d (request %d)\n", error->error_code, error->request_code);
    WindowGone = true;
    return 0;
}

int Ping(Display* display, Window window, bool closeFirst) {
    const Window root = DefaultRootWindow(display);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    XSelectInput(display, root, StructureNotifyMask);   // the client sends its answer to the root
    XSetErrorHandler(&NoteError);
    if (closeFirst && Close(display, window) != 0) return 1;
    const long stamp = 0x5EED;   // the answer carries it back
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(window);
    const auto sent = std::chrono::steady_clock::now();
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    const auto deadline = sent + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline && !WindowGone) {
        XEvent answer;
        if (!XCheckTypedWindowEvent(display, root, ClientMessage, &answer)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            XSync(display, False);   // errors about the window come in too
            continue;
        }
        if (answer.xclient.message_type != protocols || static_cast<Atom>(answer.xclient.data.l[0]) != ping ||
            answer.xclient.data.l[1] != stamp)
            continue;
        const auto took = std::chrono::steady_clock::now() - sent;
        std::printf("%.1f\n", std::chrono::duration<double, std::milli>(took).count());
        return 0;
    }
    return Fail(WindowGone ? "the window went away before it answered the ping" : "no answer to the ping within 5 s");
}

int PrintClipboard(Display* display) {
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom property = XInternAtom(display, "X11_HELPER_SELECTION", False);
    const Window own = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    if (XGetSelectionOwner(display, clipboard) == None) return Fail("the clipboard is empty");
    XConvertSelection(display, clipboard, utf8, property, own, CurrentTime);
    XFlush(display);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        XEvent event;
        if (!XCheckTypedWindowEvent(display, own, SelectionNotify, &event)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (event.xselection.property == None) return Fail("the clipboard holds no text");
        Atom type;
        int format;
        unsigned long items, remaining;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, own, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                           &remaining, &data);
        if (data) {
            std::fwrite(data, 1, items, stdout);
            std::fputc('\n', stdout);
            XFree(data);
        }
        return 0;
    }
    return Fail("no answer from the clipboard's owner within 5 s");
}

}  // namespace

int main(int argc, char** argv) {
    const bool close = argc == 3 && std::strcmp(argv[1], "close") == 0;
    const bool ping = argc == 3 && std::strcmp(argv[1], "ping") == 0;
    const bool closePing = argc == 3 && std::strcmp(argv[1], "close-ping") == 0;
    const bool clipboard = argc == 2 && std::strcmp(argv[1], "clipboard") == 0;
    if (!close && !ping && !closePing && !clipboard)
        return Fail("usage: x11-helper close|ping|close-ping WINDOW | x11-helper clipboard");
    Display* display = XOpenDisplay(nullptr);
    if (!display) return Fail("cannot open the display named by DISPLAY");
    int status;
    if (!clipboard) {
        char* end = nullptr;
        const unsigned long window = std::strtoul(argv[2], &end, 0);
        if (!end || *end != '\0' || window == 0) status = Fail("not a window id");
        else if (close) status = Close(display, window);
        else status = Ping(display, window, closePing);
    } else {
        status = PrintClipboard(display);
    }
    XCloseDisplay(display);
    return status;
}
