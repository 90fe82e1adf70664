// The target that compiles the test programs' shared precompiled header
// (Tests/CMakeLists.txt); it has nothing to run.
int main() { return 0; }
