// The program that a layer's library is linked into whole, alone with what its layer uses
// (cmake/layers.cmake): it links only when the library calls nothing above it.
int main() { return 0; }
