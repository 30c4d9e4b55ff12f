#include "window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "window/installer_functions.h"
#include "window/state.h"

namespace si {

IndicatorValue mainVar, gamingVar, developingVar, editingVar, virtualizationVar;

namespace {

// Buttons are sized in characters and text lines of the window's font: 50 characters wide
// (a character being the width of "0") and 2 lines high, plus the button's own padding.
constexpr int button_chars = 50;
constexpr int button_lines = 2;
constexpr int button_padding = 8;

QSize button_size(const QWidget& widget) {
    const QFontMetrics metrics = widget.fontMetrics();
    return {metrics.horizontalAdvance(QLatin1Char('0')) * button_chars + button_padding,
            metrics.lineSpacing() * button_lines + button_padding};
}

// White text on a named colour. A disabled button keeps its face and draws its caption in
// the toolkit's disabled-text colour.
QPushButton* make_action_button(const QString& caption, const char* face, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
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

    for (IndicatorValue* value :
         {&mainVar, &gamingVar, &developingVar, &editingVar, &virtualizationVar}) {
        value->set(0);
    }

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    // The window is as large as the layout needs, and no larger or smaller: with a large font
    // the buttons need more than Width × Height, and the last of them would be cut off.
    grid->setSizeConstraint(QLayout::SetFixedSize);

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
        *row.button = new QPushButton(QString::fromLatin1(row.caption), buttonFrame);
        connect(*row.button, &QPushButton::clicked, this, row.operation);
        buttons->addWidget(*row.button, row_index, 0);

        *row.indicator = new Indicator(buttonFrame);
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

    // The frames sit at the top; what is left of the height stays empty below them. The band
    // is Width wide, and this strut in a column of no width makes the window Height high at
    // least.
    grid->setRowStretch(3, 1);
    grid->addItem(new QSpacerItem(0, Height, QSizePolicy::Fixed, QSizePolicy::Fixed), 0, 1, 4, 1);

    fit_to_font();
    // Sized before it is shown, so the window system learns its size with the window.
    grid->activate();
    show_button_states();
}

void MainWindow::fit_to_font() {
    // Every button inherits the window's font, so its metrics are the buttons' too, whichever
    // of them hears of a new font first.
    const QSize size = button_size(*this);
    for (QPushButton* button : {mainButton, gamingButton, developingButton, editingButton,
                                virtualizationButton, downloadButton, installButton}) {
        button->setFixedSize(size);
    }
    // Qt passes a new application font on to no widget with a style sheet of its own: these
    // two take their frame's again (inherited still, not set).
    for (QPushButton* button : {downloadButton, installButton})
        button->setFont(QFont());
    for (Indicator* indicator :
         {mainRadio, gamingRadio, developingRadio, editingRadio, virtualizationRadio}) {
        indicator->setFixedHeight(size.height());
    }
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange)
        fit_to_font();
    QWidget::changeEvent(event);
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
