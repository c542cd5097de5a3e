// The program of a layer check: it only links one folder library whole with
// the libraries below it (cmake/ZelvoLibrary.cmake); it is never run.
int main() { return 0; }
