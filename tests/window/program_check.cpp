// window_program_check <program> <working folder> [arguments...]: starts the window program on the
// X display with the given arguments, waits for its window, checks its title, size and icon, closes
// it the way a window manager does (WM_DELETE_WINDOW) and passes only if the program then exits
// with status 0.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compared byte for byte with the window's UTF-8 title, so it must match the program's title
// exactly.
const char* const title = "期货结算单合并工具";
// One allowance for the whole run: the deadline is set once, and the wait for the window and the
// wait for the exit share it.
constexpr auto patience = std::chrono::seconds(60);

// Gives an empty string if the property is missing or is not of type UTF8_STRING. The length of
// 1024 counts 32-bit units, so up to 4096 bytes are read.
std::string utf8_property(Display* display, Window window, const char* name)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &left,
                           &data) == Success && data) {
        if (format == 8)
            value.assign(reinterpret_cast<char*>(data), count);
        // Xlib allocated the buffer, so it is freed whatever the format was.
        XFree(data);
    }
    return value;
}

bool has_property(Display* display, Window window, const char* name)
{
    int count = 0;
    Atom* atoms = XListProperties(display, window, &count);
    const Atom wanted = XInternAtom(display, name, False);
    bool found = false;
    for (int i = 0; i < count; ++i)
        found = found || atoms[i] == wanted;
    if (atoms)
        XFree(atoms);
    return found;
}

// Looks at the direct children of the root window only, so it finds the window where no window
// manager has put it inside a frame. Windows that are not yet viewable are passed over, and the
// result is 0 until a match appears, which lets main() poll it.
Window find_window(Display* display)
{
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
                utf8_property(display, children[i], "_NET_WM_NAME") == title)
                found = children[i];
        }
        if (children)
            XFree(children);
    }
    return found;
}

// Pass 0 for the child when there is no process left to end. Otherwise the child is killed and
// then reaped, so none outlives the check. The result is main()'s exit status.
int fail(pid_t child, const char* why)
{
    std::fprintf(stderr, "window_program_check: %s\n", why);
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_program_check <program> <working folder> [arguments...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return fail(0, "no X display");

    const pid_t child = fork();
    if (child == 0) {
        // The folder changes before execv, so a relative program path is resolved from the working
        // folder, not from where the check was started.
        if (chdir(argv[2]) != 0)
            _exit(127);
        // The program's path becomes its argv[0], the working folder is left out, and execv needs
        // the closing null pointer. With argc 5 the program gets argv[3] and argv[4] as its
        // arguments.
        std::vector<char*> arguments{argv[1]};
        for (int i = 3; i < argc; ++i)
            arguments.push_back(argv[i]);
        arguments.push_back(nullptr);
        execv(argv[1], arguments.data());
        // Reached only when execv fails. _exit ends the forked copy without running the exit
        // handlers it shares with the parent, and the parent sees a program that ended early.
        _exit(127);
    }
    if (child < 0)
        return fail(0, "cannot start the program");

    const auto deadline = std::chrono::steady_clock::now() + patience;
    Window window = 0;
    while (!(window = find_window(display))) {
        // This waitpid has already reaped the child, so fail() gets 0: the process id no longer
        // belongs to it.
        if (waitpid(child, nullptr, WNOHANG) == child)
            return fail(0, "the program ended before showing its window");
        if (std::chrono::steady_clock::now() > deadline)
            return fail(child, "no window titled 期货结算单合并工具 appeared");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    if (attributes.width != 680 || attributes.height != 480)
        return fail(child, "the window is not 680 x 480");
    XSizeHints hints;
    // A fixed size is expressed as equal minimum and maximum hints. The flags are checked first,
    // because the size fields mean something only when their flag is set.
    long supplied = 0;
    if (!XGetWMNormalHints(display, window, &hints, &supplied) || !(hints.flags & PMinSize) ||
        !(hints.flags & PMaxSize) || hints.min_width != 680 || hints.min_height != 480 ||
        hints.max_width != 680 || hints.max_height != 480)
        return fail(child, "the window does not ask for a fixed size of 680 x 480");
    if (!has_property(display, window, "_NET_WM_ICON"))
        return fail(child, "the window has no icon (icon.ico in the working folder)");

    // A close request is a client message of type WM_PROTOCOLS whose first value is the
    // WM_DELETE_WINDOW atom and whose second is a timestamp. With an empty event mask the server
    // delivers it to the client that created the window.
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // Xlib buffers requests, and the loop below makes no X call that would send them, so without
    // the flush the message might never leave.
    XFlush(display);

    int status = 0;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline)
            return fail(child, "the program did not end when its window was closed");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(display);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A program ended by a signal has no exit code and is shown as -1.
        std::fprintf(stderr, "window_program_check: exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return 1;
    }
    return 0;
}
