// Stand-in entry point until the application shell lands: says what exists so far.
#include <cstdio>

int main() {
    std::puts("Ombrix: the audio engine and settings are being built; the window is not there yet.");
    return 0;
}
