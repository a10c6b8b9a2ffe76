// The editor's embedding in both formats, driven through the C interfaces: the VST3 view
// (sizes, content scale, run-loop delivery of the editor thread's calls) and the CLAP GUI
// extension, with a plug-in whose "editor" only records what it is asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clap/ClapEntry.h"
#include "clap/ClapPlugin.h"
#include "core/EditorSize.h"
#include "support/FakeVst3Host.h"
#include "support/TestPlugin.h"
#include "vst3/Vst3Factory.h"
#include "vst3/Vst3Plugin.h"
#include "vst3/Vst3View.h"

namespace {

using namespace fwtest;

// Built once and shared by every test. It gives the editor a 960x600 default size, which is the
// 16:10 ratio the size cases expect. It also sets the unique id from which Vst3ViewTest::SetUp
// derives the class id it asks the factory for.
const fw::Config& editorConfig() {
    static const fw::Config c = [] {
        fw::Config x = testConfig();
        x.plugWidth = 960;
        x.plugHeight = 600;
        x.uniqueID = 0x45645467;
        return x;
    }();
    return c;
}

// The CLAP id set here must match the one ClapGuiTest::SetUp passes to create_plugin; that test
// asserts the plug-in it gets back is not null.
const fw::FormatIdentity& editorIdentity() {
    static const fw::FormatIdentity id = [] {
        fw::FormatIdentity x = testIdentity();
        x.clapId = "org.test.editorplug";
        return x;
    }();
    return id;
}

// A plug-in with an editor that records the window calls and clamps like the real one.
class EditorPlug : public fw::PluginCore {
public:
    // Initialises each parameter the config declares with the same double settings, so the
    // gestures on parameters 1 and 2 in the tests have parameters to act on.
    explicit EditorPlug(const fw::InstanceInfo& info) : fw::PluginCore(info, editorConfig()) {
        for (int i = 0; i < nParams(); ++i) getParam(i)->InitDouble("P", 0.0, 0.0, 1.0, 0.0);
    }
    // Records the parent and counts every attempt, including failed ones. It returns the parent as
    // the window on success, and null when openFails is set, which the view and GUI treat as a
    // failed open.
    void* OpenWindow(void* parent) override {
        lastParent = parent;
        ++opens;
        return openFails ? nullptr : parent;
    }
    void CloseWindow() override { ++closes; }
    // Keeps the raw size the host gave, not a constrained one. The size tests compare it with the
    // unclamped on_size and set_size values.
    void OnParentWindowResize(int width, int height) override {
        parentWidth = width;
        parentHeight = height;
    }
    // Clamps each side to its own range and returns true only when neither side moved. For
    // example, 600x2000 becomes 672x1920 and returns false; the 16:10 fit that turns this into
    // 672x420 is applied on top of it in the size tests.
    bool ConstrainEditorResize(int& width, int& height) const override {
        const int w = std::clamp(width, 672, 3072);
        const int h = std::clamp(height, 420, 1920);
        const bool same = w == width && h == height;
        width = w;
        height = h;
        return same;
    }
    void OnEditorScaleChange(double factor) override { scale = factor; }
    // Asked for, the next audio block changes the latency, as a setting that changes the
    // processing's delay does on the audio thread.
    void ProcessBlock(double** inputs, double** outputs, int nFrames) override {
        // The base block runs first. exchange(-1) consumes the request, so only one block applies
        // it, and -1 means no request is pending.
        fw::PluginCore::ProcessBlock(inputs, outputs, nFrames);
        const int latency = latencyInBlock.exchange(-1);
        if (latency >= 0) SetLatency(latency);
    }
    // Asked for, the next idle pass calls towards the host as one reporting changes made
    // elsewhere does: a gesture, with a latency change in the middle of it.
    void OnIdle() override {
        // exchange(false) makes each request produce exactly one pass of calls, on whatever thread
        // runs OnIdle.
        if (!idleCallsWanted.exchange(false)) return;
        // Recorded so the tests without a run loop can check that the host was called from this
        // thread.
        idleThread = std::this_thread::get_id();
        BeginInformHostOfParamChange(2);
        InformHostOfParamChange(2, 0.75);
        // Adding 16 ensures each pass really changes the latency, so each pass yields a restart
        // request in the handler between the value and the end of the gesture.
        SetLatency(getLatency() + 16);
        EndInformHostOfParamChange(2);
        idleCallsMade = true;
    }
    // Asks the idle thread for its calls and waits until it made them (at most 5 s).
    bool idleThreadCalls() {
        // Cleared before the request is raised, so a flag left over from an earlier pass cannot
        // end the wait early. The loop polls 500 times at 10 ms.
        idleCallsMade = false;
        idleCallsWanted = true;
        for (int i = 0; i < 500 && !idleCallsMade.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return idleCallsMade.load();
    }

    // Written on the test thread and read on the audio thread, hence atomic.
    std::atomic<int> latencyInBlock{-1};
    // The editor cannot open (no display, no usable OpenGL).
    bool openFails = false;
    std::atomic<bool> idleCallsWanted{false};
    std::atomic<bool> idleCallsMade{false};
    // Set on the idle thread and read on the test thread.
    std::atomic<std::thread::id> idleThread{};
    void* lastParent = nullptr;
    // Counts every OpenWindow call, including the ones that fail because openFails is set.
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    // These are written by the view's on_size and the GUI's set_size calls that the tests make,
    // and read back after them.
    int parentWidth = 0;
    int parentHeight = 0;
    double scale = 0.0;
};

// Creates each instance; both format entry points reach it through editorDefinition.
fw::PluginCore* createEditorPlug(const fw::InstanceInfo& info) { return new EditorPlug(info); }

const fw::PluginDefinition& editorDefinition() {
    // Ties the config, identity and factory together; the VST3 factory and the CLAP entry are both
    // built from this one definition.
    static const fw::PluginDefinition d = {&editorConfig(), &editorIdentity(), &createEditorPlug};
    return d;
}

// ---- Sizes ------------------------------------------------------------------------------------

struct FitCase {
    // Input size, aspect ratio, and the size fitAspect is expected to leave.
    int w, h, aspectW, aspectH;
    int outW, outH;
};

// Traced cases: 1200x600 keeps the height and gets width 600*960/600 = 960. 800x700 keeps the
// width and gets height 800*600/960 = 500. 1057x660 would need height 660.6, so the height stays
// and the width becomes 1056. 3x1000 at 16:10 expects 2 from 1.875, so the result is rounded, not
// truncated. A zero side or a zero aspect leaves the size as it was.
TEST(EditorSize, FitAspectKeepsTheSmallerSide) {
    const FitCase cases[] = {
        {960, 600, 960, 600, 960, 600},   {1200, 600, 960, 600, 960, 600}, {800, 700, 960, 600, 800, 500},
        {1057, 660, 960, 600, 1056, 660}, {1, 1, 960, 600, 1, 1},          {0, 600, 960, 600, 0, 600},
        {960, 600, 0, 600, 960, 600},     {3, 1000, 16, 10, 3, 2},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        int w = c.w;
        int h = c.h;
        fw::fitAspect(w, h, c.aspectW, c.aspectH);
        EXPECT_EQ(w, c.outW);
        EXPECT_EQ(h, c.outH);
    }
}

struct ConstrainCase {
    int w, h;
    bool unchanged;
    int outW, outH;
};

// unchanged is true only for proposals already in range and at 16:10. For -50x300 the clamp gives
// 672x420, already 16:10. For 5000x5000 it gives 3072x1920. For 800x700, which is in range, only
// the aspect fit applies and gives 800x500.
TEST(EditorSize, HostProposalsBecome16By10WithinTheLimits) {
    fw::InstanceInfo info;
    EditorPlug plug(info);
    const ConstrainCase cases[] = {
        {960, 600, true, 960, 600},  {1056, 660, true, 1056, 660}, {1200, 600, false, 960, 600},
        {800, 700, false, 800, 500}, {600, 2000, false, 672, 420}, {5000, 5000, false, 3072, 1920},
        {0, 0, false, 672, 420},     {672, 420, true, 672, 420},   {3072, 1920, true, 3072, 1920},
        {-50, 300, false, 672, 420},
    };
    for (const ConstrainCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        int w = c.w;
        int h = c.h;
        EXPECT_EQ(fw::constrainEditorSize(plug, w, h), c.unchanged);
        EXPECT_EQ(w, c.outW);
        EXPECT_EQ(h, c.outH);
    }
}

// ---- VST3 -------------------------------------------------------------------------------------

// A plug frame that may offer a run loop, and records resize requests and timers.
class FakeFrame {
public:
    // When false, query refuses the run loop interface, so the view gets no host timer and must
    // call the host directly.
    bool offerRunLoop = true;
    struct Resize {
        int w, h;
        std::thread::id thread;
    };
    // Each entry keeps the requesting thread, so the tests can tell a queued resize from a direct
    // one.
    std::vector<Resize> resizes;
    v3_timer_handler** timer = nullptr;
    uint64_t timerMs = 0;
    int unregistered = 0;

