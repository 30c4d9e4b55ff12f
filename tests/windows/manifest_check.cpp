// Built with the program's own resources (src/window/setup-installers.rc) and started by the
// manifest test. Exits 0 when the manifest is embedded where Windows looks for it (RT_MANIFEST
// 1) with its settings, and the version information is there; else names what is missing on
// standard error and exits 1. (Wine neither refuses a broken manifest nor applies these
// settings, so what the loader makes of it can only be seen on Windows.)
#include <windows.h>

#include <cstdio>
#include <string_view>

int main() {
    HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    if (resource == nullptr) {
        std::fprintf(stderr, "no RT_MANIFEST resource 1\n");
        return 1;
    }
    const auto* data = static_cast<const char*>(LockResource(LoadResource(nullptr, resource)));
    const std::string_view manifest(data, SizeofResource(nullptr, resource));
    for (std::string_view part : {"level=\"asInvoker\"", "PerMonitorV2", ">true</longPathAware>",
                                  "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
        if (manifest.find(part) == std::string_view::npos) {
            std::fprintf(stderr, "the manifest lacks %.*s\n", static_cast<int>(part.size()),
                         part.data());
            return 1;
        }
    }
    if (FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16)) == nullptr) {
        std::fprintf(stderr, "no RT_VERSION resource 1\n");
        return 1;
    }
    return 0;
}
