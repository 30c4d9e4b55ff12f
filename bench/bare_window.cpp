// The reference for the program's start-up: a bare Qt window of the main window's size with
// one line of text on it (so that, like the program, it loads the fonts before it shows),
// shown and left to the event loop.

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.setFixedSize(425, 430);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("A bare window"), &window));
    window.show();
    return app.exec();
}
