#include "pmui/Fonts.h"

namespace pmui {

namespace {

int createFace(NVGcontext* ctx, const char* name, const unsigned char* data, std::size_t size) {
    if (ctx == nullptr || size == 0) return -1;
    // NanoVG only reads the data, but its signature is not const; freeData 0 keeps it ours.
    return nvgCreateFontMem(ctx, name, const_cast<unsigned char*>(data), static_cast<int>(size), 0);
}

}  // namespace

PanelFonts loadEmbeddedFonts(NVGcontext* ctx) {
    PanelFonts fonts;
    fonts.regular = createFace(ctx, kFontRegularName, kFiraSansCondensedMedium, kFiraSansCondensedMediumSize);
    fonts.bold = createFace(ctx, kFontBoldName, kFiraSansCondensedSemiBold, kFiraSansCondensedSemiBoldSize);
    fonts.mono = createFace(ctx, kFontMonoName, kFiraMonoMedium, kFiraMonoMediumSize);
    return fonts;
}

}  // namespace pmui
