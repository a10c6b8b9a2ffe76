#include <gtest/gtest.h>

namespace pmui {
int editorLibraryAnchor();
}

// The editor library links with its third-party parts (pugl, NanoVG, the GL loader).
TEST(EditorLibrary, Links) { EXPECT_EQ(pmui::editorLibraryAnchor(), 0); }
