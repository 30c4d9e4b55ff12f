#pragma once

namespace si {

// The main window's button operations. All run on the UI thread.
class InstallerFunctions {
  public:
    InstallerFunctions() = delete;

    // Toggle a category's selection and its indicator.
    static void main();
    static void gaming();
    static void developing();
    static void editing();
    static void virtualization();

    // "Download Selected": fetches the selected categories' installers.
    static void install();
    // "Run Installers": processes what is in the installers folder.
    static void install_files();
};

}  // namespace si