    // The frame slot's address serves as the interface pointer the view receives in set_frame.
    v3_plugin_frame** obj() { return reinterpret_cast<v3_plugin_frame**>(&frame_); }
    // Stands in for the host's run-loop tick, on the calling thread. It does nothing while no
    // timer is registered.
    void fire() {
        if (timer) VtblOf<fw::vst3::TimerHandlerVtbl>(timer)->timer.on_timer(timer);
    }

private:
    // Both slots use the same query and counting functions, so this recovers the FakeFrame from
    // whichever slot was called.
    static FakeFrame* self(void* s) { return static_cast<ComSlot<v3_funknown, FakeFrame>*>(s)->owner; }
    // The frame and FUnknown ids return the frame slot; the run loop id returns the loop slot only
    // when offered. This lets the view reach the run loop from the frame it was given.
    static v3_result query(void* s, const v3_tuid iid, void** obj) {
        FakeFrame* f = self(s);
        *obj = nullptr;
        if (IidEqual(iid, v3_plugin_frame_iid) || IidEqual(iid, v3_funknown_iid))
            *obj = &f->frame_;
        else if (IidEqual(iid, v3_run_loop_iid) && f->offerRunLoop)
            *obj = &f->loop_;
        return *obj ? V3_OK : V3_NO_INTERFACE;
    }
    static v3_result resizeView(void* s, v3_plugin_view**, v3_view_rect* r) {
        // Converts the rect's edges into width and height.
        self(s)->resizes.push_back({r->right - r->left, r->bottom - r->top, std::this_thread::get_id()});
        return V3_OK;
    }
    static v3_result regHandler(void*, v3_event_handler**, int) { return V3_OK; }
    static v3_result unregHandler(void*, v3_event_handler**) { return V3_OK; }
    // Only one timer is kept; a later registration replaces the earlier handler and interval.
    static v3_result regTimer(void* s, v3_timer_handler** h, uint64_t ms) {
        self(s)->timer = h;
        self(s)->timerMs = ms;
        return V3_OK;
    }
    // Clears the timer only when the same handler is unregistered, but counts every call; the
    // tests expect exactly one call per removal.
    static v3_result unregTimer(void* s, v3_timer_handler** h) {
        if (self(s)->timer == h) self(s)->timer = nullptr;
        ++self(s)->unregistered;
        return V3_OK;
    }
    // Static vtables with shared reference counting, so the frame's lifetime is that of the test's
    // own object.
    static inline const fw::vst3::PlugFrameVtbl kFrame = {{&query, &StaticUnknown::ref, &StaticUnknown::unref},
                                                          {&resizeView}};
    static inline const fw::vst3::RunLoopVtbl kLoop = {{&query, &StaticUnknown::ref, &StaticUnknown::unref},
                                                       {&regHandler, &unregHandler, &regTimer, &unregTimer}};
    ComSlot<fw::vst3::PlugFrameVtbl, FakeFrame> frame_{&kFrame, this};
    ComSlot<fw::vst3::RunLoopVtbl, FakeFrame> loop_{&kLoop, this};
};

class Vst3ViewTest : public ::testing::Test {
protected:
    // Creates the factory and a component for the config's class id, then initialises it and
    // connects handler_. The handler is connected before any view exists, so every call the
    // plug-in makes towards the host is recorded.
    void SetUp() override {
        factory_ = fw::vst3::createFactory(editorDefinition());
        v3_tuid cid;
        fw::vst3::classId(editorConfig(), cid);
        void* obj = nullptr;
        ASSERT_EQ(VtblOf<FactoryVtbl>(factory_)->v1.create_instance(factory_, cid, v3_component_iid, &obj), V3_OK);
        inst_ = std::make_unique<Vst3Instance>(obj);
        inst_->comp()->base.initialize(inst_->component, nullptr);
        inst_->ctrl()->ctrl.set_component_handler(inst_->controller, handler_.obj());
    }
    // Releases in reverse order: the view if a test still holds it, then the handler link, the
    // instance, and finally the factory.
    void TearDown() override {
        if (view_) VtblOf<v3_funknown>(view_)->unref(view_);
        inst_->ctrl()->ctrl.set_component_handler(inst_->controller, nullptr);
        inst_.reset();
        VtblOf<FactoryVtbl>(factory_)->unknown.unref(factory_);
    }
    // The component's interface slot leads to its owner, whose core is the EditorPlug the factory
    // created.
    EditorPlug& plug() {
        auto* slot = static_cast<fw::vst3::InterfaceSlot*>(inst_->component);
        return static_cast<EditorPlug&>(*slot->owner->core());
    }
    const v3_plugin_view& view() { return VtblOf<fw::vst3::PluginViewVtbl>(view_)->view; }
    void makeView() {
        // Only the name "editor" yields a view; other names and null yield none.
        view_ = inst_->ctrl()->ctrl.create_view(inst_->controller, "editor");
        ASSERT_NE(view_, nullptr);
    }

