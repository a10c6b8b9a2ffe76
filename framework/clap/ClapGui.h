#pragma once

#include "clap/ClapAbi.h"

namespace fw::clap {

class ClapPlugin;

// The "clap.gui" extension: X11, embedded windows only. set_parent (and show after a hide)
// opens the plug-in's editor in the host's window; hide and destroy close it.
class ClapGui {
public:
    static const clap_plugin_gui_t* extension();

    // Host's main thread state of one instance's GUI.
    struct State {
        bool created = false;
        bool open = false;
        unsigned long parent = 0;
    };

private:
    static bool isApiSupported(const clap_plugin_t* plugin, const char* api, bool isFloating);
    static bool getPreferredApi(const clap_plugin_t* plugin, const char** api, bool* isFloating);
    static bool create(const clap_plugin_t* plugin, const char* api, bool isFloating);
    static void destroy(const clap_plugin_t* plugin);
    static bool setScale(const clap_plugin_t* plugin, double scale);
    static bool getSize(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    static bool canResize(const clap_plugin_t* plugin);
    static bool getResizeHints(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints);
    static bool adjustSize(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height);
    static bool setSize(const clap_plugin_t* plugin, uint32_t width, uint32_t height);
    static bool setParent(const clap_plugin_t* plugin, const clap_window_t* window);
    static bool setTransient(const clap_plugin_t* plugin, const clap_window_t* window);
    static void suggestTitle(const clap_plugin_t* plugin, const char* title);
    static bool show(const clap_plugin_t* plugin);
    static bool hide(const clap_plugin_t* plugin);

    static const clap_plugin_gui_t kGui;
};

}  // namespace fw::clap
