#pragma once
// The panel's three faces, compiled into the program (nothing is read from disk at run time),
// and their loading into a NanoVG context.

#include <cstddef>

#include "nanovg.h"

namespace pmui {

// Font handles of one NanoVG context; -1 where creating that face failed.
struct PanelFonts {
    int regular = -1;  // "fira": Fira Sans Condensed Medium
    int bold = -1;     // "fira-b": Fira Sans Condensed SemiBold
    int mono = -1;     // "fira-m": Fira Mono Medium
};

// TrueType files, subset to the characters the panel draws. They stay owned by the program:
// NanoVG is told never to free them.
extern const unsigned char kFiraSansCondensedMedium[];
extern const std::size_t kFiraSansCondensedMediumSize;
extern const unsigned char kFiraSansCondensedSemiBold[];
extern const std::size_t kFiraSansCondensedSemiBoldSize;
extern const unsigned char kFiraMonoMedium[];
extern const std::size_t kFiraMonoMediumSize;

inline constexpr const char* kFontRegularName = "fira";
inline constexpr const char* kFontBoldName = "fira-b";
inline constexpr const char* kFontMonoName = "fira-m";

// Creates the three faces in `ctx` (once per context). A face that cannot be created keeps -1;
// the text functions then fall back to another face, or draw nothing when none loaded.
PanelFonts loadEmbeddedFonts(NVGcontext* ctx);

}  // namespace pmui