    v3_plugin_factory** factory_ = nullptr;
    std::unique_ptr<Vst3Instance> inst_;
    ComponentHandler handler_;
    v3_plugin_view** view_ = nullptr;
};

TEST_F(Vst3ViewTest, OnlyTheEditorViewEmbeddedInX11) {
    EXPECT_EQ(inst_->ctrl()->ctrl.create_view(inst_->controller, "other"), nullptr);
    EXPECT_EQ(inst_->ctrl()->ctrl.create_view(inst_->controller, nullptr), nullptr);
    makeView();
    // Matching is exact: the lower-case spelling and the empty string are both refused.
    EXPECT_EQ(view().is_platform_type_supported(view_, "X11EmbedWindowID"), V3_OK);
    for (const char* type : {"HWND", "NSView", "", "x11embedwindowid"})
        EXPECT_NE(view().is_platform_type_supported(view_, type), V3_OK) << type;
    // A wrong platform type and a null parent both fail before the editor is asked to open, which
    // the opens count of 0 confirms.
    EXPECT_NE(view().attached(view_, reinterpret_cast<void*>(0x42), "HWND"), V3_OK);
    EXPECT_NE(view().attached(view_, nullptr, "X11EmbedWindowID"), V3_OK);
    EXPECT_EQ(plug().opens.load(), 0);
    EXPECT_EQ(view().can_resize(view_), V3_TRUE);
}

TEST_F(Vst3ViewTest, SizesScaleAndParentResize) {
    makeView();
    v3_view_rect r{};
    ASSERT_EQ(view().get_size(view_, &r), V3_OK);
    EXPECT_EQ(r.right - r.left, 960);
    EXPECT_EQ(r.bottom - r.top, 600);
    // The constraint keeps the rect's origin and only fits its size: 1200x600 becomes 960x600 with
    // left still at 10.
    v3_view_rect proposed{10, 20, 10 + 1200, 20 + 600};
    EXPECT_EQ(view().check_size_constraint(view_, &proposed), V3_OK);
    EXPECT_EQ(proposed.right - proposed.left, 960);
    EXPECT_EQ(proposed.bottom - proposed.top, 600);
    EXPECT_EQ(proposed.left, 10);
    v3_view_rect size{0, 0, 1056, 660};
    EXPECT_EQ(view().on_size(view_, &size), V3_OK);
    EXPECT_EQ(plug().parentWidth, 1056);
    EXPECT_EQ(plug().parentHeight, 660);
    ASSERT_EQ(view().get_size(view_, &r), V3_OK);
    EXPECT_EQ(r.right, 1056);
    void* scale = nullptr;
    // The content-scale interface comes from query_interface and is released after use. Setting
    // 2.0 reaches both the core's stored scale and the editor's callback.
    ASSERT_EQ(VtblOf<v3_funknown>(view_)->query_interface(view_, v3_plugin_view_content_scale_iid, &scale), V3_OK);
    VtblOf<fw::vst3::ContentScaleVtbl>(scale)->scale.set_content_scale_factor(scale, 2.0F);
    VtblOf<v3_funknown>(scale)->unref(scale);
    EXPECT_EQ(plug().getEditorScale(), 2.0);
    EXPECT_EQ(plug().scale, 2.0);
}

// The host may give the view any size; what it reads back, and what the size constraint
// offers, stays within the editor's limits at 16:10, as the CLAP GUI's does. The editor itself
// still hears the parent's real size (it follows its parent window).
TEST_F(Vst3ViewTest, HostSizesAreHeldToTheEditorLimits) {
    makeView();
    struct SizeCase {
        int w, h;
        int wantW, wantH;
    };
    // For example, 2000x600 is in range but not 16:10, so it reads back as 960x600. 500x400 is
    // below both minimums and becomes 672x420. 1200x750 is already 16:10 and stays as it is.
    const SizeCase cases[] = {
        {1, 1, 672, 420},      {10000, 10000, 3072, 1920}, {100000, 100000, 3072, 1920}, {1200, 750, 1200, 750},
        {2000, 600, 960, 600}, {500, 400, 672, 420},       {4000, 2500, 3072, 1920},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        v3_view_rect size{0, 0, c.w, c.h};
        EXPECT_EQ(view().on_size(view_, &size), V3_OK);
        EXPECT_EQ(plug().parentWidth, c.w);
        EXPECT_EQ(plug().parentHeight, c.h);
        v3_view_rect r{};
        ASSERT_EQ(view().get_size(view_, &r), V3_OK);
        EXPECT_EQ(r.right - r.left, c.wantW);
        EXPECT_EQ(r.bottom - r.top, c.wantH);
        v3_view_rect proposed{5, 7, 5 + c.w, 7 + c.h};
        EXPECT_EQ(view().check_size_constraint(view_, &proposed), V3_OK);
        EXPECT_EQ(proposed.right - proposed.left, c.wantW);
        EXPECT_EQ(proposed.bottom - proposed.top, c.wantH);
        EXPECT_EQ(proposed.left, 5);
        EXPECT_EQ(proposed.top, 7);
    }
}

// The editor's thread: one gesture and a resize request, made off the host's thread.
void editorThreadCalls(fw::PluginCore& core) {
    // Joined before returning, so every call is made, and queued if a run loop exists, before the
    // test looks at the handler.
    std::thread t([&] {
        core.BeginInformHostOfParamChange(1);
        core.InformHostOfParamChange(1, 0.25);
        core.EndInformHostOfParamChange(1);
        // The resize comes after the gesture, so both the queue order and the frame's record
        // include it.
        core.EditorResizeFromUI(1056, 660, true);
    });
    t.join();
}

TEST_F(Vst3ViewTest, EditorThreadCallsArriveFromTheRunLoopInOrder) {
    makeView();
    FakeFrame frame;
    view().set_frame(view_, frame.obj());
    ASSERT_EQ(view().attached(view_, reinterpret_cast<void*>(0x1234), "X11EmbedWindowID"), V3_OK);
    EXPECT_EQ(plug().opens.load(), 1);
    EXPECT_EQ(plug().lastParent, reinterpret_cast<void*>(0x1234));
    // The view registers its timer only when it is attached to a frame that offers a run loop.
    ASSERT_NE(frame.timer, nullptr) << "no timer registered with the host's run loop";
    editorThreadCalls(plug());
    EXPECT_TRUE(handler_.calls().empty()) << "delivered before the host's timer";
    EXPECT_TRUE(frame.resizes.empty());
    // One tick delivers all queued calls in the order they were made, on this thread, followed by
    // the one resize request.
    frame.fire();
    const auto calls = handler_.calls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[0].kind, 'b');
    EXPECT_EQ(calls[1].kind, 'p');
    EXPECT_DOUBLE_EQ(calls[1].value, 0.25);
    EXPECT_EQ(calls[2].kind, 'e');
    for (const auto& c : calls) EXPECT_EQ(c.thread, std::this_thread::get_id());
    ASSERT_EQ(frame.resizes.size(), 1U);
    EXPECT_EQ(frame.resizes[0].w, 1056);
    EXPECT_EQ(frame.resizes[0].h, 660);
    // Calls on the host's own thread are not delayed.
    plug().BeginInformHostOfParamChange(2);
    EXPECT_EQ(handler_.calls().size(), 4U);
    EXPECT_EQ(view().removed(view_), V3_OK);
    EXPECT_EQ(plug().closes.load(), 1);
    // Removal closes the editor and unregisters the timer exactly once.
    EXPECT_EQ(frame.timer, nullptr);
    EXPECT_EQ(frame.unregistered, 1);
}

// The idle pass's calls towards the host take the editor's way while the view is attached
// with the host's run loop: queued and delivered from the host's timer on its thread, in the
// order the two threads made them, the restart for a latency change in its place.
TEST_F(Vst3ViewTest, IdleThreadCallsArriveFromTheRunLoopInOrderWithTheEditors) {
    makeView();
    FakeFrame frame;
    view().set_frame(view_, frame.obj());
    ASSERT_EQ(view().attached(view_, reinterpret_cast<void*>(0x1234), "X11EmbedWindowID"), V3_OK);
    ASSERT_TRUE(plug().idleThreadCalls());
    editorThreadCalls(plug());
    ASSERT_TRUE(plug().idleThreadCalls());
    EXPECT_TRUE(handler_.calls().empty()) << "delivered before the host's timer";
    frame.fire();
    const auto calls = handler_.calls();
    std::string kinds;
    for (const auto& c : calls) kinds += c.kind;
    // Three runs in the order they were made: the first idle pass (b p r e), then the editor's
    // gesture (b p e), then the second idle pass (b p r e), with each restart kept inside its
    // gesture.
    EXPECT_EQ(kinds,
              "bpreb"
              "pe"
              "bpre");
    ASSERT_EQ(calls.size(), 11U);
    EXPECT_EQ(calls[0].id, 2U);
    EXPECT_DOUBLE_EQ(calls[1].value, 0.75);
    EXPECT_EQ(calls[2].flags, V3_RESTART_LATENCY_CHANGED);
    // Index 4 opens the editor's gesture on parameter 1; index 7 opens the second idle pass's
    // gesture on parameter 2.
    EXPECT_EQ(calls[4].id, 1U) << "the editor's gesture after the first idle pass's";
    EXPECT_EQ(calls[7].id, 2U);
    for (const auto& c : calls) EXPECT_EQ(c.thread, std::this_thread::get_id());
    EXPECT_EQ(frame.resizes.size(), 1U);
    view().removed(view_);
}

// A latency change the audio thread makes while the editor is open with the host's run loop
// reaches the host from that loop's timer, on the host's thread: nothing else may call into
// the plug-in for a long time, and the host's delay compensation would stay wrong until then.
TEST_F(Vst3ViewTest, LatencyChangedOnTheAudioThreadIsToldFromTheRunLoop) {
    makeView();
    FakeFrame frame;
    view().set_frame(view_, frame.obj());
    // Setup and activation come before the attach. The clear drops whatever the handler recorded
    // before the audio block, so only the block's effect is counted.
    ASSERT_EQ(inst_->setup(48000, 64), V3_OK);
    ASSERT_EQ(inst_->activate(true), V3_OK);
    ASSERT_EQ(view().attached(view_, reinterpret_cast<void*>(0x1234), "X11EmbedWindowID"), V3_OK);
    ASSERT_NE(frame.timer, nullptr);
    handler_.clear();
    plug().latencyInBlock = 48;
    ProcessBuffers<float> b(64);
    // process runs on its own thread to play the audio thread; joining it ensures the block, and
    // the latency it sets, are complete before the checks.
    std::thread audio([&] { inst_->proc()->proc.process(inst_->processor, &b.data); });
    audio.join();
    ASSERT_EQ(plug().getLatency(), 48);
    EXPECT_TRUE(handler_.calls().empty()) << "no restart request from the audio thread";
    frame.fire();
    auto calls = handler_.calls();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].kind, 'r');
    EXPECT_EQ(calls[0].flags, V3_RESTART_LATENCY_CHANGED);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    // A second tick with no new change delivers nothing.
    frame.fire();
    EXPECT_EQ(handler_.calls().size(), 1U) << "told once";
    view().removed(view_);
    inst_->activate(false);
}

