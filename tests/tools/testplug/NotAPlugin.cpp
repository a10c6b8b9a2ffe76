// A loadable shared library with neither a CLAP nor a VST3 entry point.
extern "C" __attribute__((visibility("default"))) int notAPlugin();
extern "C" __attribute__((visibility("default"))) int notAPlugin() { return 42; }
