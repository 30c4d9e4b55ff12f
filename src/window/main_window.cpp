#include "window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QVBoxLayout>

#include "window/installer_functions.h"
#include "window/state.h"

namespace si {

IndicatorValue mainVar, gamingVar, developingVar, editingVar, virtualizationVar;

namespace {

// Buttons are sized in characters and text lines of the default font: 50 characters wide
// (a character being the width of "0") and 2 lines high, plus the button's own padding.
constexpr int button_chars = 50;
constexpr int button_lines = 2;
constexpr int button_padding = 8;

QSize button_size(const QWidget& widget) {
    const QFontMetrics metrics = widget.fontMetrics();
    return {metrics.horizontalAdvance(QLatin1Char('0')) * button_chars + button_padding,
            metrics.lineSpacing() * button_lines + button_padding};
}

QPushButton* make_button(const QString& caption, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    button->setFixedSize(button_size(*button));
    return button;
}

// White text on a named colour. A disabled button keeps its face and draws its caption in
// the toolkit's disabled-text colour.
QPushButton* make_action_button(const QString& caption, const char* face, QWidget* parent) {
    auto* button = make_button(caption, parent);
    const QString disabled_text =
        QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText).name();
    button->setStyleSheet(QStringLiteral("QPushButton { color: #FFFFFF; background-color: %1;"
                                         " border: 1px solid #404040; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(QLatin1String(face), disabled_text));
    return button;
}

}  // namespace

Indicator::Indicator(QWidget* parent) : QRadioButton(parent) {
    setAutoExclusive(false);
    // The accessibility "toggle" action, for one, calls toggle() and so bypasses
    // nextCheckState(): whatever changed the mark, it goes back to the flag.
    connect(this, &QAbstractButton::toggled, this, [this](bool checked) {
        if (checked != shown_)
            setChecked(shown_);
    });
}

void Indicator::show_flag(bool on) {
    shown_ = on;
    setChecked(on);
}

void IndicatorValue::bind(Indicator* indicator) {
    indicator_ = indicator;
    indicator->show_flag(value_ == 1);
}

void IndicatorValue::set(int value) {
    value_ = value;
    if (indicator_)
        indicator_->show_flag(value_ == 1);
}

MainWindow::MainWindow() {
    setWindowTitle(QStringLiteral("Setup Installers"));
    setFixedSize(Width, Height);

    for (IndicatorValue* value :
         {&mainVar, &gamingVar, &developingVar, &editingVar, &virtualizationVar}) {
        value->set(0);
    }

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    textFrame = new QFrame(this);
    textFrame->setFixedSize(Width, 100);
    grid->addWidget(textFrame, 0, 0, Qt::AlignHCenter);

    buttonFrame = new QFrame(this);
    auto* buttons = new QGridLayout(buttonFrame);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(0);
    grid->addWidget(buttonFrame, 1, 0, Qt::AlignHCenter);

    struct Row {
        const char* caption;
        void (*operation)();
        QPushButton** button;
        Indicator** indicator;
        IndicatorValue* value;
    };
    const Row rows[] = {
        {"Add Main", &InstallerFunctions::main, &mainButton, &mainRadio, &mainVar},
        {"Add Gaming", &InstallerFunctions::gaming, &gamingButton, &gamingRadio, &gamingVar},
        {"Add Developing", &InstallerFunctions::developing, &developingButton, &developingRadio,
         &developingVar},
        {"Add Editing", &InstallerFunctions::editing, &editingButton, &editingRadio, &editingVar},
        {"Add Virtualization", &InstallerFunctions::virtualization, &virtualizationButton,
         &virtualizationRadio, &virtualizationVar},
    };
    int row_index = 0;
    for (const Row& row : rows) {
        *row.button = make_button(QString::fromLatin1(row.caption), buttonFrame);
        connect(*row.button, &QPushButton::clicked, this, row.operation);
        buttons->addWidget(*row.button, row_index, 0);

        *row.indicator = new Indicator(buttonFrame);
        (*row.indicator)->setFixedHeight(button_size(**row.button).height());
        row.value->bind(*row.indicator);
        buttons->addWidget(*row.indicator, row_index, 1);
        ++row_index;
    }

    installFrame = new QFrame(this);
    auto* actions = new QVBoxLayout(installFrame);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(0);
    downloadButton = make_action_button(QStringLiteral("Download Selected"), "#000000", this);
    installButton = make_action_button(QStringLiteral("Run Installers"), "#008000", this);
    connect(downloadButton, &QPushButton::clicked, this, &InstallerFunctions::install);
    connect(installButton, &QPushButton::clicked, this, &InstallerFunctions::install_files);
    actions->addSpacing(15);
    actions->addWidget(downloadButton);
    actions->addSpacing(15);
    actions->addSpacing(5);
    actions->addWidget(installButton);
    actions->addSpacing(5);
    grid->addWidget(installFrame, 2, 0, Qt::AlignHCenter);

    // The frames sit at the top; what is left of the fixed height stays empty below them.
    grid->setRowStretch(3, 1);

    show_button_states();
}

void MainWindow::show_button_states() {
    downloadButton->setEnabled(downloadState == ButtonState::normal);
    installButton->setEnabled(installState == ButtonState::normal);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // The progress windows are the main window's own: closing it ends the program, whatever
    // is still open or running.
    event->accept();
    QCoreApplication::quit();
}

}  // namespace si
