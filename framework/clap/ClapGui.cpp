/*
 * Implements the CLAP gui callbacks for one instance. It works on the per-instance State from
 * ClapPlugin::guiState and on the core from ClapPlugin::coreOf. create only marks the GUI as
 * created. setParent records the X11 parent and opens the editor there; hide closes it, show
 * reopens it in the recorded parent, and destroy closes it and resets the state. Sizes from the
 * host are clamped to int range and then pass through editorSizeForHost or constrainEditorSize.
 */
#include "clap/ClapGui.h"

#include <climits>
#include <cstring>

#include "clap/ClapPlugin.h"
#include "core/EditorSize.h"
#include "core/PluginCore.h"

namespace fw::clap {
namespace {

bool isX11(const char* api) { return api && std::strcmp(api, CLAP_WINDOW_API_X11) == 0; }

// Host sizes are unsigned, and anything above INT_MAX is clamped so the int-based size helpers
// never see a negative value. For example, 0x80000000 becomes 2147483647.
int toInt(uint32_t v) { return v > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

}  // namespace

const clap_plugin_gui_t ClapGui::kGui = {
    &ClapGui::isApiSupported, &ClapGui::getPreferredApi,
    &ClapGui::create,         &ClapGui::destroy,
    &ClapGui::setScale,       &ClapGui::getSize,
    &ClapGui::canResize,      &ClapGui::getResizeHints,
    &ClapGui::adjustSize,     &ClapGui::setSize,
    &ClapGui::setParent,      &ClapGui::setTransient,
    &ClapGui::suggestTitle,   &ClapGui::show,
    &ClapGui::hide,
};

const clap_plugin_gui_t* ClapGui::extension() { return &kGui; }

bool ClapGui::isApiSupported(const clap_plugin_t*, const char* api, bool isFloating) {
    // Only embedded X11 windows are accepted; a floating request or any other API is refused.
    return isX11(api) && !isFloating;
}

bool ClapGui::getPreferredApi(const clap_plugin_t*, const char** api, bool* isFloating) {
    if (api) *api = CLAP_WINDOW_API_X11;
    if (isFloating) *isFloating = false;
    return true;
}

bool ClapGui::create(const clap_plugin_t* plugin, const char* api, bool isFloating) {
    if (!isApiSupported(plugin, api, isFloating)) return false;
    State& gui = ClapPlugin::guiState(plugin);
    if (gui.created) return false;  // one GUI per instance until destroy
    // Starts from a clean state, with no parent and not open.
    gui = State{};
    gui.created = true;
    return true;
}

void ClapGui::destroy(const clap_plugin_t* plugin) {
    State& gui = ClapPlugin::guiState(plugin);
    if (!gui.created) return;
    // CloseWindow is called whenever the GUI was created, open or not. The state is then reset so
    // create can succeed again.
    ClapPlugin::coreOf(plugin)->CloseWindow();
    gui = State{};
}

bool ClapGui::setScale(const clap_plugin_t* plugin, double scale) {
    // Written as a negated comparison so that zero, negative values and NaN are all refused.
    if (!(scale > 0.0)) return false;
    ClapPlugin::coreOf(plugin)->setEditorScale(scale);
    return true;
}

bool ClapGui::getSize(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) {
    if (!width || !height) return false;
    int w = 0;
    int h = 0;
    editorSizeForHost(*ClapPlugin::coreOf(plugin), w, h);
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return true;
}

bool ClapGui::canResize(const clap_plugin_t*) { return true; }

bool ClapGui::getResizeHints(const clap_plugin_t* plugin, clap_gui_resize_hints_t* hints) {
    if (!hints) return false;
    const Config& config = ClapPlugin::coreOf(plugin)->getConfig();
    hints->can_resize_horizontally = true;
    hints->can_resize_vertically = true;
    // The aspect ratio is locked only when both configured dimensions are positive; otherwise the
    // ratio fields are 0.
    hints->preserve_aspect_ratio = config.plugWidth > 0 && config.plugHeight > 0;
    hints->aspect_ratio_width = static_cast<uint32_t>(config.plugWidth > 0 ? config.plugWidth : 0);
    hints->aspect_ratio_height = static_cast<uint32_t>(config.plugHeight > 0 ? config.plugHeight : 0);
    return true;
}

bool ClapGui::adjustSize(const clap_plugin_t* plugin, uint32_t* width, uint32_t* height) {
    if (!width || !height) return false;
    int w = toInt(*width);
    int h = toInt(*height);
    // The host's proposal is replaced in place by the nearest size the editor accepts.
    constrainEditorSize(*ClapPlugin::coreOf(plugin), w, h);
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return true;
}

bool ClapGui::setSize(const clap_plugin_t* plugin, uint32_t width, uint32_t height) {
    // A zero dimension is refused before the editor or core is touched.
    if (width == 0 || height == 0) return false;
    PluginCore* core = ClapPlugin::coreOf(plugin);
    int w = toInt(width);
    int h = toInt(height);
    // The editor follows its parent window whatever its size; what the host reads back is the
    // size it would accept.
    constrainEditorSize(*core, w, h);
    core->setEditorSize(w, h);
    // The parent resize gets the host's unconstrained request, while the editor gets the
    // constrained size.
    core->OnParentWindowResize(toInt(width), toInt(height));
    return true;
}

bool ClapGui::setParent(const clap_plugin_t* plugin, const clap_window_t* window) {
    State& gui = ClapPlugin::guiState(plugin);
    // Requires create to have run first and a nonzero X11 window id; otherwise nothing is
    // recorded.
    if (!gui.created || !window || !isX11(window->api) || window->x11 == 0) return false;
    gui.parent = window->x11;
    // Open either way, so that hide and destroy close whatever the editor made; the host hears
    // whether it opened.
    gui.open = true;
    return ClapPlugin::coreOf(plugin)->OpenWindow(reinterpret_cast<void*>(window->x11)) != nullptr;
}

// Transient windows are not supported, so every call reports failure.
bool ClapGui::setTransient(const clap_plugin_t*, const clap_window_t*) { return false; }

void ClapGui::suggestTitle(const clap_plugin_t*, const char*) {}

bool ClapGui::show(const clap_plugin_t* plugin) {
    State& gui = ClapPlugin::guiState(plugin);
    // show can only reopen the editor in a parent that setParent recorded.
    if (!gui.created || gui.parent == 0) return false;
    if (!gui.open) {
        gui.open = true;
        return ClapPlugin::coreOf(plugin)->OpenWindow(reinterpret_cast<void*>(gui.parent)) != nullptr;
    }
    // Already open: nothing is reopened.
    return true;
}

bool ClapGui::hide(const clap_plugin_t* plugin) {
    State& gui = ClapPlugin::guiState(plugin);
    if (!gui.created) return false;
    if (gui.open) {
        ClapPlugin::coreOf(plugin)->CloseWindow();
        // Clearing `open` lets a later show open the editor again in the same parent.
        gui.open = false;
    }
    return true;
}

}  // namespace fw::clap