// Without a view, or with one whose frame offers no run loop, there is no host timer to deliver
// from: the idle pass calls the host from its own thread.
TEST_F(Vst3ViewTest, IdleThreadCallsGoStraightToTheHostWithoutARunLoop) {
    // Each round clears the handler and uses a fresh frame that refuses the run loop. The view
    // made in the second round is released by TearDown.
    for (const bool withView : {false, true}) {
        SCOPED_TRACE(withView ? "a view without a run loop" : "no view");
        handler_.clear();
        FakeFrame frame;
        frame.offerRunLoop = false;
        if (withView) {
            makeView();
            view().set_frame(view_, frame.obj());
            ASSERT_EQ(view().attached(view_, reinterpret_cast<void*>(0x1234), "X11EmbedWindowID"), V3_OK);
        }
        ASSERT_TRUE(plug().idleThreadCalls());
        const auto calls = handler_.calls();
        std::string kinds;
        for (const auto& c : calls) kinds += c.kind;
        EXPECT_EQ(kinds, "bpre");
        // With no timer to deliver from, every call arrives on the idle thread, which differs from
        // the test thread.
        for (const auto& c : calls) EXPECT_EQ(c.thread, plug().idleThread.load());
        EXPECT_NE(plug().idleThread.load(), std::this_thread::get_id());
        if (withView) view().removed(view_);
    }
}

