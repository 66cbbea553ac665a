// A module whose __stdcall export is listed undecorated in its .def file but linked without
// --kill-at: the compiler's dllexport mark adds the decorated name as a second export.
extern "C" __declspec(dllexport) long __stdcall KzGetInterface(const void*, void** object) {
    *object = nullptr;
    return 0;
}
