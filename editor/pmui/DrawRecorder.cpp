/*
 * Forwards shapes to the calling thread's recorder, if one is installed, and searches a DrawLog's
 * texts for exact matches.
 */
#include "pmui/DrawRecorder.h"

namespace pmui {

void recordShape(const DrawnShape& s) {
    if (DrawRecorder* r = drawRecorder()) r->shape(s);
}

const DrawnText* DrawLog::findText(std::string_view s) const {
    // Scans in drawing order, so the earliest match wins.
    for (const DrawnText& t : texts)
        if (t.text == s) return &t;
    return nullptr;
}

std::size_t DrawLog::countText(std::string_view s) const {
    std::size_t n = 0;
    for (const DrawnText& t : texts)
        if (t.text == s) ++n;
    return n;
}

}  // namespace pmui