TEST_F(Vst3ViewTest, WithoutARunLoopCallsGoStraightToTheHost) {
    makeView();
    FakeFrame frame;
    frame.offerRunLoop = false;
    view().set_frame(view_, frame.obj());
    ASSERT_EQ(view().attached(view_, reinterpret_cast<void*>(0x1234), "X11EmbedWindowID"), V3_OK);
    // Without a run loop, the editor thread's gesture and resize go to the host directly, so they
    // are recorded from that thread with no tick.
    editorThreadCalls(plug());
    const auto calls = handler_.calls();
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    ASSERT_EQ(frame.resizes.size(), 1U);
    EXPECT_EQ(frame.resizes[0].w, 1056);
    view().removed(view_);
}

TEST_F(Vst3ViewTest, QueuedCallsLeftAtRemovalAreStillDelivered) {
    makeView();
    FakeFrame frame;
    view().set_frame(view_, frame.obj());
    ASSERT_EQ(view().attached(view_, reinterpret_cast<void*>(0x1234), "X11EmbedWindowID"), V3_OK);
    editorThreadCalls(plug());
    // Calls still queued at removal are delivered by removed itself, so the begin is never left
    // without its end.
    view().removed(view_);
    EXPECT_EQ(handler_.calls().size(), 3U) << "an open gesture would stay open in the host";
}

