// Keeps Wine's headless desktop process alive for the length of a test run: that process
// exits a few seconds after its last client, and starting it again costs every later test
// process more than a second. Run it in the background; it sleeps until it is killed.
#include <windows.h>

int main() {
    GetDesktopWindow();
    for (;;)
        Sleep(60 * 1000);
}
