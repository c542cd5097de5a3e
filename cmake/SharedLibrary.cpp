// The shared library of every folder library (ZELVO_SHARED_LINK) is made of
// their whole archives; a target needs at least one source of its own.
namespace zelvo {
int sharedLibraryAnchor = 0;
}
