// Linked into every program of the sanitizer build: libraries stay loaded until the process ends.
//
// LeakSanitizer looks for leaks at exit, and by then it can neither read the globals of a library
// that was unloaded earlier nor name its code: what those globals still held shows as leaked from
// "<unknown module>", which no suppression can match. Mesa unloads its OpenGL driver when a window
// system connection closes, so every program with a window reported the driver's own state. The
// program's own definition comes before the C library's, so nothing is unloaded, the driver's
// state stays reachable, and a real leak in any library still shows with that library's name.
extern "C" int dlclose(void *handle)
{
    static_cast<void>(handle);
    return 0;
}