// An editor that could not open is reported to the host as a failed `attached`; the view still
// counts as attached, so `removed` closes what the editor made.
TEST_F(Vst3ViewTest, AnEditorThatCannotOpenFailsTheAttach) {
    makeView();
    FakeFrame frame;
    view().set_frame(view_, frame.obj());
    plug().openFails = true;
    // A failed open still counts as an attach, so removed closes it; once openFails is cleared, a
    // new attach succeeds.
    EXPECT_EQ(view().attached(view_, reinterpret_cast<void*>(0x1234), "X11EmbedWindowID"), V3_FALSE);
    EXPECT_EQ(plug().opens.load(), 1);
    EXPECT_EQ(view().removed(view_), V3_OK);
    EXPECT_EQ(plug().closes.load(), 1);
    plug().openFails = false;
    EXPECT_EQ(view().attached(view_, reinterpret_cast<void*>(0x1234), "X11EmbedWindowID"), V3_OK);
    view().removed(view_);
}

TEST_F(Vst3ViewTest, ReleasingAnAttachedViewClosesTheEditor) {
    makeView();
    FakeFrame frame;
    view().set_frame(view_, frame.obj());
    ASSERT_EQ(view().attached(view_, reinterpret_cast<void*>(0x1234), "X11EmbedWindowID"), V3_OK);
    // Releasing an attached view closes the editor and unregisters the timer. view_ is cleared so
    // TearDown does not release it again.
    VtblOf<v3_funknown>(view_)->unref(view_);
    view_ = nullptr;
    EXPECT_EQ(plug().closes.load(), 1);
    EXPECT_EQ(frame.timer, nullptr);
}

