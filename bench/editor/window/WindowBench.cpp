// The editor window on a private Xvfb (software GL): opening and closing it 200 times in a row
// (what stays behind: threads, descriptors, resident memory, editor windows), and the cost of
// one audio block of the plug-in with an editor drawing at full rate beside it or without one,
// in the same run.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeEditorLink.h"
#include "Params.h"
#include "Pelmor.h"
#include "PelmorUI.h"
#include "XErrorTrap.h"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

namespace {

pid_t xvfb = -1;

bool startXvfb() {
    for (int n = 500 + static_cast<int>(getpid() % 400); n < 1000; ++n) {
        char lock[64];
        std::snprintf(lock, sizeof lock, "/tmp/.X%d-lock", n);
        struct stat st {};
        if (stat(lock, &st) == 0) continue;
        char display[16];
        std::snprintf(display, sizeof display, ":%d", n);
        xvfb = fork();
        if (xvfb == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("Xvfb", "Xvfb", display, "-nolisten", "tcp", "-screen", "0", "2000x1400x24",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (Display* d = XOpenDisplay(display)) {
                XCloseDisplay(d);
                setenv("DISPLAY", display, 1);
                setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(xvfb, SIGKILL);
        waitpid(xvfb, nullptr, 0);
        xvfb = -1;
    }
    return false;
}

int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

long residentKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A host window standing in for the DAW's.
class Parent {
public:
    Parent(int x, int width, int height) : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, 0, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, 0, 0);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~Parent() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    void* id() const { return reinterpret_cast<void*>(window_); }
    bool ok() const { return display_ && window_; }

private:
    Display* display_;
    Window window_ = 0;
};

bool waitFrames(const PelmorUI& ui, std::uint64_t frames) {
    for (int i = 0; i < 2000; ++i) {
        if (ui.framesDrawn() >= frames) return true;
        if (!ui.isRunning() && ui.lastSetup() != PelmorUI::SetupResult::Pending) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// 200 editors opened, drawn (at least one frame each) and closed in a row; the counters say
// what is left afterwards compared with before (after one warm-up open, since the first one
// loads the GL libraries for good).
void BM_EditorOpenClose200(benchmark::State& state) {
    Parent parent(0, 960, 600);
    guitest::FakeEditorLink link;
    if (!parent.ok()) {
        state.SkipWithError("no X display");
        return;
    }
    {
        PelmorUI warm;
        warm.Open(parent.id(), 960, 600, &link);
        waitFrames(warm, 1);
        warm.Close();
    }
    const int threads = countEntries("/proc/self/task");
    const int fds = countEntries("/proc/self/fd");
    const long rss = residentKb();
    int failed = 0;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            PelmorUI ui;
            ui.Open(parent.id(), 960, 600, &link);
            if (!waitFrames(ui, 1)) ++failed;
            ui.Close();
        }
    }
    state.counters["opens"] = 200;
    state.counters["failed_opens"] = failed;
    state.counters["threads_left"] = countEntries("/proc/self/task") - threads;
    state.counters["fds_left"] = countEntries("/proc/self/fd") - fds;
    state.counters["rss_kb_growth"] = static_cast<double>(residentKb() - rss);
    state.counters["views_alive"] = PelmorUI::stats().liveViews;
    state.counters["x_traps_left"] = pmui::XErrorTrap::registeredCount();
}
BENCHMARK(BM_EditorOpenClose200)->Iterations(1)->Unit(benchmark::kMillisecond);

// One 512-frame block of the plug-in (quality 1, shared machine) while an editor draws the
// panel at its full frame rate in the same process (argument 1), or with no editor (0).
void BM_ProcessBlockBesideEditor(benchmark::State& state) {
    static int counter = 0;
    const std::string registry = "pelmor_windowbench_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    setenv("PELMOR_REGISTRY_NAME", registry.c_str(), 1);
    {
        fw::InstanceInfo info;
        info.format = fw::Format::Vst3;
        auto p = std::make_unique<Pelmor>(info);
        p->setSampleRate(48000);
        p->setBlockSize(512);
        p->OnReset();
        p->getParam(kParamQuality)->set(1.0);
        p->pushParamsToEngine();
        Parent parent(1000, 960, 600);
        guitest::FakeEditorLink link;
        PelmorUI ui;
        if (state.range(0) != 0) {
            ui.Open(parent.id(), 960, 600, &link);
            if (!waitFrames(ui, 3)) state.SkipWithError("the editor does not draw");
        }
        std::vector<double> in0(512), in1(512), out0(512), out1(512);
        for (int i = 0; i < 512; ++i) {
            in0[static_cast<size_t>(i)] = 0.5 * std::sin(0.0287 * i);
            in1[static_cast<size_t>(i)] = 0.3 * std::sin(0.0431 * i);
        }
        const double* ins[] = {in0.data(), in1.data()};
        double* outs[] = {out0.data(), out1.data()};
        const std::uint64_t framesBefore = ui.framesDrawn();
        for (auto _ : state) {
            p->processAudio(fw::PluginCore::HostAudio<double>{ins, 2, outs, 2}, 0, 512);
            benchmark::DoNotOptimize(out0.data());
        }
        state.counters["editor_frames"] = static_cast<double>(ui.framesDrawn() - framesBefore);
        ui.Close();
    }
    shm_unlink(("/" + registry).c_str());
}
BENCHMARK(BM_ProcessBlockBesideEditor)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("editor")
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!startXvfb()) {
        std::fprintf(stderr, "pelmor_window_bench: Xvfb could not be started\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return 0;
}
