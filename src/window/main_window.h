#pragma once

#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>

namespace si {

// A category's on/off mark. It only shows its category's flag: clicking it changes nothing,
// and any other change of its mark (the keyboard, an accessibility action, a setChecked from
// elsewhere) is undone at once, so the mark and the flag never disagree.
class Indicator : public QRadioButton {
    Q_OBJECT

  public:
    explicit Indicator(QWidget* parent);

    // The one way to change the mark: to show the flag.
    void show_flag(bool on);

  protected:
    void nextCheckState() override {}

  private:
    bool shown_ = false;
};

// The integer an indicator shows: 1 is on, 0 is off.
class IndicatorValue {
  public:
    void bind(Indicator* indicator);
    void set(int value);
    int get() const { return value_; }

  private:
    int value_ = 0;
    QPointer<Indicator> indicator_;
};

extern IndicatorValue mainVar, gamingVar, developingVar, editingVar, virtualizationVar;

// The program's single window: an empty band, a button and an indicator for each category,
// and the two action buttons. The user cannot resize it: it is Width × Height, or as much more
// as its content needs when the font makes the buttons larger.
class MainWindow : public QWidget {
    Q_OBJECT

  public:
    static constexpr int Width = 425;
    static constexpr int Height = 430;

    MainWindow();

    // Enables or disables the action buttons as downloadState and installState say.
    void show_button_states();

    QFrame* textFrame = nullptr;
    QFrame* buttonFrame = nullptr;
    QFrame* installFrame = nullptr;

    QPushButton* mainButton = nullptr;
    QPushButton* gamingButton = nullptr;
    QPushButton* developingButton = nullptr;
    QPushButton* editingButton = nullptr;
    QPushButton* virtualizationButton = nullptr;

    Indicator* mainRadio = nullptr;
    Indicator* gamingRadio = nullptr;
    Indicator* developingRadio = nullptr;
    Indicator* editingRadio = nullptr;
    Indicator* virtualizationRadio = nullptr;

    QPushButton* downloadButton = nullptr;
    QPushButton* installButton = nullptr;

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // Sizes the buttons and indicators for the window's font; the layout sizes the window.
    void fit_to_font();
};

}  // namespace si