// ---- CLAP -------------------------------------------------------------------------------------

// A host with the GUI and parameter extensions.
class GuiHost {
public:
    // Offers only the GUI extension; restart, process and callback requests are accepted and
    // ignored.
    GuiHost() {
        host_.clap_version = CLAP_VERSION;
        host_.host_data = this;
        host_.name = "gui";
        host_.vendor = "test";
        host_.url = "";
        host_.version = "0";
        host_.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            auto* self = static_cast<GuiHost*>(h->host_data);
            if (!std::strcmp(id, CLAP_EXT_GUI)) return &self->gui_;
            return nullptr;
        };
        host_.request_restart = [](const clap_host_t*) {};
        host_.request_process = [](const clap_host_t*) {};
        host_.request_callback = [](const clap_host_t*) {};
    }
    const clap_host_t* host() const { return &host_; }
    std::atomic<int> lastW{0};
    std::atomic<int> lastH{0};

private:
    // Records the size and accepts it. The fields are atomic because the request may come from an
    // editor thread.
    static bool requestResize(const clap_host_t* h, uint32_t w, uint32_t hh) {
        auto* self = static_cast<GuiHost*>(h->host_data);
        self->lastW = static_cast<int>(w);
        self->lastH = static_cast<int>(hh);
        return true;
    }
    clap_host_t host_{};
    // Only request_resize does anything; show and hide requests are refused and the other
    // callbacks are ignored.
    clap_host_gui_t gui_{[](const clap_host_t*) {}, &requestResize, [](const clap_host_t*) { return false; },
                         [](const clap_host_t*) { return false; }, [](const clap_host_t*, bool) {}};
};

class ClapGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The entry is initialised with the shared definition, and the plug-in is created under
        // the identity's CLAP id, then initialised before its GUI extension is fetched.
        ASSERT_TRUE(fw::clap::entryInit(editorDefinition(), "/tmp/editor.clap"));
        const auto* factory =
            static_cast<const clap_plugin_factory_t*>(fw::clap::entryGetFactory(CLAP_PLUGIN_FACTORY_ID));
        plugin_ = factory->create_plugin(factory, host_.host(), "org.test.editorplug");
        ASSERT_NE(plugin_, nullptr);
        ASSERT_TRUE(plugin_->init(plugin_));
        gui_ = static_cast<const clap_plugin_gui_t*>(plugin_->get_extension(plugin_, CLAP_EXT_GUI));
        ASSERT_NE(gui_, nullptr);
    }
    void TearDown() override {
        // Destroys the plug-in before deinitialising the entry it came from.
        if (plugin_) plugin_->destroy(plugin_);
        fw::clap::entryDeinit();
    }
    EditorPlug& plug() {
        // plugin_data holds the ClapPlugin that owns the core.
        return static_cast<EditorPlug&>(*static_cast<fw::clap::ClapPlugin*>(plugin_->plugin_data)->core());
    }

    GuiHost host_;
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_gui_t* gui_ = nullptr;
};

TEST_F(ClapGuiTest, X11EmbeddedOnly) {
    EXPECT_TRUE(gui_->is_api_supported(plugin_, "x11", false));
    // Only embedded x11 is supported: floating mode, other APIs and a null API are refused, and
    // create follows the same rule.
    EXPECT_FALSE(gui_->is_api_supported(plugin_, "x11", true));
    EXPECT_FALSE(gui_->is_api_supported(plugin_, "cocoa", false));
    EXPECT_FALSE(gui_->is_api_supported(plugin_, nullptr, false));
    const char* api = nullptr;
    bool floating = true;
    EXPECT_TRUE(gui_->get_preferred_api(plugin_, &api, &floating));
    EXPECT_STREQ(api, "x11");
    EXPECT_FALSE(floating);
    EXPECT_FALSE(gui_->create(plugin_, "x11", true));
    EXPECT_FALSE(gui_->create(plugin_, "win32", false));
    ASSERT_TRUE(gui_->create(plugin_, "x11", false));
    clap_window_t window{};
    window.api = "x11";
    EXPECT_FALSE(gui_->set_transient(plugin_, &window));
    gui_->suggest_title(plugin_, "ignored");
    window.api = "win32";
    window.x11 = 77;
    // A parent from another API fails without opening the editor.
    EXPECT_FALSE(gui_->set_parent(plugin_, &window));
    EXPECT_EQ(plug().opens.load(), 0);
    gui_->destroy(plugin_);
}

