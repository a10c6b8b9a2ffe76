// The CPU cost of the text primitives on a headless context (NanoVG's glyph layout and
// tessellation, no GPU): a panel frame draws about a hundred texts, so each must stay in the
// low microseconds.

#include <benchmark/benchmark.h>

#include "pmui/Draw.h"
#include "pmui/HeadlessContext.h"

namespace {

using pmui::HeadlessCanvas;

// One frame's worth of NanoVG state is reset every 256 calls so the vertex buffers stay small.
template <class Draw>
void runInFrames(benchmark::State& state, HeadlessCanvas& canvas, Draw draw) {
    canvas.beginFrame();
    int n = 0;
    for (auto _ : state) {
        draw();
        if (++n == 256) {
            canvas.endFrame();
            canvas.beginFrame();
            n = 0;
        }
    }
    canvas.endFrame();
}

void BM_SpecTextCapsDoubleStruck(benchmark::State& state) {
    HeadlessCanvas canvas;
    runInFrames(state, canvas, [&] {
        pmui::specText(canvas.vg(), canvas.fonts(), pmui::Type::knobLabel, 480, 300, pmui::textMid(), "Machine drive",
                       NVG_ALIGN_CENTER, false);
    });
}
BENCHMARK(BM_SpecTextCapsDoubleStruck);

void BM_SpecWidth(benchmark::State& state) {
    HeadlessCanvas canvas;
    runInFrames(state, canvas, [&] {
        benchmark::DoNotOptimize(pmui::specWidth(canvas.vg(), canvas.fonts(), pmui::Type::bandTitle, "Shared machine"));
    });
}
BENCHMARK(BM_SpecWidth);

// A 39-byte lane name shortened into a narrow chip: the worst case of the chip row.
void BM_TextEllipsisLongName(benchmark::State& state) {
    HeadlessCanvas canvas;
    runInFrames(state, canvas, [&] {
        pmui::textEllipsis(canvas.vg(), canvas.fonts().bold, 100, 300, 60, 12.6f, pmui::textHi(),
                           "LEAD VOCAL DOUBLE TRACK LEFT SIDE 2 (B)");
    });
}
BENCHMARK(BM_TextEllipsisLongName);

// The advanced section's trim note: three lines.
void BM_SpecTextWrapped(benchmark::State& state) {
    HeadlessCanvas canvas;
    runInFrames(state, canvas, [&] {
        benchmark::DoNotOptimize(pmui::specTextWrapped(
            canvas.vg(), canvas.fonts(), pmui::Type::lockedNote, 714, 140, 222, pmui::textLo(),
            "Follows the shape automatically and cannot be edited. It keeps a change of character from being a "
            "change of volume.",
            12));
    });
}
BENCHMARK(BM_SpecTextWrapped);

void BM_SplitPill(benchmark::State& state) {
    HeadlessCanvas canvas;
    runInFrames(state, canvas, [&] {
        pmui::drawSplitPill(canvas.vg(), canvas.fonts(), {800, 13, 64, 28}, "Bypass", true, true, pmui::red());
    });
}
BENCHMARK(BM_SplitPill);

}  // namespace
