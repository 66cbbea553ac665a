// A minimal loadable module for the module-loading tests.
extern "C" __attribute__((visibility("default"))) int KzProbeValue() {
    return 42;
}

extern "C" __attribute__((visibility("default"))) const void* KzProbeAddress() {
    return reinterpret_cast<const void*>(&KzProbeValue);
}
