// The panel code lands here; this unit keeps the library non-empty until it does.
namespace pmui {
int editorLibraryAnchor();
int editorLibraryAnchor() { return 0; }
}  // namespace pmui
