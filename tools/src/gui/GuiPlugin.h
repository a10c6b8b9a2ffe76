// The GUI host's view of one plug-in instance with an editor, the same for both formats.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace phost::gui {

// What the plug-in side may ask of the host window, and where the host's report goes. Called on
// the host's main thread unless noted.
class GuiHostSide {
public:
    virtual ~GuiHostSide() = default;
    // The plug-in asked for a new editor size; the host resizes its window and reports it.
    virtual void resizeRequested(int width, int height) = 0;
    // One line of the host's report (stdout).
    virtual void report(const std::string& line) = 0;
};

class GuiPlugin {
public:
    virtual ~GuiPlugin() = default;
    virtual const char* formatName() const = 0;
    // The editor's size as the plug-in reports it.
    virtual bool editorSize(int& width, int& height) = 0;
    virtual void setScale(double factor) = 0;
    // Embeds the editor into the X11 window `parent` the way a DAW does.
    virtual bool open(unsigned long parent, std::string& error) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // The host resized the editor's parent window.
    virtual void parentResized(int width, int height) = 0;
    // Main-thread services: run-loop timers, parameter flushes, callbacks, resize requests.
    virtual void idle() = 0;
    virtual bool paramValue(uint32_t id, double& plain) = 0;
};

std::unique_ptr<GuiPlugin> loadGuiVst3(const std::string& path, GuiHostSide& host, std::string& error);
std::unique_ptr<GuiPlugin> loadGuiClap(const std::string& path, GuiHostSide& host, std::string& error);

// `pelmor-host gui ...`: argv[0] is the first argument after "gui".
int runGui(int argc, char** argv);

}  // namespace phost::gui