TEST_F(ClapGuiTest, SizesHintsAndScale) {
    ASSERT_TRUE(gui_->create(plugin_, "x11", false));
    uint32_t w = 0;
    uint32_t h = 0;
    ASSERT_TRUE(gui_->get_size(plugin_, &w, &h));
    EXPECT_EQ(w, 960U);
    EXPECT_EQ(h, 600U);
    EXPECT_TRUE(gui_->can_resize(plugin_));
    clap_gui_resize_hints_t hints{};
    ASSERT_TRUE(gui_->get_resize_hints(plugin_, &hints));
    EXPECT_TRUE(hints.can_resize_horizontally && hints.can_resize_vertically && hints.preserve_aspect_ratio);
    // Cross-multiplying accepts any pair of hint values whose ratio equals 960:600.
    EXPECT_EQ(hints.aspect_ratio_width * 600, hints.aspect_ratio_height * 960);
    w = 600;
    h = 2000;
    // 600x2000 is clamped to 672x1920 and then fitted to 16:10, giving 672x420.
    ASSERT_TRUE(gui_->adjust_size(plugin_, &w, &h));
    EXPECT_EQ(w, 672U);
    EXPECT_EQ(h, 420U);
    EXPECT_TRUE(gui_->set_size(plugin_, 1056, 660));
    EXPECT_EQ(plug().parentWidth, 1056);
    ASSERT_TRUE(gui_->get_size(plugin_, &w, &h));
    EXPECT_EQ(w, 1056U);
    EXPECT_EQ(h, 660U);
    // A zero side and a negative scale are refused.
    EXPECT_FALSE(gui_->set_size(plugin_, 0, 600));
    EXPECT_TRUE(gui_->set_scale(plugin_, 1.5));
    EXPECT_EQ(plug().scale, 1.5);
    EXPECT_FALSE(gui_->set_scale(plugin_, -1.0));
    gui_->destroy(plugin_);
}

TEST_F(ClapGuiTest, ParentShowHideAndDestroyOpenAndCloseTheEditor) {
    ASSERT_TRUE(gui_->create(plugin_, "x11", false));
    // show fails until set_parent has given a window.
    EXPECT_FALSE(gui_->show(plugin_)) << "nothing to show before a parent";
    clap_window_t window{};
    window.api = "x11";
    window.x11 = 0x3456;
    ASSERT_TRUE(gui_->set_parent(plugin_, &window));
    EXPECT_EQ(plug().opens.load(), 1);
    EXPECT_EQ(plug().lastParent, reinterpret_cast<void*>(0x3456));
    EXPECT_TRUE(gui_->show(plugin_));
    // show of an editor that is already open does not open it again; after hide it reopens, and
    // destroy closes it.
    EXPECT_EQ(plug().opens.load(), 1) << "show of an open editor opens nothing";
    EXPECT_TRUE(gui_->hide(plugin_));
    EXPECT_EQ(plug().closes.load(), 1);
    EXPECT_TRUE(gui_->show(plugin_));
    EXPECT_EQ(plug().opens.load(), 2);
    gui_->destroy(plugin_);
    EXPECT_EQ(plug().closes.load(), 2);
    // After destroy there is no GUI left to hide.
    EXPECT_FALSE(gui_->hide(plugin_));
}

// An editor that could not open fails `set_parent` (and `show` after a hide); hide and destroy
// still close what it made.
TEST_F(ClapGuiTest, AnEditorThatCannotOpenFailsSetParentAndShow) {
    // set_parent and show fail when the open fails, yet each attempt is counted, and hide and
    // destroy still close what was made.
    ASSERT_TRUE(gui_->create(plugin_, "x11", false));
    plug().openFails = true;
    clap_window_t window{};
    window.api = "x11";
    window.x11 = 0x3456;
    EXPECT_FALSE(gui_->set_parent(plugin_, &window));
    EXPECT_EQ(plug().opens.load(), 1);
    EXPECT_TRUE(gui_->hide(plugin_));
    EXPECT_EQ(plug().closes.load(), 1);
    EXPECT_FALSE(gui_->show(plugin_));
    EXPECT_EQ(plug().opens.load(), 2);
    gui_->destroy(plugin_);
    EXPECT_EQ(plug().closes.load(), 2);
}

TEST_F(ClapGuiTest, ResizeRequestsReachTheHostFromAnyThread) {
    // No GUI is created here: the resize request goes from the editor thread straight to the
    // host's request_resize.
    std::thread t([&] { plug().EditorResizeFromUI(1056, 660, true); });
    t.join();
    EXPECT_EQ(host_.lastW.load(), 1056);
    EXPECT_EQ(host_.lastH.load(), 660);
}

}  // namespace
